#include "Veldrake/VeldrakePlugin.h"

#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Rpc/RpcLog.h"
#include "SSOCore/AgentLog.h"
#include "SSOCore/LogThrottle.h"
#include "Utilities/File.h"
#include "Utilities/InstallationSettings.h"
#include "Utilities/LibrarySetUp.h"
#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/PostingJobs.h"
#include "Veldrake/Management/VeldrakeRpcInitJob.h"
#include "Veldrake/Management/VeldrakeRpcServer.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Sources/StaticCsvFilePollingJob.h"
#include "Veldrake/Sync/SyncJobs.h"
#include "Veldrake/Sync/SyncRpc.h"
#include "Veldrake/Table/StaticCsv.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeInitJob.h"
#include "Veldrake/VeldrakeLog.h"
#include "Veldrake/Appliance/SSOPacketWatchers.h"
#include "Veldrake/Sync/TableChangeWatcher.h"

using Utilities::DualString;
using Utilities::SyncLock;

extern RpcLog gRpcLogChannel;

namespace {

// The table does not own its watchers; this keeps the agent's one reachable
// to the end of the process.
std::unique_ptr<UserLookupTableWatcherImpl> gTableWatcher;

bool IsLoopbackIp(const DualString& ip) {
    return ip.str().rfind("127.", 0) == 0 || ip == "::1" || ip.compareNoCase("localhost") == 0;
}

// Names in one record stay few; the rest are counted.
constexpr size_t kLeftNamesShown = 10;

// A save, a copy kept aside, an export or an upload cut short by a kill
// leaves its file, which nothing else would ever remove; copies aside beyond
// the newest few go too. Only the agent's own files go: a temporary carries
// the agent's mark in its name, and what lacks it (a user's
// ".config.xml.backup", a temporary of an earlier version) or merely has the
// shape of one stays; the records say what went and what stayed.
void SweepWhatEarlierRunsLeft() {
    Utilities::SweepReport temporaries;
    std::string removed;
    const auto count = [&removed](const std::string& what, int number) {
        if (number <= 0) return;
        if (!removed.empty()) removed += ", ";
        removed += what + "(" + std::to_string(number) + ")";
    };
    DualString programFolder;
    if (Utilities::System::GetModulePath(programFolder)) {
        programFolder = Utilities::Path::GetDirectory(programFolder);
        for (const char* name : {kConfigFileName, kUsersFileName, kStaticUsersFileName})
            Utilities::RemoveStaleTemporaries(Utilities::JoinPath(programFolder, name), temporaries);
        Utilities::RemoveStaleTemporaries(
            KnownStaticUsersPath(Utilities::JoinPath(programFolder, kStaticUsersFileName)), temporaries);
        const struct {
            const char* file;
            const char* word;
        } kinds[] = {{kConfigFileName, kEditedCopyWord}, {kUsersFileName, kUnreadableCopyWord}};
        for (const auto& kind : kinds) {
            count(std::string(kind.file) + "." + kind.word + "-* copies",
                  Utilities::SweepCopiesAside(Utilities::JoinPath(programFolder, kind.file), kind.word, temporaries));
        }
    }
    Utilities::RemoveStaleTemporaries(Utilities::JoinPath(Utilities::GetDataFolder(), kUserListFileName),
                                      temporaries);
    Utilities::RemoveStaleTemporaries(Utilities::InstallationSettings::GetPath(), temporaries);
    count("temporaries of saves", temporaries.removed);

    Utilities::SweepReport uploads;
    DualString why;
    if (!VeldrakeRpcServer::removeStaleUploads(uploads, why)) {
        QLOG_WARNING(gAgentLog.load(),
                     "The upload folder(%s) is not a folder of the agent's own and is left as it is, uploaded "
                     "files are refused until it is one, errMsg(%s)",
                     VeldrakeRpcServer::uploadFolder().c_str(), why.c_str());
    }
    count("stored uploads", uploads.removed);
    if (!removed.empty()) QLOG_INFO(gAgentLog.load(), "Removed what earlier runs left: %s", removed.c_str());

    std::vector<DualString> left = std::move(temporaries.left);
    left.insert(left.end(), uploads.left.begin(), uploads.left.end());
    if (left.empty()) return;
    std::string names;
    for (size_t i = 0; i < left.size() && i < kLeftNamesShown; ++i) names += (i == 0 ? "" : ", ") + left[i].str();
    if (left.size() > kLeftNamesShown) names += " and " + std::to_string(left.size() - kLeftNamesShown) + " more";
    QLOG_WARNING(gAgentLog.load(),
                 "Left what the agent did not make (no mark of the agent's in its name, or not a regular "
                 "owner-only file of its user in a folder of its own): %s",
                 names.c_str());
}

}  // namespace

