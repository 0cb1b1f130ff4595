#pragma once

#include <cstdint>
#include <string>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"

// ---------------------------------------------------------------------------
// Posts to the maker's web service

// The web service's host; the ".invalid" domain never resolves, so nothing
// is posted anywhere unintended (tests redirect it with QUILLMARK_CONNECT_TO).
constexpr const char* kFeedbackServer = "feedback.quillmark.invalid";
constexpr const char* kFeedbackResource = "feedback/feedback.aspx";
// Sender and user name of the installation report.
constexpr const char* kRegistrationMailbox = "registration@quillmark.invalid";
// A failed post is tried again this much later.
constexpr std::uint32_t kFeedbackRetryDelay = 900;

// The five fields of the feedback form, in their order, values encoded.
std::string FeedbackFormBody(const std::string& subject, const std::string& comment, const std::string& fromEmail,
                             const std::string& userName);
// config.xml's text with the value of every attribute whose name ends in
// Passwd, or is SharedKey or SharedAPIKey, cut out together with the name;
// blanks around "=" and either quote character are allowed.
std::string RemoveSecretAttributes(std::string text);
// "NetAPI", "WMI", "NetAPI/WMI", "WMI/NetAPI" or "Unknown".
std::string QueryMethodsText(const std::string& order);

// Posts the installation information once per installation, retrying every
// 900 s until it went out.
class InstallationInfoSendingJob : public PluginBlockingJob {
public:
    InstallationInfoSendingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay);
    bool doWork() override;
    bool runImplAfter(bool result) override;
};

// Posts one user's feedback with the service's logon user and the secret-free
// configuration, retrying every 900 s with the same texts until it went out.
class FeedbackSendingJob : public PluginBlockingJob {
public:
    FeedbackSendingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay, const Utilities::DualString& subject,
                       const Utilities::DualString& email, const Utilities::DualString& userName,
                       const Utilities::DualString& comment);
    bool doWork() override;
    bool runImplAfter(bool result) override;

    const Utilities::DualString Subject;
    const Utilities::DualString Email;
    const Utilities::DualString Name;
    const Utilities::DualString Comment;
};
