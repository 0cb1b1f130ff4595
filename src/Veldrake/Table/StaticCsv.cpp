#include "Veldrake/Table/StaticCsv.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SSOCore/AgentLog.h"
#include "Utilities/DualString.h"
#include "Utilities/File.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/Path.h"
#include "Utilities/Sync.h"
#include "Utilities/System.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;
using Utilities::FileState;

StaticCsvPollState gStaticCsvPollState;
std::mutex gStaticCsvLock;

namespace {

// An edit that keeps landing between the build and the rename wins this many
// times; then the method answers that the change was not saved.
constexpr int kWriteAttempts = 5;
// Unusable lines named per check; a file of nothing else is not a log flood.
constexpr std::size_t kLinesNamed = 10;

std::function<void()> gBeforeRename;
std::function<void()> gAfterRename;

std::string TrimBlanks(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool IsAddress(const std::string& text) {
    std::uint8_t bytes[16];
    std::uint16_t length = sizeof bytes;
    return Utilities::Network::IpToBytes(DualString(text), bytes, length);
}

// One version of the file as the agent reads it.
struct StaticCsvContent {
    std::map<std::string, std::string> pairs;
    std::vector<std::string> keptLines;
    std::vector<std::size_t> keptLineNumbers;  // 1-based
};

// Windows editors save "Unicode" as UTF-16: its ASCII halves hold NUL bytes,
// which no text of this file carries.
bool IsUtf16(const std::string& bytes) {
    if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF')))
        return true;
    return bytes.find('\0') != std::string::npos;
}

// Lines end at LF or CR LF. A leading UTF-8 byte-order mark is no part of
// the first address. A later line for an IP wins; a line that is not an
// address and a name is kept as it stands; blank lines go.
StaticCsvContent ParseStaticCsv(const std::string& bytes) {
    StaticCsvContent content;
    std::size_t pos = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    std::size_t number = 0;
    std::string ip, userName;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (TrimBlanks(line).empty()) continue;
        if (SplitStaticUserLine(line, ip, userName) && IsAddress(ip)) {
            content.pairs[ip] = userName;
        } else {
            content.keptLines.push_back(line);
            content.keptLineNumbers.push_back(number);
        }
    }
    return content;
}

void NameKeptLines(const DualString& path, const StaticCsvContent& content) {
    Utilities::Log* log = gAgentLog.load();
    const std::size_t count = content.keptLineNumbers.size();
    for (std::size_t i = 0; i < count && i < kLinesNamed; ++i) {
        QLOG_WARNING(log, "Line %zu of %s is not an IP address, a comma and a user name; it is not taken and is kept as it stands",
                     content.keptLineNumbers[i], path.c_str());
    }
    if (count > kLinesNamed) {
        QLOG_WARNING(log, "%zu more lines of %s are not an IP address, a comma and a user name; they are kept as they stand",
                     count - kLinesNamed, path.c_str());
    }
}

// Reads the open file whole, with the version the bytes belong to; a writer
// in place during the read makes it read again.
bool ReadVersion(Utilities::FileHandle handle, std::string& bytes, FileState& version) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!Utilities::FileGetState(handle, version) || Utilities::FileSeek(handle, 0, Utilities::SeekOrigin::kBegin) < 0)
            return false;
        bytes.clear();
        char buffer[65536];
        std::int64_t count;
        while ((count = Utilities::FileRead(handle, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(count));
        if (count < 0) return false;
        FileState after;
        if (!Utilities::FileGetState(handle, after)) return false;
        if (after == version) return true;
    }
    return true;  // still moving: the next check reads it again
}

DualString ReadFailure(const DualString& path) {
    return "could not read " + path.str() + ", " + Utilities::System::GetLastErrorMessage().str();
}

void MarkStaticCsvLoaded() {
    Utilities::SyncLock lock(gVeldrakeConfig);
    gVeldrakeConfig.StaticCsvLoaded = true;
}

std::string PairsText(const std::map<std::string, std::string>& pairs) {
    std::string text;
    for (const auto& [ip, name] : pairs) text += ip + "," + name + "\r\n";
    return text;
}

