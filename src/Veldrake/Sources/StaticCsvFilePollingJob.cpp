#include "Veldrake/Sources/StaticCsvFilePollingJob.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcJobs.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/DualString.h"
#include "Utilities/File.h"
#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/Sync.h"
#include "Utilities/System.h"
#include "Veldrake/Appliance/SSONotificationHandlers.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ServerPollingJobs.h"
#include "Veldrake/SubmitJob.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakePlugin.h"

using Utilities::DualString;

StaticCsvFilePollingJob::StaticCsvFilePollingJob(Plugin* plugin, std::uint32_t id, const DualString& path)
    : PluginDelayJob(plugin, id, "StaticCsvFilePollingJob", 2, 60), path(path) {}

StaticCsvPollState gStaticCsvPollState;
std::mutex gStaticCsvLock;

namespace {

std::string TrimBlanks(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A later line for an IP wins; lines that do not split are skipped.
std::map<std::string, std::string> ReadStaticCsvPairs(Utilities::FileHandle handle) {
    std::map<std::string, std::string> pairs;
    Utilities::FileStream stream(handle);
    DualString line;
    std::string ip, userName;
    while (stream.readLine(line)) {
        if (SplitStaticUserLine(line.str(), ip, userName)) pairs[ip] = userName;
    }
    return pairs;
}

}  // namespace

bool SplitStaticUserLine(const std::string& line, std::string& ip, std::string& userName) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) return false;
    ip = TrimBlanks(line.substr(0, comma));
    userName = TrimBlanks(line.substr(comma + 1));
    return !ip.empty() && !userName.empty();
}

UserInfo MakeStaticUser(const DualString& ip, const DualString& userName, bool newSession) {
    UserInfo info;
    info.Ip = ip;
    info.UserName = userName;
    info.SessionId = newSession ? Utilities::NextActivityId() : 0;
    info.IdentifyMechanism = kStaticUserMechanism;
    info.LoginTime = info.RefreshTime = static_cast<std::uint64_t>(std::time(nullptr));
    return info;
}

bool PutStaticUser(const DualString& ip, const DualString& userName, bool newSession) {
    UserLookupTable& table = UserLookupTable::getInstance();
    UserInfo current;
    if (table.getUser(ip, current) && current.UserName.str() == userName.str() &&
        current.IdentifyMechanism == kStaticUserMechanism) {
        return false;
    }
    return table.addOrUpdateUser(ip, MakeStaticUser(ip, userName, newSession), true);
}

namespace {

enum class StaticCsvCheck { kTakenIn, kMissing, kFailed };

// One check of the file: a version not read yet becomes the table's static
// users. The caller holds gStaticCsvLock.
StaticCsvCheck CheckStaticCsv(const DualString& path) {
    // Writers replace the file by rename, so an open handle sees one version whole.
    Utilities::File file(path);
    const Utilities::FileHandle handle = file->open(true);
    if (handle == Utilities::kInvalidFileHandle) {
        const std::uint32_t error = Utilities::System::GetLastError();
        return error == Utilities::ErrorCode::kFileNotFound || error == Utilities::ErrorCode::kPathNotFound
                   ? StaticCsvCheck::kMissing
                   : StaticCsvCheck::kFailed;
    }
    std::uint64_t lastWriteTime = 0;
    if (!Utilities::FileGetLastWriteTime(handle, lastWriteTime)) return StaticCsvCheck::kFailed;
    StaticCsvPollState& state = gStaticCsvPollState;
    if (lastWriteTime == state.lastWriteTime) return StaticCsvCheck::kTakenIn;

    const bool scanUsers = gVeldrakeConfig.getScanUsers();
    std::map<std::string, std::string> pairs = ReadStaticCsvPairs(handle);
    file->close();

    for (const auto& [ip, name] : pairs) PutStaticUser(ip, name, scanUsers);
    UserLookupTable& table = UserLookupTable::getInstance();
    // Whatever holds a dropped IP now goes: the file is the administrator's word.
    for (const auto& [ip, name] : state.pairs) {
        if (pairs.find(ip) == pairs.end()) table.removeUser(ip);
    }
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.StaticCsvLoaded = true;
    }
    state.lastWriteTime = lastWriteTime;
    state.pairs = std::move(pairs);
    return StaticCsvCheck::kTakenIn;
}

}  // namespace

bool StaticCsvFilePollingJob::runImpl() {
    std::lock_guard<std::mutex> lock(gStaticCsvLock);
    return CheckStaticCsv(path) == StaticCsvCheck::kTakenIn;
}

DualString DefaultStaticCsvPath() {
    DualString path;
    Utilities::System::GetModulePath(path);
    path = Utilities::Path::GetDirectory(path);
    Utilities::Path::Append(path, kStaticUsersFileName);
    return path;
}

StaticCsvRewrite::StaticCsvRewrite(const DualString& path)
    : lock_(gStaticCsvLock), path_(path.empty() ? DefaultStaticCsvPath() : path) {
    // A missing file holds nothing to lose.
    takenIn_ = CheckStaticCsv(path_) != StaticCsvCheck::kFailed;
    if (!takenIn_) readError_ = Utilities::System::GetLastErrorMessage();
}

bool StaticCsvRewrite::write() {
    if (!takenIn_) {
        QLOG_WARNING(gAgentLog.load(), "Could not read %s, it is not rewritten, %s", path_.c_str(),
                     readError_.c_str());
        return false;
    }
    if (!UserLookupTable::getInstance().exportStaticUsers(path_)) return false;
    // The version just written counts as read.
    Utilities::File file(path_);
    const Utilities::FileHandle handle = file->open(true);
    std::uint64_t lastWriteTime = 0;
    if (handle == Utilities::kInvalidFileHandle || !Utilities::FileGetLastWriteTime(handle, lastWriteTime)) {
        return true;  // the next check reads it
    }
    gStaticCsvPollState.pairs = ReadStaticCsvPairs(handle);
    gStaticCsvPollState.lastWriteTime = lastWriteTime;
    return true;
}

bool StaticCsvFilePollingJob::runImplAfter(bool) {
    Submit<StaticCsvFilePollingJob>(plugin, &PluginHostInterface::addDelayJob, path);
    return true;
}