VeldrakePlugin::~VeldrakePlugin() = default;

void* VeldrakePlugin::getInterface() {
    return nullptr;
}

DualString VeldrakePlugin::getName() {
    return "Veldrake";
}

DualString VeldrakePlugin::getVersion() {
    return "1.0.0";
}

bool VeldrakePlugin::start() {
    Utilities::Log* hostLog = host != nullptr ? host->getLog() : nullptr;
    if (hostLog == nullptr) return false;
    gAgentLog = hostLog;
    Utilities::gLog = hostLog;

    // What the agent's files cannot take goes to the host's log; that the
    // files cannot be written is said there, and on a foreground run's
    // terminal, while the agent starts on.
    if (gVeldrakeLog.open(hostLog)) {
        gAgentLog = &gVeldrakeLog;
        Utilities::gLog = &gVeldrakeLog;
        gVeldrakeLog.checkWritable(hostLog);
    }
    OpenRpcLogFile(gRpcLogChannel, hostLog);
    gRpcLog = &gRpcLogChannel;
    gSSOPacketLog.open(hostLog);
    gSessionTableLog.open(hostLog);
    gUserActivityLog.open(hostLog);
    gSecurityEventLog.open(hostLog);
    // Before the first job: the jobs are the libraries' first users, several
    // at once. A library that failed reports it on its first use.
    Utilities::SetUpLibraries();

    SweepWhatEarlierRunsLeft();

    QLOG_INFO(gAgentLog.load(), "Begin to load config.xml");
    bool loaded = false;
    DualString failure;
    {
        SyncLock lock(gVeldrakeConfig);
        loaded = gVeldrakeConfig.loadFromFile(DualString(), failure);
    }
    if (!loaded) {
        QLOG_ERROR(gAgentLog.load(), "Failed to load config.xml");
        // The host's line says only that the plug-in did not start: this one,
        // on a foreground run's terminal too, says what to mend and where.
        TellHostNotStarted(host, "Veldrake %s", failure.c_str());
        return false;
    }

    std::uint32_t threadMaxCount = 0;
    DualString loggingLevel;
    bool saveUsers = false;
    DualString bindIp;
    std::uint16_t port = 0;
    DualString rpcIp;
    {
        SyncLock lock(gVeldrakeConfig);
        threadMaxCount = gVeldrakeConfig.ThreadMaxCount;
        loggingLevel = gVeldrakeConfig.LoggingLevel;
        saveUsers = gVeldrakeConfig.SaveUsers;
        bindIp = gVeldrakeConfig.BindIp;
        port = gVeldrakeConfig.Port;
        rpcIp = gVeldrakeConfig.RpcIp;
    }
    ApplyThreadCapAndLogLevel(host, threadMaxCount, loggingLevel);

    if (!IsLoopbackIp(rpcIp)) {
        QLOG_WARNING(gAgentLog.load(),
                     "The management RPC server authenticates nobody and listens on a non-loopback address, "
                     "rpcIp(%s)",
                     rpcIp.c_str());
    }

    if (saveUsers) UserLookupTable::getInstance().loadFromFile();

    if (!gTableWatcher) {
        gTableWatcher.reset(new (std::nothrow) UserLookupTableWatcherImpl);
        if (gTableWatcher) UserLookupTable::getInstance().addWatcher(gTableWatcher.get());
    }
    gVeldrakeSyncRpcClient.setPlugin(this);
    gInboundPacketQueue.addWatcher(new (std::nothrow) SSOInboundInstanceWatcher);
    gOutboundPacketQueue.addWatcher(new (std::nothrow) SSOOutboundInstanceWatcher);

    // Taken before any start-up job can run: a peer's ping answered in
    // between would otherwise read 0 and wait a whole round for its full sync.
    startTime = static_cast<std::uint32_t>(std::time(nullptr));
    SubmitJob(host, &PluginHostInterface::addJob,
              new (std::nothrow) VeldrakeInitJob(this, host->nextJobId(), bindIp, port));
    VeldrakeRpcServer::getInstance()->init();
    SubmitJob(host, &PluginHostInterface::addJob, new (std::nothrow) VeldrakeRpcInitJob(host->nextJobId()));
    VeldrakeSyncRpcServer::getInstance()->init();
    SubmitJob(host, &PluginHostInterface::addJob, new (std::nothrow) VeldrakeSyncInitJob(host->nextJobId()));

    SubmitJob(host, &PluginHostInterface::addBlockingJob,
              new (std::nothrow) StaticCsvFilePollingJob(this, host->nextJobId(), DefaultStaticCsvPath()));
    SubmitJob(host, &PluginHostInterface::addDelayJob,
              new (std::nothrow) InstallationInfoSendingJob(this, host->nextJobId(), 60));

    QLOG_INFO(gAgentLog.load(), "Veldrake starts");
    return true;
}

