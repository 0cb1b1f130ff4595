/*
 * Builds the form-encoded posts to the feedback web service and runs the two blocking jobs that
 * send them. InstallationInfoSendingJob reads the configuration under its lock and stops at once
 * when the report was already sent. Otherwise it joins serial number, product version,
 * query-method order and platform into one text, and after a successful post it marks the
 * configuration and writes config.xml. FeedbackSendingJob adds the service logon user and
 * config.xml's text, stripped by RemoveSecretAttributes, to the user's comment. Whenever doWork
 * returns false, each job's runImplAfter submits a fresh copy of itself as a delay job after
 * kFeedbackRetryDelay, so retries go on until doWork succeeds.
 */
#include "Veldrake/Management/PostingJobs.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Plugin/PluginJob.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/DualString.h"
#include "Utilities/File.h"
#include "Utilities/FormEncoding.h"
#include "Utilities/HttpRequest.h"
#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/ProductInfo.h"
#include "Utilities/Sync.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;

// ---------------------------------------------------------------------------
// Posts to the maker's web service

std::string FeedbackFormBody(const std::string& subject, const std::string& comment,
                             const std::string& fromEmail, const std::string& userName) {
    // The field order is the order of this initializer list. ExtAppName always carries the fixed
    // value given here; the other four carry the arguments as given, and Build does the encoding.
    return Utilities::FormEncoding::Build({{"ExtAppName", "KTB"},
                                           {"Subject", subject},
                                           {"Comment", comment},
                                           {"FromEmailID", fromEmail},
                                           {"Username", userName}});
}

namespace {

// These are the only blanks skipped around the "=" of an attribute. Any other character, a form
// feed for one, ends the skipping.
bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the attribute named at `nameStart` (of `nameLength` bytes) ends when
// an "=" and a quoted value follow it: one past the closing quote, or the
// end of the text when the quote is never closed. npos when no value follows.
size_t SecretValueEnd(const std::string& text, size_t nameStart, size_t nameLength) {
    // Scanning starts just past the name. Example: for `Passwd = "x"` at 0 with length 6, blanks
    // are skipped to '=' at 7 and then to the quote at 9; the closing quote at 11 gives the result
    // 12.
    size_t at = nameStart + nameLength;
    while (at < text.size() && Blank(text[at])) ++at;
    // A matched name without a following '=' is plain text, such as Passwd in an element name
    // followed by '>'. npos keeps it in the text.
    if (at >= text.size() || text[at] != '=') return std::string::npos;
    ++at;
    while (at < text.size() && Blank(text[at])) ++at;
    // Only a quoted value is cut. An unquoted value after '=' leaves the whole attribute in place.
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::string::npos;
    // The close must match the opening quote character, so a single quote inside a double-quoted
    // value does not end it.
    const size_t close = text.find(text[at], at + 1);
    // When the closing quote is never found, everything from the name to the end of the text is
    // dropped.
    return close == std::string::npos ? text.size() : close + 1;
}

// One pass; true when something was cut.
bool CutSecretAttributes(std::string& text) {
    // The match is on the suffix text at each position, so the cut of an attribute such as
    // UserPasswd starts at "Passwd" and the leading "User" stays in the text.
    static constexpr std::string_view kSuffix = "Passwd";
    // Both names are tried at each position. At most one of them can match there, since they
    // differ right after "Shared".
    static constexpr std::string_view kNames[] = {"SharedKey", "SharedAPIKey"};
    bool cut = false;
    // at advances only when nothing was cut. After an erase, the text that followed now sits at at
    // and is examined next.
    for (size_t at = 0; at < text.size();) {
        size_t length = 0;
        if (text.compare(at, kSuffix.size(), kSuffix) == 0) {
            length = kSuffix.size();
        } else {
            for (std::string_view name : kNames) {
                if (text.compare(at, name.size(), name) == 0) length = name.size();
            }
        }
        // length 0 means no secret name starts at this position, so the value search is skipped.
        const size_t end = length != 0 ? SecretValueEnd(text, at, length) : std::string::npos;
        if (end == std::string::npos) {
            ++at;
            continue;
        }
        // Removes the name, the blanks, the '=' and the quoted value; the character before the
        // name is kept.
        text.erase(at, end - at);
        cut = true;
    }
    return cut;
}

// Lets a failed GetProductVersion yield an empty string with ok false, whatever the call left in
// its argument. The caller must test ok before using the value.
Utilities::DualString ProductVersionOrEmpty(bool& ok) {
    Utilities::DualString version;
    ok = Utilities::ProductInfo::GetProductVersion(version);
    return ok ? version : Utilities::DualString();
}

// Sends one POST of the form body to kFeedbackServer and kFeedbackResource, with the user agent
// text each job passes, and returns send's result.
bool PostForm(const char* userAgent, const std::string& body) {
    Utilities::HttpRequest request(userAgent, kFeedbackServer, kFeedbackResource, body, "POST");
    return request.send();
}

}  // namespace

