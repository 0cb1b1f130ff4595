#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Utilities/Sync.h"

// Handles the oldest inbound record, whichever push created the job.
class SSOPacketHandlingJob : public PluginJob {
public:
    explicit SSOPacketHandlingJob(std::uint32_t id);

    bool runImpl() override;
};

// Acknowledgements awaited for the agent's notifications, keyed by the
// appliance's IP text and the message id, so that one appliance's response
// never acknowledges a notification sent to another. Only awaited keys are
// kept: a stray or late response leaves nothing behind.
class SSOResponseIdCollector : public Utilities::SyncResource {
public:
    using Key = std::pair<std::string, std::uint32_t>;

    // Registers a notification about to be sent.
    void expect(const Utilities::DualString& applianceIp, std::uint32_t id);
    // A response arrived; true when its key was awaited (it is then marked).
    bool add(const Utilities::DualString& applianceIp, std::uint32_t id);
    // True when the awaited key has been acknowledged.
    bool contains(const Utilities::DualString& applianceIp, std::uint32_t id);
    // Stops awaiting the key, acknowledged or not.
    void remove(const Utilities::DualString& applianceIp, std::uint32_t id);
    std::size_t size();

private:
    std::map<Key, bool> ids_;  // awaited key -> acknowledged
};

// One pending user query; filled in with the query tracking.
struct UserQueryRequest;

// Pending user queries by the IP address asked about.
class UserQueryRequestList : public Utilities::SyncResource {
public:
    std::map<std::string, std::shared_ptr<UserQueryRequest>> requests;
};

extern SSOResponseIdCollector gSSOResponseIdCollector;
extern UserQueryRequestList gUserQueryRequestList;