// The first version known since the start, read or written: the static
// users the record beside the file holds and this version does not went
// while the agent was stopped (or before the file's last read), and the
// peers hear their removal as of any line deleted. An IP some other record
// holds now is that record's. A missing or unreadable record tells nothing.
void TellWhatWentWhileStopped(const DualString& path, const std::map<std::string, std::string>& pairs) {
    StaticCsvPollState& state = gStaticCsvPollState;
    if (state.rememberedKnown) return;
    std::string text;
    FileState ignored;
    if (!Utilities::ReadWholeFile(KnownStaticUsersPath(path), text, ignored)) return;
    state.remembered = ParseStaticCsv(text).pairs;
    state.rememberedKnown = true;
    UserLookupTable& table = UserLookupTable::getInstance();
    for (const auto& [ip, name] : state.remembered) {
        if (pairs.find(ip) == pairs.end()) table.tellRemovedUnlessHeld(MakeStaticUser(ip, name, false));
    }
}

// Keeps the record beside the file up to the pairs now known.
void Remember(const DualString& path) {
    StaticCsvPollState& state = gStaticCsvPollState;
    if (state.rememberedKnown && state.remembered == state.pairs) return;
    const DualString known = KnownStaticUsersPath(path);
    if (!Utilities::WriteWholeFile(known, PairsText(state.pairs), 0600)) {
        QLOG_ERROR(gAgentLog.load(), "Could not write %s, errMsg(%s)", known.c_str(),
                   Utilities::System::GetLastErrorMessage().c_str());
        return;
    }
    state.rememberedKnown = true;
    state.remembered = state.pairs;
}

// Takes in a version of the file not read yet, under gStaticCsvLock. The
// poller applies every pair of it; a rewrite that finds an edit just before
// its rename applies only what the edit changed, so the method's own change
// of the table stands unless the edit touched the same IP.
StaticCsvCheck TakeIn(const DualString& path, bool onlyEdited, DualString& cause) {
    Utilities::File file(path);
    const Utilities::FileHandle handle = file->open(true);
    if (handle == Utilities::kInvalidFileHandle) {
        const std::uint32_t error = Utilities::System::GetLastError();
        if (error == Utilities::ErrorCode::kFileNotFound || error == Utilities::ErrorCode::kPathNotFound)
            return StaticCsvCheck::kMissing;
        cause = ReadFailure(path);
        return StaticCsvCheck::kFailed;
    }
    StaticCsvPollState& state = gStaticCsvPollState;
    FileState version;
    if (!Utilities::FileGetState(handle, version)) {
        cause = ReadFailure(path);
        return StaticCsvCheck::kFailed;
    }
    if (state.known && version == state.version) return StaticCsvCheck::kTakenIn;

    std::string bytes;
    if (!ReadVersion(handle, bytes, version)) {
        cause = ReadFailure(path);
        return StaticCsvCheck::kFailed;
    }
    file->close();
    // Re-applying those bytes would put their pairs back over newer logons
    // that sources or peers made at listed IPs since.
    if (state.known && bytes == state.bytes) {
        MarkStaticCsvLoaded();
        state.version = version;
        return StaticCsvCheck::kTakenIn;
    }
    if (IsUtf16(bytes)) {
        cause = path.str() + " is UTF-16 text; the agent reads and writes it as UTF-8 and leaves it as it is";
        // Named once per version, not at every check.
        if (!state.refusedKnown || !(state.refused == version)) {
            QLOG_ERROR(gAgentLog.load(), "Could not read static.csv, errMsg(%s)", cause.c_str());
        }
        state.refusedKnown = true;
        state.refused = version;
        return StaticCsvCheck::kFailed;
    }
    StaticCsvContent content = ParseStaticCsv(bytes);
    NameKeptLines(path, content);

    const bool scanUsers = gVeldrakeConfig.getScanUsers();
    for (const auto& [ip, name] : content.pairs) {
        const auto before = state.pairs.find(ip);
        if (onlyEdited && before != state.pairs.end() && before->second == name) continue;
        PutStaticUser(ip, name, scanUsers);
    }
    UserLookupTable& table = UserLookupTable::getInstance();
    // Whatever holds a dropped IP now goes: the file is the administrator's word.
    for (const auto& [ip, name] : state.pairs) {
        if (content.pairs.find(ip) == content.pairs.end()) table.removeUser(ip);
    }
    // The first version read after the start is the truth about the agent's
    // own static users: one users.xml brought back that the file lacks goes.
    if (!state.known && !onlyEdited) {
        std::deque<UserInfo> own;
        table.getOwnUsers(own, true);
        for (const UserInfo& user : own) {
            if (content.pairs.find(user.Ip.str()) == content.pairs.end()) table.removeUserIfUnchanged(user, false);
        }
    }
    if (!state.known) TellWhatWentWhileStopped(path, content.pairs);
    MarkStaticCsvLoaded();
    state.known = true;
    state.version = version;
    state.bytes = std::move(bytes);
    state.pairs = std::move(content.pairs);
    state.keptLines = std::move(content.keptLines);
    Remember(path);
    return StaticCsvCheck::kTakenIn;
}

