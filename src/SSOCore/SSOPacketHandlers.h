#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Plugin/PluginJob.h"
#include "Utilities/Sync.h"

// Handles the oldest inbound record, whichever push created the job.
class SSOPacketHandlingJob : public PluginJob {
public:
    explicit SSOPacketHandlingJob(std::uint32_t id);

    bool runImpl() override;
};

// Response ids received from appliances, awaited by the notification checks.
class SSOResponseIdCollector : public Utilities::SyncResource {
public:
    std::set<std::uint32_t> ids;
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