// Worked case of a join: one pass over `PassPasswd="a"wd="b"` cuts at 4 and leaves `Passwd="b"`.
// The scan has already passed position 0, so only the next pass cuts the new name; a pass that
// cuts nothing ends the loop.
std::string RemoveSecretAttributes(std::string text) {
    // Cutting can join two pieces into a new name: repeat until none is left.
    while (CutSecretAttributes(text)) {
    }
    return text;
}

// Compares the configuration's UserQueryMethodsOrder text exactly. Any other spelling, such as "1,
// 2" with a blank, gives Unknown.
std::string QueryMethodsText(const std::string& order) {
    if (order == "1") return "NetAPI";
    if (order == "2") return "WMI";
    if (order == "1,2") return "NetAPI/WMI";
    if (order == "2,1") return "WMI/NetAPI";
    return "Unknown";
}

InstallationInfoSendingJob::InstallationInfoSendingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginBlockingJob(plugin, id, "InstallationInfoSendingJob", 2, delay) {}

bool InstallationInfoSendingJob::doWork() {
    std::string queryMethods;
    {
        // The sent flag and the query order are read together under the configuration lock, and
        // the lock is released before any network work starts.
        Utilities::SyncLock lock(gVeldrakeConfig);
        // Returning true ends the job with no retry once the report has gone out.
        if (gVeldrakeConfig.InstallationInfoSent) return true;
        queryMethods = gVeldrakeConfig.UserQueryMethodsOrder.str();
    }
    Utilities::Log* log = gAgentLog.load();
    QLOG_UNPLACED(log, Utilities::kLogInfo, "Begin to send installation information");
    ApplianceInfo appliance;
    // The serial number comes from the appliance at position 0. With no appliance, or an empty
    // serial number, the job returns false and runImplAfter retries after kFeedbackRetryDelay, the
    // 900 s of the "15 minutes" log text.
    if (!gVeldrakeConfig.getApplianceAt(0, appliance)) {
        QLOG_UNPLACED(log, Utilities::kLogInfo, "No appliance found and will retry 15 minutes later");
        return false;
    }
    if (appliance.SerialNumber.empty()) {
        QLOG_UNPLACED(log, Utilities::kLogInfo, "No serial number set and will retry 15 minutes later");
        return false;
    }
    // A product version that cannot be read fails the job and leads to a retry. The results of the
    // OS name and architecture reads are not checked.
    bool versionRead = false;
    const Utilities::DualString version = ProductVersionOrEmpty(versionRead);
    if (!versionRead) {
        QLOG_ERROR(log, "Failed to get product version");
        return false;
    }
    Utilities::DualString osName, architecture;
    Utilities::ProductInfo::GetOSName(osName);
    Utilities::ProductInfo::GetArchitecture(architecture);
    // Fields are joined with CRLF in a fixed order: serial number, version, query source,
    // operating system, then architecture.
    const std::string text =
        "Installed Quillmark Harrowgate.\r\nSerial Number:" + appliance.SerialNumber.str() +
        "\r\nVersion Number:" + version.str() + "\r\nQuerySource Selected:" + QueryMethodsText(queryMethods) +
        "\r\nOperating System:" + osName.str() + "\r\nOperating System Architecture:" + architecture.str();
    const bool sent = PostForm("Sending Installation Info",
                               FeedbackFormBody("Quillmark Harrowgate Installation Information.", text,
                                                kRegistrationMailbox, kRegistrationMailbox));
    // The flag is set only after a successful post. A failed save of config.xml is only logged,
    // and the job still returns true.
    if (sent) {
        gVeldrakeConfig.setInstallationInfoSent();
        // The post counts as made; only a restart would post it once more.
        Utilities::DualString failure;
        if (!gVeldrakeConfig.save(Utilities::DualString(), failure))
            QLOG_ERROR(log, "Could not save config.xml, errMsg(%s)", failure.c_str());
    }
    return sent;
}

