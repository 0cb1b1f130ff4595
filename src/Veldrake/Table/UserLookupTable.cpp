#include "Veldrake/Table/UserLookupTable.h"

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "Utilities/DateTime.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"

using tinyxml2::XMLElement;
using Utilities::DualString;
using Utilities::SyncLock;

namespace {

// users.xml stamped further than this from now (100-ns units, 15 minutes)
// is not restored.
constexpr std::uint64_t kUsersFileMaxAge = 9000000000ULL;
// The logon ids of the users kept, beside them: a logoff after a restart
// finds its user by them.
constexpr const char* kLogonIdsElement = "LogonIds";
constexpr const char* kLogonIdElement = "LogonId";
// The user an id was mapped for; a file without it reads as before.
constexpr const char* kLogonIdUserAttribute = "UserName";

// The path given, or the file beside the host's executable; false with the
// error record when the executable's path is unknown.
bool ResolvePath(const DualString& path, const char* fileName, DualString& resolved) {
    if (!path.empty()) {
        resolved = path;
        return true;
    }
    DualString module;
    if (!Utilities::System::GetModulePath(module)) {
        ULOG_ERROR("Could not get executable path");
        return false;
    }
    resolved = Utilities::Path::GetDirectory(module);
    return Utilities::Path::Append(resolved, fileName);
}

// The leading decimal digits of a text (blanks before them skipped). A text
// without digits, or a number too large for the type, gives 0.
template <typename Number>
Number ParseDecimal(const char* text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    Number value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const Number digit = static_cast<Number>(*text - '0');
        if (value > (std::numeric_limits<Number>::max() - digit) / 10) return 0;
        value = static_cast<Number>(value * 10 + digit);
    }
    return value;
}

const char* FindAttribute(const XMLElement* element, const char* name) {
    const char* value = element->Attribute(name);
    if (value == nullptr) ULOG_ERROR("Could not find '%s' attribute", name);
    return value;
}

void ReadText(const XMLElement* element, const char* name, DualString& field) {
    if (const char* text = FindAttribute(element, name)) field = text;
}

template <typename Number>
void ReadNumber(const XMLElement* element, const char* name, Number& field) {
    if (const char* text = FindAttribute(element, name)) field = ParseDecimal<Number>(text);
}

// The text of a child element; null when the element or its text is missing.
const char* ChildText(const XMLElement* root, const char* name) {
    const XMLElement* child = root->FirstChildElement(name);
    return child != nullptr ? child->GetText() : nullptr;
}

void AppendWithoutLineBreaks(std::string& out, const std::string& text) {
    for (char c : text) {
        if (c != '\r' && c != '\n') out += c;
    }
}

int CompareNamesNoCase(const std::string& a, const std::string& b);

