#pragma once

#include <cstdint>
#include <memory>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Table/UserInfo.h"

// ---------------------------------------------------------------------------
// User queries to workstations

class UserQueryRequest;

// Asks the workstation at userIp who is logged on (NetAPI and WMI in the
// configured order), stores what it finds in the user table and answers the
// appliance that asked: with a response, or in notify mode (the appliance was
// told the query is in progress) with a login or query-failed notification.
// The first job of a pending entry owns it; later ones for the same entry
// stop at once.
class UserQueryRequestJob : public PluginBlockingJob {
public:
    UserQueryRequestJob(Plugin* plugin, std::uint32_t id, const SSOPacketRecord& request, std::uint32_t requestId,
                        bool notifyMode, const Utilities::DualString& userIp);
    ~UserQueryRequestJob() override;

    bool runImpl() override;
    Utilities::DualString description() override;
    bool doWork() override;

    bool sendFailedResponse(const ErrorIndication& error);
    bool sendUserResponse(const UserInfo& user);
    bool queueQueryFailedNotification(const ErrorIndication& error);
    bool queueLoginNotification(const UserInfo& user);

    Utilities::SocketAddress peer;  // the request's sender; every answer goes there
    std::uint32_t requestId;
    bool notifyMode;
    Utilities::DualString userIp;
    Utilities::DualString userName;  // found by a query
    std::uint32_t identifyMechanism = 0;
    std::uint32_t errorCode = 0;  // of the last query run
    Utilities::DualString errorMessage;

private:
    Utilities::DualString applianceIp() const;

    std::shared_ptr<UserQueryRequest> request_;  // the pending entry, once found
    // The ids the entry held when this job took it out of the list.
    std::uint32_t answerFirstId_ = 0;
    std::uint32_t answerLastId_ = 0;
};