// The file's text: the kept lines first, as they stood, then in key order
// one line per own static user of the table and one per pair of the version
// known at an IP where the table holds none of them and this rewrite drops
// nothing: a peer's record or removal there takes no line out. The pairs as
// a read of it gives them.
std::string BuildStaticCsv(std::map<std::string, std::string>& pairs, const std::set<std::string>& dropped) {
    const std::string users = UserLookupTable::getInstance().staticUsersText();
    StaticCsvContent own = ParseStaticCsv(users);
    // Each line by its key, the table's in its own order first.
    std::vector<std::pair<std::string, std::string>> lines;
    for (std::size_t pos = 0; pos < users.size();) {
        std::size_t end = users.find('\n', pos);
        end = end == std::string::npos ? users.size() : end + 1;
        const std::string line = users.substr(pos, end - pos);
        lines.emplace_back(line.substr(0, line.find(',')), line);
        pos = end;
    }
    bool kept = false;
    for (const auto& [ip, name] : gStaticCsvPollState.pairs) {
        if (own.pairs.count(ip) != 0 || dropped.count(ip) != 0) continue;
        lines.emplace_back(ip, ip + "," + name + "\r\n");
        own.pairs.emplace(ip, name);
        kept = true;
    }
    if (kept) {
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    pairs = std::move(own.pairs);
    // A table entry that is no address (users.xml may hold one) is written
    // from the table, not a second time as a kept line.
    const std::set<std::string> ownLines(own.keptLines.begin(), own.keptLines.end());
    std::string text;
    for (const std::string& line : gStaticCsvPollState.keptLines) {
        if (ownLines.count(line) == 0) text += line + "\r\n";
    }
    for (const auto& line : lines) text += line.second;
    return text;
}

StaticCsvSaved NotSaved(const DualString& cause) {
    QLOG_ERROR(gAgentLog.load(), "Could not save static.csv, errMsg(%s)", cause.c_str());
    return StaticCsvSaved{false, cause};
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
    UserOrigin origin = UserOrigin::kOwn;
    if (table.getUser(ip, current, origin) && current.UserName.str() == userName.str() &&
        current.IdentifyMechanism == kStaticUserMechanism) {
        // A peer's record of the same pair is this agent's own from now on,
        // so its rewrites keep the line.
        if (origin == UserOrigin::kReceived) table.claimUserIfUnchanged(current);
        return false;
    }
    return table.addOrUpdateUser(ip, MakeStaticUser(ip, userName, newSession), true);
}

namespace {
std::mutex gDefaultPathLock;
DualString gDefaultPath;
}  // namespace

void SetDefaultStaticCsvPath(const DualString& path) {
    std::lock_guard<std::mutex> lock(gDefaultPathLock);
    gDefaultPath = path;
}

DualString KnownStaticUsersPath(const DualString& staticCsvPath) {
    return DualString(staticCsvPath.str() + ".known");
}

DualString DefaultStaticCsvPath() {
    {
        std::lock_guard<std::mutex> lock(gDefaultPathLock);
        if (!gDefaultPath.empty()) return gDefaultPath;
    }
    DualString path;
    Utilities::System::GetModulePath(path);
    path = Utilities::Path::GetDirectory(path);
    Utilities::Path::Append(path, kStaticUsersFileName);
    return path;
}

StaticCsvCheck CheckStaticCsv(const DualString& path, DualString& cause) {
    std::lock_guard<std::mutex> lock(gStaticCsvLock);
    return TakeIn(path, false, cause);
}

void ReadStaticCsvOnce() {
    std::lock_guard<std::mutex> lock(gStaticCsvLock);
    if (gStaticCsvPollState.known) return;
    DualString cause;
    TakeIn(DefaultStaticCsvPath(), false, cause);
}

StaticUserFilter StaticUsersTheFileHolds() {
    std::lock_guard<std::mutex> lock(gStaticCsvLock);
    if (!gStaticCsvPollState.known) return nullptr;
    return [pairs = gStaticCsvPollState.pairs](const std::string& ip, const std::string& userName) {
        const auto pair = pairs.find(ip);
        return pair != pairs.end() && pair->second == userName;
    };
}

void StaticCsvRewrite::setBeforeRenameHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gStaticCsvLock);
    gBeforeRename = std::move(hook);
}