bool SameName(const std::string& a, const std::string& b) {
    return CompareNamesNoCase(a, b) == 0;
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sorting

UserInfoComparator::UserInfoComparator(int ascending, const DualString& category) : ascending_(ascending) {
    if (category.compareNoCase("UserIp") == 0 || category.compareNoCase("ip") == 0) {
        key_ = Key::kIp;
    } else if (category.compareNoCase("LoginTime") == 0) {
        key_ = Key::kLoginTime;
    } else if (category.compareNoCase("RefreshTime") == 0) {
        key_ = Key::kRefreshTime;
    } else {
        key_ = Key::kUserName;
    }
}

int UserInfoComparator::compare(const UserInfo& a, const UserInfo& b) const {
    switch (key_) {
        case Key::kIp:
            return Utilities::Network::CompareIp(a.Ip, b.Ip);
        case Key::kLoginTime:
            return a.LoginTime < b.LoginTime ? -1 : (a.LoginTime > b.LoginTime ? 1 : 0);
        case Key::kRefreshTime:
            return a.RefreshTime < b.RefreshTime ? -1 : (a.RefreshTime > b.RefreshTime ? 1 : 0);
        case Key::kUserName:
            break;
    }
    return a.UserName.compareNoCase(b.UserName);
}

bool UserInfoComparator::operator()(const UserInfo& a, const UserInfo& b) const {
    const int order = compare(a, b);
    return ascending_ != 0 ? order < 0 : order > 0;
}

// ---------------------------------------------------------------------------
// Table

UserLookupTable::UserLookupTable() = default;
UserLookupTable::~UserLookupTable() = default;

extern UserLookupTable gUserLookupTable;

UserLookupTable& UserLookupTable::getInstance() {
    return gUserLookupTable;
}

UserLookupTable::StoredUser UserLookupTable::toStored(const UserInfo& info) {
    return StoredUser{info.Ip.str(),          info.UserName.str(), info.SourceIp.str(), info.SessionId,
                      info.IdentifyMechanism, info.LoginTime,      info.RefreshTime};
}

UserInfo UserLookupTable::toInfo(const StoredUser& stored) {
    UserInfo info;
    info.Ip = stored.Ip;
    info.UserName = stored.UserName;
    info.SessionId = stored.SessionId;
    info.IdentifyMechanism = stored.IdentifyMechanism;
    info.LoginTime = stored.LoginTime;
    info.RefreshTime = stored.RefreshTime;
    info.SourceIp = stored.SourceIp;
    return info;
}

void UserLookupTable::addWatcher(UserLookupTableWatcher* watcher) {
    SyncLock lock(this);
    if (watcher != nullptr) watchers_.push_back(watcher);
}

bool UserLookupTable::addLogonId(const DualString& logonId, const DualString& ip,
                                 const DualString& userName) {
    SyncLock lock(this);
    const auto held = users_.find(ip.str());
    if (held == users_.end() || (!userName.empty() && !SameName(held->second.UserName, userName.str())))
        return false;
    mapLogonId(logonId.str(), held->first, held->second.UserName);
    return true;
}

bool UserLookupTable::removeLogonId(const DualString& logonId) {
    SyncLock lock(this);
    const auto found = logonIds_.find(logonId.str());
    if (found == logonIds_.end()) return false;
    eraseLogonId(found);
    return true;
}

void UserLookupTable::mapLogonId(const std::string& logonId, const std::string& ip,
                                 const std::string& userName) {
    const auto found = logonIds_.find(logonId);
    if (found != logonIds_.end()) eraseLogonId(found);
    logonIds_.emplace(logonId, LogonIdTarget{ip, userName});
    logonIdsAt_[ip].insert(logonId);
}

void UserLookupTable::eraseLogonId(LogonIdMap::iterator position) {
    const auto at = logonIdsAt_.find(position->second.ip);
    if (at != logonIdsAt_.end()) {
        at->second.erase(position->first);
        if (at->second.empty()) logonIdsAt_.erase(at);
    }
    logonIds_.erase(position);
}

void UserLookupTable::dropLogonIdsAt(const std::string& ip, const std::string* keptUser) {
    const auto at = logonIdsAt_.find(ip);
    if (at == logonIdsAt_.end()) return;
    for (auto id = at->second.begin(); id != at->second.end();) {
        const auto mapped = logonIds_.find(*id);
        if (mapped != logonIds_.end() && keptUser != nullptr &&
            SameName(mapped->second.userName, *keptUser)) {
            ++id;
            continue;
        }
        if (mapped != logonIds_.end()) logonIds_.erase(mapped);
        id = at->second.erase(id);
    }
    if (at->second.empty()) logonIdsAt_.erase(at);
}

bool UserLookupTable::holdsMappedUser(const LogonIdTarget& target, UserInfo& info) {
    UserInfo held;
    if (!getUserImpl(target.ip, held) || !SameName(held.UserName.str(), target.userName)) return false;
    info = held;
    return true;
}

void UserLookupTable::getAllUsers(std::deque<UserInfo>& users) {
    SyncLock lock(this);
    for (const auto& entry : users_) users.push_back(toInfo(entry.second));
}

void UserLookupTable::getStaticUsers(std::deque<UserInfo>& users) {
    SyncLock lock(this);
    for (const auto& entry : users_) {
        if (entry.second.IdentifyMechanism == kStaticUserMechanism) users.push_back(toInfo(entry.second));
    }
}

void UserLookupTable::getUsersFrom(std::uint32_t identifyMechanism, const DualString& sourceIp,
                                   std::deque<UserInfo>& users) {
    SyncLock lock(this);
    for (const auto& entry : users_) {
        // A peer's copy of the same server's user is the peer's to log out.
        if (entry.second.origin != UserOrigin::kOwn) continue;
        if (entry.second.IdentifyMechanism == identifyMechanism && entry.second.SourceIp == sourceIp.str())
            users.push_back(toInfo(entry.second));
    }
}

void UserLookupTable::getOwnUsers(std::deque<UserInfo>& users, bool staticOnly) {
    SyncLock lock(this);
    for (const auto& entry : users_) {
        if (entry.second.origin != UserOrigin::kOwn) continue;
        if (staticOnly && entry.second.IdentifyMechanism != kStaticUserMechanism) continue;
        users.push_back(toInfo(entry.second));
    }
}

namespace {

std::uint64_t ReadBE(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

// The address as Network::CompareIp orders it: IPv6 before IPv4, then the
// address bytes in network order (an unreadable text as all ones for IPv4,
// all zeros for IPv6).
struct IpSortKey {
    std::uint32_t family = 0;  // 0 IPv6, 1 IPv4
    std::uint64_t high = 0;    // the address bytes, big-endian
    std::uint64_t low = 0;
    bool operator<(const IpSortKey& other) const {
        if (family != other.family) return family < other.family;
        return high != other.high ? high < other.high : low < other.low;
    }
};

// Plain dotted-quad text without leading zeros, as the address parser reads
// it too; anything else takes the parser.
bool ParseCanonicalIPv4(const std::string& ip, std::uint32_t& address) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        const std::size_t start = i;
        std::uint32_t part = 0;
        while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) part = part * 10 + (ip[i++] - '0');
        if (i == start || part > 255 || (ip[start] == '0' && i - start > 1)) return false;
        value = value << 8 | part;
        ++parts;
        if (parts < 4 && (i >= ip.size() || ip[i++] != '.')) return false;
    }
    if (i != ip.size()) return false;
    address = value;
    return true;
}