bool VeldrakePlugin::stop() {
    QLOG_INFO(gAgentLog.load(), "Veldrake ends");
    // Counts of records held back from floods are not lost at the stop.
    gPacketLogThrottle.flushAll(gAgentLog.load());
    bool saveUsers = false;
    {
        SyncLock lock(gVeldrakeConfig);
        saveUsers = gVeldrakeConfig.SaveUsers;
    }
    if (saveUsers && !UserLookupTable::getInstance().saveToFile(DualString(), StaticUsersTheFileHolds())) {
        QLOG_ERROR(gAgentLog.load(), "Failed to save users to local file");
    }
    // Monitors block their threads until stopped; the host waits for them.
    StopEventLogReaders();
    gUserInfoChangingList.stopFlag = true;
    gUserInfoChangingList.event.signal();
    // Here too, not only when the incremental sync sees the flag: that job may
    // not be running (queued, or between restarts), and full syncs and
    // senders would wait out their answer limit.
    gVeldrakeSyncRpcClient.releaseCalls();
    // Both servers take nothing new: console calls still waiting their turn
    // for static.csv, and every request or reply left on a connection, are
    // told as dropped rather than started or lost while the host stops. One
    // wait lets the replies in flight on both reach their readers.
    RpcServer::Stop({VeldrakeRpcServer::getInstance().get(), VeldrakeSyncRpcServer::getInstance().get()});
    return true;
}

extern "C" {

QM_PLUGIN_API Plugin* CreatePlugin(PluginLibrary* library, const char* path, PluginHostInterface* host) {
    auto* plugin = new (std::nothrow) VeldrakePlugin(library, path != nullptr ? path : "", host);
    // The earlier object, if any, stays: jobs may still hold it.
    gPlugin = plugin;
    return plugin;
}

QM_PLUGIN_API void DestroyPlugin(Plugin* plugin) {
    AgentPlugin* current = gPlugin.load();
    if (plugin == nullptr || plugin != current) return;
    gPlugin = nullptr;
    delete current;
}

QM_PLUGIN_API Plugin* GetPlugin() {
    return gPlugin.load();
}
}
