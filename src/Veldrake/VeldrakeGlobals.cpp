// The agent library's process-wide objects. They are defined here, in one
// file, so that they are built in this order when the library loads and torn
// down in the reverse order at exit (the host never unloads the library, and
// it stops its job threads before the process exits).

#include "Rpc/RpcLog.h"
#include "Veldrake/Appliance/ApplianceConfigChangedJob.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/VeldrakeRpcServer.h"
#include "Veldrake/Sources/ClassicReadPositions.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Sync/SyncJobs.h"
#include "Veldrake/Sync/SyncRpc.h"
#include "Veldrake/Table/SSOStatistics.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeLog.h"
#include "Veldrake/VeldrakeHost.h"

std::atomic<AgentPlugin*> gPlugin{nullptr};

// Registries of the logon-source jobs.
std::map<std::string, std::uint64_t> gDCEventCounters;
Utilities::SyncCriticalSection gDCEventCountersLock;
DCMonitorRegistry gDCConfigRegistry;
ServerMonitorRegistry gTerminalServerConfigRegistry;
ServerMonitorRegistry gExchangeConfigRegistry;
AddressRegistry gApplianceConfigRegistry;
AddressRegistry geDirectoryConfigRegistry;
ClassicReadPositions gClassicReadPositions;

// Log channels: level 8, no sink until start opens them.
VeldrakeLog gVeldrakeLog;
UserActivityLog gUserActivityLog;
SSOPacketLog gSSOPacketLog;
SessionTableLog gSessionTableLog;
SecurityEventLog gSecurityEventLog;

// The file names of config.xml and users.xml are the constants kConfigFileName
// and kUsersFileName.
VeldrakeConfig gVeldrakeConfig{VeldrakeConfig::BuiltInOnly{}};

std::shared_ptr<VeldrakeRpcServer> gVeldrakeRpcServer = std::make_shared<VeldrakeRpcServer>();
UserInfoChangingList gUserInfoChangingList;
std::shared_ptr<VeldrakeSyncRpcServer> gVeldrakeSyncRpcServer = std::make_shared<VeldrakeSyncRpcServer>();
VeldrakeSyncRpcClient gVeldrakeSyncRpcClient;
AddressRegistry gRemoteAgentConfigRegistry;

SSOResponseIdCollector gSSOResponseIdCollector;
UserQueryRequestList gUserQueryRequestList;
SSOStatistics gSSOStatistics;
UserLookupTable gUserLookupTable;

RpcLog gRpcLogChannel;

// Sockets need no start-up on this platform.

SSOPacketQueue gInboundPacketQueue("Inbound", kInboundQueueMaxRecords, kInboundQueueMaxBytes);
SSOPacketQueue gOutboundPacketQueue;

// The filter over the process-wide configuration; kept beside it so the
// configuration's own source builds without the agent's globals.
bool IsExcludedAccount(const Utilities::DualString& name) {
    return IsExcludedAccount(gVeldrakeConfig, name);
}