IpSortKey IpKeyOf(const std::string& ip) {
    IpSortKey key;
    std::uint32_t v4 = 0;
    const bool ipv6 = ip.find(':') != std::string::npos;
    if (!ipv6 && ParseCanonicalIPv4(ip, v4)) {
        key.family = 1;
        key.high = v4;
        return key;
    }
    std::uint8_t bytes[16];
    std::memset(bytes, ipv6 ? 0x00 : 0xff, sizeof bytes);
    std::uint16_t length = sizeof bytes;
    Utilities::Network::IpToBytes(ip, bytes, length);
    if (!ipv6) {
        key.family = 1;
        key.high = ReadBE(bytes, 4);
        return key;
    }
    key.high = ReadBE(bytes, 8);
    key.low = ReadBE(bytes + 8, 8);
    return key;
}

unsigned char Fold(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

// As DualString::compareNoCase orders names: ASCII letters folded, then bytes.
int CompareNamesNoCase(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = Fold(a[i]);
        const unsigned char y = Fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

void UserLookupTable::indexAdd(UserMap::iterator position) {
    position->second.row = static_cast<std::uint32_t>(sortRows_.size());
    sortRows_.emplace_back();
    indexUpdate(position);
}

void UserLookupTable::indexUpdate(UserMap::iterator position) {
    const StoredUser& user = position->second;
    SortRow& row = sortRows_[user.row];
    const IpSortKey ip = IpKeyOf(user.Ip);
    row.ipFamily = static_cast<std::uint8_t>(ip.family);
    row.ipHigh = ip.high;
    row.ipLow = ip.low;
    for (std::size_t word = 0; word < 3; ++word) {
        std::uint64_t value = 0;
        for (std::size_t i = word * 8; i < word * 8 + 8; ++i)
            value = value << 8 | (i < user.UserName.size() ? Fold(user.UserName[i]) : 0);
        row.name[word] = value;
    }
    row.loginTime = user.LoginTime;
    row.refreshTime = user.RefreshTime;
    row.entry = &*position;
    row.isStatic = user.IdentifyMechanism == kStaticUserMechanism;
}

void UserLookupTable::indexRemove(UserMap::iterator position) {
    // The last row takes the freed place.
    const std::uint32_t freed = position->second.row;
    if (freed + 1 != sortRows_.size()) {
        sortRows_[freed] = sortRows_.back();
        sortRows_[freed].entry->second.row = freed;
    }
    sortRows_.pop_back();
}

std::size_t UserLookupTable::getSortedUsers(const UserInfoComparator& order, std::size_t offset,
                                            std::size_t count, std::deque<UserInfo>& page, bool staticOnly) {
    SyncLock lock(this);
    const UserInfoComparator::Key category = order.key();
    // Kept from call to call: a fresh array of this size costs more in page
    // faults than the selection itself.
    std::vector<PageKey>& keys = pageKeys_;
    keys.clear();
    if (!staticOnly) keys.reserve(sortRows_.size());
    for (std::uint32_t i = 0; i < sortRows_.size(); ++i) {
        const SortRow& row = sortRows_[i];
        if (staticOnly && !row.isStatic) continue;
        PageKey& key = keys.emplace_back();
        key.row = i;
        switch (category) {
            case UserInfoComparator::Key::kIp:
                key.key[0] = row.ipFamily;
                key.key[1] = row.ipHigh;
                key.key[2] = row.ipLow;
                break;
            case UserInfoComparator::Key::kLoginTime:
                key.key[0] = row.loginTime;
                key.key[1] = key.key[2] = 0;
                break;
            case UserInfoComparator::Key::kRefreshTime:
                key.key[0] = row.refreshTime;
                key.key[1] = key.key[2] = 0;
                break;
            case UserInfoComparator::Key::kUserName:
                std::copy(std::begin(row.name), std::end(row.name), key.key);
                break;
        }
    }
    const std::size_t total = keys.size();
    // The scratch array follows the table down when it shrank a lot.
    if (keys.capacity() > 2 * sortRows_.size() + 1024) keys.shrink_to_fit();
    if (offset >= total || count == 0) return total;
    count = std::min(count, total - offset);

    const bool ascending = order.ascending();
    auto less = [&](const PageKey& a, const PageKey& b) {
        for (int i = 0; i < 3; ++i) {
            if (a.key[i] != b.key[i]) return (a.key[i] < b.key[i]) == ascending;
        }
        const SortRow& x = sortRows_[a.row];
        const SortRow& y = sortRows_[b.row];
        if (category == UserInfoComparator::Key::kUserName) {
            const int names = CompareNamesNoCase(x.entry->second.UserName, y.entry->second.UserName);
            if (names != 0) return (names < 0) == ascending;
        }
        // Equal keys: by address, then by the address text, whatever the direction.
        if (x.ipFamily != y.ipFamily) return x.ipFamily < y.ipFamily;
        if (x.ipHigh != y.ipHigh) return x.ipHigh < y.ipHigh;
        if (x.ipLow != y.ipLow) return x.ipLow < y.ipLow;
        return x.entry->first < y.entry->first;
    };
    const auto first = keys.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto last = first + static_cast<std::ptrdiff_t>(count);
    if (offset == 0 && count == total) {
        std::sort(keys.begin(), keys.end(), less);
    } else {
        if (first != keys.begin()) std::nth_element(keys.begin(), first, keys.end(), less);
        std::partial_sort(first, last, keys.end(), less);
    }
    for (auto key = first; key != last; ++key) page.push_back(toInfo(sortRows_[key->row].entry->second));
    return total;
}

bool UserLookupTable::getUser(const DualString& ip, UserInfo& info) {
    SyncLock lock(this);
    return getUserImpl(ip, info);
}

bool UserLookupTable::findUser(const DualString& ip, UserInfo& info) {
    return getUser(ip, info);
}

bool UserLookupTable::getUser(const DualString& ip, UserInfo& info, UserOrigin& origin) {
    SyncLock lock(this);
    return getUserImpl(ip, info, origin);
}

bool UserLookupTable::getUserImpl(const DualString& ip, UserInfo& info) {
    UserOrigin origin;
    return getUserImpl(ip, info, origin);
}

bool UserLookupTable::getUserImpl(const DualString& ip, UserInfo& info, UserOrigin& origin) {
    const auto found = users_.find(ip.str());
    if (found == users_.end()) return false;
    info = toInfo(found->second);
    origin = found->second.origin;
    return true;
}

bool UserLookupTable::getUserByLogonId(const DualString& logonId, UserInfo& info) {
    SyncLock lock(this);
    const auto found = logonIds_.find(logonId.str());
    return found != logonIds_.end() && holdsMappedUser(found->second, info);
}

bool UserLookupTable::addOrUpdateUser(const DualString& ip, const UserInfo& info, bool notify, UserOrigin origin) {
    SyncLock lock(this);
    const auto [position, added] = users_.try_emplace(ip.str());
    // The ids of a user replaced here go with it.
    dropLogonIdsAt(position->first, &info.UserName.str());
    const std::uint32_t row = position->second.row;
    position->second = toStored(info);
    position->second.origin = origin;
    if (added) {
        indexAdd(position);
    } else {
        position->second.row = row;
        indexUpdate(position);
    }
    if (notify) {
        for (UserLookupTableWatcher* watcher : watchers_) {
            if (added) {
                watcher->onUserAdded(info);
            } else {
                watcher->onUserUpdated(info);
            }
        }
    }
    return true;
}

bool UserLookupTable::updateUser(const UserInfo& oldInfo, const UserInfo& newInfo, UserOrigin origin) {
    SyncLock lock(this);
    const auto found = users_.find(oldInfo.Ip.str());
    if (found == users_.end()) return false;
    StoredUser& stored = found->second;
    auto merge = [](auto& field, const auto& before, const auto& after) {
        if (!(before == after)) field = after;
    };
    merge(stored.Ip, oldInfo.Ip.str(), newInfo.Ip.str());
    merge(stored.UserName, oldInfo.UserName.str(), newInfo.UserName.str());
    merge(stored.SessionId, oldInfo.SessionId, newInfo.SessionId);
    merge(stored.IdentifyMechanism, oldInfo.IdentifyMechanism, newInfo.IdentifyMechanism);
    merge(stored.LoginTime, oldInfo.LoginTime, newInfo.LoginTime);
    merge(stored.RefreshTime, oldInfo.RefreshTime, newInfo.RefreshTime);
    merge(stored.SourceIp, oldInfo.SourceIp.str(), newInfo.SourceIp.str());
    stored.origin = origin;
    indexUpdate(found);
    dropLogonIdsAt(found->first, &stored.UserName);
    return true;
}

bool UserLookupTable::removeUser(const DualString& ip) {
    SyncLock lock(this);
    return removeUserImpl(ip);
}

bool UserLookupTable::removeUserImpl(const DualString& ip) {
    UserInfo removed;
    return extractUserImpl(ip, removed, true);
}

bool UserLookupTable::extractUser(const DualString& ip, UserInfo& info, bool notify) {
    SyncLock lock(this);
    return extractUserImpl(ip, info, notify);
}

bool UserLookupTable::extractUserImpl(const DualString& ip, UserInfo& info, bool notify) {
    const auto found = users_.find(ip.str());
    if (found == users_.end()) return false;
    info = toInfo(found->second);
    dropLogonIdsAt(found->first, nullptr);
    indexRemove(found);
    users_.erase(found);
    if (notify) {
        for (UserLookupTableWatcher* watcher : watchers_) watcher->onUserRemoved(info);
    }
    return true;
}

bool UserLookupTable::removeUserByLogonId(const DualString& logonId, UserInfo& info) {
    SyncLock lock(this);
    const auto found = logonIds_.find(logonId.str());
    if (found == logonIds_.end()) return false;
    const LogonIdTarget target = found->second;
    eraseLogonId(found);
    // Whoever holds the address now is not the session that ended.
    UserInfo mapped;
    return holdsMappedUser(target, mapped) && extractUserImpl(target.ip, info, true);
}

namespace {

bool StillTheRecordJudged(const UserInfo& current, const UserInfo& judged, bool sameRefreshTime) {
    return current.UserName == judged.UserName && current.SessionId == judged.SessionId &&
           current.IdentifyMechanism == judged.IdentifyMechanism &&
           (!sameRefreshTime || current.RefreshTime == judged.RefreshTime);
}

}  // namespace

bool UserLookupTable::removeUserIfUnchanged(const UserInfo& judged, bool sameRefreshTime) {
    SyncLock lock(this);
    UserInfo current;
    if (!getUserImpl(judged.Ip, current) || !StillTheRecordJudged(current, judged, sameRefreshTime))
        return false;
    return removeUserImpl(judged.Ip);
}

bool UserLookupTable::refreshUserIfUnchanged(const UserInfo& judged, std::uint32_t identifyMechanism,
                                             std::uint64_t refreshTime) {
    SyncLock lock(this);
    UserInfo current;
    UserOrigin origin = UserOrigin::kOwn;
    if (!getUserImpl(judged.Ip, current, origin) || !StillTheRecordJudged(current, judged, false)) return false;
    current.IdentifyMechanism = identifyMechanism;
    current.RefreshTime = refreshTime;
    // A refresh stores no login of this agent's own: a peer's record stays
    // the peer's, and its refresh travels nowhere.
    return addOrUpdateUser(judged.Ip, current, origin == UserOrigin::kOwn, origin);
}

bool UserLookupTable::tellRemovedUnlessHeld(const UserInfo& info) {
    SyncLock lock(this);
    if (users_.find(info.Ip.str()) != users_.end()) return false;
    for (UserLookupTableWatcher* watcher : watchers_) watcher->onUserRemoved(info);
    return true;
}

bool UserLookupTable::claimUserIfUnchanged(const UserInfo& judged) {
    SyncLock lock(this);
    const auto found = users_.find(judged.Ip.str());
    if (found == users_.end() || found->second.origin == UserOrigin::kOwn ||
        !StillTheRecordJudged(toInfo(found->second), judged, false))
        return false;
    found->second.origin = UserOrigin::kOwn;
    return true;
}

bool UserLookupTable::removeUserByLogonIdUnless(const DualString& logonId,
                                                const std::function<bool(const UserInfo&)>& keep,
                                                UserInfo& info, bool& kept) {
    SyncLock lock(this);
    kept = false;
    const auto found = logonIds_.find(logonId.str());
    if (found == logonIds_.end()) return false;
    const LogonIdTarget target = found->second;
    UserInfo mapped;
    const bool held = holdsMappedUser(target, mapped);
    if (held && keep(mapped)) {
        kept = true;
        info = mapped;
        return false;
    }
    eraseLogonId(found);
    // Whoever holds the address now is not the session that ended.
    return held && extractUserImpl(target.ip, info, true);
}

// ---------------------------------------------------------------------------
// users.xml

bool UserLookupTable::loadFromFile(const DualString& path) {
    ULOG_INFO("Begin to load %s", kUsersFileName);
    DualString file;
    if (!ResolvePath(path, kUsersFileName, file)) return false;

    std::string text;
    Utilities::FileState state;
    if (!Utilities::ReadWholeFile(file, text, state)) {
        if (Utilities::System::GetLastError() == Utilities::ErrorCode::kFileNotFound) {
            ULOG_INFO("Could not load %s, the file is either not exist or invalid", kUsersFileName);
        } else {
            ULOG_ERROR("Could not read %s(%s), errMsg(%s)", kUsersFileName, file.c_str(),
                       Utilities::System::GetLastErrorMessage().c_str());
        }
        return false;
    }
    tinyxml2::XMLDocument document;
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        ULOG_ERROR("Could not load %s(%s), it is not well-formed XML: %s line(%d) %s", kUsersFileName,
                   file.c_str(), document.ErrorName(), document.ErrorLineNum(),
                   Utilities::LogSafeText(document.ErrorStr()).c_str());
        // Kept aside only by a save that would replace it: a load leaves no
        // file behind, however often a failing start repeats it.
        std::lock_guard<std::mutex> guard(unreadable_);
        unreadableFile_ = file;
        unreadableText_ = std::move(text);
        return false;
    }
    const XMLElement* root = document.FirstChildElement();
    const char* timestamp = root != nullptr ? ChildText(root, "Timestamp") : nullptr;
    if (timestamp == nullptr) {
        ULOG_ERROR("Invalid %s", kUsersFileName);
        return false;
    }
    // Either side: a clock put back after the stop leaves the stamp ahead.
    const std::uint64_t now = Utilities::CurrentFileTime();
    const std::uint64_t stamp = ParseDecimal<std::uint64_t>(timestamp);
    if ((now >= stamp ? now - stamp : stamp - now) > kUsersFileMaxAge) {
        ULOG_INFO("%s is old, just skip it", kUsersFileName);
        return true;
    }
    const char* nextSessionId = ChildText(root, "NextSessionId");
    if (nextSessionId == nullptr) {
        ULOG_ERROR("Invalid %s", kUsersFileName);
        return false;
    }
    Utilities::SetActivityIdCounter(ParseDecimal<std::uint32_t>(nextSessionId));
    const XMLElement* users = root->FirstChildElement("Users");
    if (users == nullptr) {
        ULOG_ERROR("Invalid %s", kUsersFileName);
        return false;
    }

    SyncLock lock(this);
    for (const XMLElement* user = users->FirstChildElement("User"); user != nullptr;
         user = user->NextSiblingElement("User")) {
        if (FindAttribute(user, "Ip") == nullptr) continue;
        UserInfo info;
        ReadText(user, "Ip", info.Ip);
        ReadText(user, "UserName", info.UserName);
        ReadNumber(user, "IdentifyMechanism", info.IdentifyMechanism);
        ReadNumber(user, "SessionId", info.SessionId);
        ReadNumber(user, "RefreshTime", info.RefreshTime);
        ReadNumber(user, "LoginTime", info.LoginTime);
        ReadText(user, "SourceIp", info.SourceIp);
        // The first record of an address wins; no watcher exists yet.
        const auto [position, added] = users_.try_emplace(info.Ip.str(), toStored(info));
        if (added) indexAdd(position);
    }
    restoreLogonIds(*root);
    return true;
}

void UserLookupTable::restoreLogonIds(const XMLElement& root) {
    const XMLElement* logonIds = root.FirstChildElement(kLogonIdsElement);
    if (logonIds == nullptr) return;
    for (const XMLElement* logonId = logonIds->FirstChildElement(kLogonIdElement); logonId != nullptr;
         logonId = logonId->NextSiblingElement(kLogonIdElement)) {
        const char* id = FindAttribute(logonId, "Id");
        const char* ip = FindAttribute(logonId, "Ip");
        if (id == nullptr || ip == nullptr || logonIds_.count(std::string_view(id)) != 0) continue;
        // Only for the user restored with it; the first mapping of an id
        // wins. A file without the user's name binds it to the user there.
        const auto user = users_.find(std::string_view(ip));
        const char* userName = logonId->Attribute(kLogonIdUserAttribute);
        if (user == users_.end() || (userName != nullptr && !SameName(user->second.UserName, userName)))
            continue;
        mapLogonId(id, user->first, user->second.UserName);
    }
}

void UserLookupTable::saveLogonIds(XMLElement& root, const StaticUserFilter& keepStatic) const {
    XMLElement* logonIds = nullptr;
    for (const auto& [id, target] : logonIds_) {
        const auto user = users_.find(target.ip);
        if (user == users_.end() || !isSaved(user->second, keepStatic) ||
            !SameName(user->second.UserName, target.userName))
            continue;
        // Written only when there is one: a file without them reads as before.
        if (logonIds == nullptr) logonIds = root.InsertNewChildElement(kLogonIdsElement);
        XMLElement* logonId = logonIds->InsertNewChildElement(kLogonIdElement);
        logonId->SetAttribute("Id", id.c_str());
        logonId->SetAttribute("Ip", target.ip.c_str());
        logonId->SetAttribute(kLogonIdUserAttribute, target.userName.c_str());
    }
}

bool UserLookupTable::saveToFile(const DualString& path, const StaticUserFilter& keepStatic) {
    DualString file;
    if (!ResolvePath(path, kUsersFileName, file)) return false;
    // The unreadable file the load found is never replaced before it is kept.
    if (!keepUnreadableAside()) return false;
    std::string text;
    std::uint64_t ticket = 0;
    {
        SyncLock lock(this);
        ticket = saves_.ticket();
        text = usersDocument(keepStatic);
    }
    if (saves_.write(ticket, file, text, 0600)) return true;
    ULOG_ERROR("Could not write %s(%s), errMsg(%s)", kUsersFileName, file.c_str(),
               Utilities::System::GetLastErrorMessage().c_str());
    return false;
}

bool UserLookupTable::keepUnreadableAside() {
    std::lock_guard<std::mutex> guard(unreadable_);
    if (unreadableFile_.empty()) return true;
    DualString kept;
    if (!Utilities::KeepCopyAside(unreadableFile_, kUnreadableCopyWord, unreadableText_, 0600, kept)) {
        ULOG_ERROR("Could not keep the unreadable %s(%s) aside, so it is not replaced, errMsg(%s)",
                   kUsersFileName, unreadableFile_.c_str(), Utilities::System::GetLastErrorMessage().c_str());
        return false;
    }
    ULOG_ERROR("The unreadable %s is kept as '%s'", kUsersFileName, kept.c_str());
    unreadableFile_ = DualString();
    unreadableText_.clear();
    return true;
}

// A peer's records are its own to keep; a static user the file does not hold
// (a change not saved) is not brought back by the next start.
bool UserLookupTable::isSaved(const StoredUser& stored, const StaticUserFilter& keepStatic) {
    if (stored.origin != UserOrigin::kOwn) return false;
    return !keepStatic || stored.IdentifyMechanism != kStaticUserMechanism || keepStatic(stored.Ip, stored.UserName);
}

std::string UserLookupTable::usersDocument(const StaticUserFilter& keepStatic) {
    const std::uint64_t now = Utilities::CurrentFileTime();
    tinyxml2::XMLDocument document;
    XMLElement* root = document.NewElement("Quillmark");
    document.InsertEndChild(root);
    root->InsertNewChildElement("Timestamp")->SetText(Format("%" PRIu64, now).c_str());
    root->InsertNewChildElement("CreateTime")
        ->SetText(
            Utilities::DateTime::FromFileTime(now).format("%02d/%02d/%04d %02d:%02d:%02d.%03d").c_str());
    root->InsertNewChildElement("NextSessionId")->SetText(Format("%u", Utilities::NextActivityId()).c_str());
    XMLElement* users = root->InsertNewChildElement("Users");
    unsigned index = 0;
    for (const auto& [key, stored] : users_) {
        if (!isSaved(stored, keepStatic)) continue;
        XMLElement* user = users->InsertNewChildElement("User");
        user->SetAttribute("Index", Format("%u", index++).c_str());
        user->SetAttribute("Ip", stored.Ip.c_str());
        user->SetAttribute("UserName", stored.UserName.c_str());
        user->SetAttribute("IdentifyMechanism", Format("%u", stored.IdentifyMechanism).c_str());
        user->SetAttribute("SessionId", Format("%u", stored.SessionId).c_str());
        user->SetAttribute("RefreshTime", Format("%" PRIu64, stored.RefreshTime).c_str());
        user->SetAttribute("LoginTime", Format("%" PRIu64, stored.LoginTime).c_str());
        user->SetAttribute("SourceIp", stored.SourceIp.c_str());
    }
    saveLogonIds(*root, keepStatic);
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return std::string(printer.CStr(), printer.CStrSize() - 1);
}

// ---------------------------------------------------------------------------
// static.csv

std::string UserLookupTable::staticUsersText() {
    std::string text;
    SyncLock lock(this);
    for (const auto& [key, stored] : users_) {
        if (stored.IdentifyMechanism != kStaticUserMechanism || stored.origin != UserOrigin::kOwn) continue;
        AppendWithoutLineBreaks(text, stored.Ip);
        text += ',';
        AppendWithoutLineBreaks(text, stored.UserName);
        text += "\r\n";
    }
    return text;
}