void StaticCsvRewrite::setAfterRenameHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gStaticCsvLock);
    gAfterRename = std::move(hook);
}

StaticCsvRewrite::StaticCsvRewrite(const DualString& path)
    : lock_(gStaticCsvLock), path_(path.empty() ? DefaultStaticCsvPath() : path) {
    // A missing file holds nothing to lose.
    first_ = TakeIn(path_, false, cause_);
}

bool StaticCsvRewrite::held(const std::string& ip) const {
    return gStaticCsvPollState.pairs.count(ip) != 0;
}

void StaticCsvRewrite::drops(const std::string& ip) {
    dropped_.insert(ip);
}

bool StaticCsvRewrite::holds(const std::string& ip, const std::string& userName) const {
    if (first_ != StaticCsvCheck::kTakenIn) return false;
    const auto pair = gStaticCsvPollState.pairs.find(ip);
    return pair != gStaticCsvPollState.pairs.end() && pair->second == userName;
}

StaticCsvSaved StaticCsvRewrite::write() {
    if (first_ == StaticCsvCheck::kFailed) return NotSaved(cause_.str() + "; it is not rewritten");
    StaticCsvPollState& state = gStaticCsvPollState;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        std::map<std::string, std::string> written;
        const std::string text = BuildStaticCsv(written, dropped_);
        // An edit since the version read is taken in, and the text built again.
        bool edited = false;
        const auto unchanged = [&] {
            if (gBeforeRename) gBeforeRename();
            FileState now;
            edited = Utilities::GetFileState(path_, now) && !(state.known && now == state.version);
            return !edited;
        };
        FileState placed;
        if (!Utilities::ReplaceWholeFile(path_, text, 0600, unchanged, placed)) {
            if (!edited) {
                return NotSaved("could not write " + path_.str() + ", " +
                                Utilities::System::GetLastErrorMessage().str());
            }
            DualString cause;
            if (TakeIn(path_, true, cause) == StaticCsvCheck::kFailed) return NotSaved(cause.str() + "; it is not rewritten");
            continue;
        }
        if (gAfterRename) gAfterRename();
        // A file made anew (none was there to read) is the first version known.
        if (!state.known) TellWhatWentWhileStopped(path_, written);
        // The version put in place, as the temporary's descriptor saw it: an
        // edit made since the rename is no version of the agent's.
        state.known = true;
        state.version = placed;
        state.bytes = text;
        state.pairs = std::move(written);
        Remember(path_);
        return StaticCsvSaved{true, DualString()};
    }
    return NotSaved(path_.str() + " kept changing while it was rewritten");
}