// Always returns true. On a failed doWork it submits a new job with the same delay setting instead
// of rerunning this one.
bool InstallationInfoSendingJob::runImplAfter(bool result) {
    if (!result)
        SubmitNewJob<InstallationInfoSendingJob>(plugin, &PluginHostInterface::addDelayJob, kFeedbackRetryDelay);
    return true;
}

// Keeps the four texts in const members, so that a retry can pass them on unchanged.
FeedbackSendingJob::FeedbackSendingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay,
                                       const Utilities::DualString& subject,
                                       const Utilities::DualString& email,
                                       const Utilities::DualString& userName,
                                       const Utilities::DualString& comment)
    : PluginBlockingJob(plugin, id, "FeedbackSendingJob", 2, delay),
      Subject(subject),
      Email(email),
      Name(userName),
      Comment(comment) {}

bool FeedbackSendingJob::doWork() {
    Utilities::DualString logonUser;
    {
        // Only the logon user name comes from the in-memory configuration; the configuration text
        // itself is read from config.xml on disk.
        Utilities::SyncLock lock(gVeldrakeConfig);
        logonUser = gVeldrakeConfig.ServiceLogonUserName;
    }
    Utilities::DualString path;
    // config.xml is looked for in the running module's directory. Without the module path the job
    // fails and is retried.
    if (!Utilities::System::GetModulePath(path)) {
        QLOG_ERROR(gAgentLog.load(), "Failed to get installation path");
        return false;
    }
    path = Utilities::Path::GetDirectory(path);
    Utilities::Path::Append(path, "config.xml");
    std::string configuration;
    {
        // A file that cannot be opened leaves the configuration text empty, and the post still
        // goes out.
        Utilities::File file(path);
        const Utilities::FileHandle handle = file->open(true);
        if (handle != Utilities::kInvalidFileHandle) {
            // Lines are appended back to back, with no separator added between them.
            Utilities::FileStream stream(handle);
            Utilities::DualString line;
            while (stream.readLine(line)) configuration += line.str();
        }
    }
    // Secrets are cut before the configuration joins the text. No CRLF is inserted between the
    // configuration and "Comment:".
    const std::string text = "Logon user:" + logonUser.str() +
                             "\r\nConfiguration:" + RemoveSecretAttributes(std::move(configuration)) +
                             "Comment:" + Comment.str();
    return PostForm("Sending Feedback", FeedbackFormBody(Subject.str(), text, Email.str(), Name.str()));
}

// A retry repeats the user's subject, email, name and comment. The logon user and config.xml are
// read again on the next run.
bool FeedbackSendingJob::runImplAfter(bool result) {
    if (!result) {
        SubmitNewJob<FeedbackSendingJob>(plugin, &PluginHostInterface::addDelayJob, kFeedbackRetryDelay, Subject,
                                         Email, Name, Comment);
    }
    return true;
}
