#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/Sync.h"
#include "Veldrake/Config/SaveSequence.h"
#include "Veldrake/Table/UserInfo.h"

namespace tinyxml2 {
class XMLElement;
}

// File names beside the host's executable.
inline constexpr const char* kUsersFileName = "users.xml";
// An unreadable users.xml is kept aside as "users.xml.<this>-<stamp>".
inline constexpr const char* kUnreadableCopyWord = "bad";
inline constexpr const char* kStaticUsersFileName = "static.csv";
// The user-list export, in the agent's data folder.
inline constexpr const char* kUserListFileName = "users.csv";

// IdentifyMechanism of a static user (static.csv or the management server).
inline constexpr std::uint32_t kStaticUserMechanism = 1024;

// Where a record came from: this agent's own sources and management methods,
// or a remote agent's sync. A received record answers appliances like any
// other; it is never written into this agent's files nor sent on to peers.
enum class UserOrigin : std::uint8_t { kOwn, kReceived };

// A users.xml save keeps this agent's own static users the filter accepts.
using StaticUserFilter = std::function<bool(const std::string& ip, const std::string& userName)>;

// Told of every change a caller marks for notification, while the table is
// still locked, on the thread that made the change.
class UserLookupTableWatcher {
public:
    virtual ~UserLookupTableWatcher() = default;
    virtual void onUserAdded(const UserInfo& info) = 0;
    virtual void onUserRemoved(const UserInfo& info) = 0;
    virtual void onUserUpdated(const UserInfo& info) = 0;
};

// Order of user lists sorted for the management methods. Category (case
// ignored): "UserIp" or "ip" by address, "LoginTime", "RefreshTime", anything
// else by UserName ignoring case. Non-zero ascending puts smaller keys first.
// A strict weak ordering in both directions: equal keys compare equivalent.
class UserInfoComparator {
public:
    enum class Key { kIp, kLoginTime, kRefreshTime, kUserName };

    UserInfoComparator(int ascending, const Utilities::DualString& category);
    bool operator()(const UserInfo& a, const UserInfo& b) const;

    Key key() const { return key_; }
    bool ascending() const { return ascending_ != 0; }

private:
    int compare(const UserInfo& a, const UserInfo& b) const;

    int ascending_;
    Key key_;
};

// Who is logged on where: one record per IP text (byte-wise key order) and a
// map from logon ids to IP texts. Every operation takes the table's lock
// unless named ...Impl (for callers that hold it); records are copied in and
// out, never handed out by reference.
class UserLookupTable : public Utilities::SyncResource {
public:
    UserLookupTable();
    ~UserLookupTable() override;

    // The agent's table, built when the library loads.
    static UserLookupTable& getInstance();

    // Appended to the watchers, told in the order added; not owned.
    void addWatcher(UserLookupTableWatcher* watcher);

    // Maps the logon id to the user held at ip: the one named userName
    // (case ignored), or whoever holds the address when userName is empty.
    // An id is kept only while its user is held: false, nothing mapped, when
    // the address holds no such user; a user that leaves or is replaced at
    // its address takes its ids along.
    bool addLogonId(const Utilities::DualString& logonId, const Utilities::DualString& ip,
                    const Utilities::DualString& userName = Utilities::DualString());
    bool removeLogonId(const Utilities::DualString& logonId);

    // Append copies in key order.
    void getAllUsers(std::deque<UserInfo>& users);
    void getStaticUsers(std::deque<UserInfo>& users);
    // Appends copies of this agent's own records that one source put there:
    // those of the mechanism whose SourceIp is sourceIp.
    void getUsersFrom(std::uint32_t identifyMechanism, const Utilities::DualString& sourceIp,
                      std::deque<UserInfo>& users);
    // This agent's own records (staticOnly: its own static users), in key order.
    void getOwnUsers(std::deque<UserInfo>& users, bool staticOnly = false);
    // Appends the users at positions offset .. offset + count - 1 of the
    // table (staticOnly: of its static users) in the order's sequence, equal
    // keys by address and then address text, so pages never overlap; returns
    // how many users the sequence holds. The keys come from an index kept
    // beside the records, and only the page is sorted whole.
    std::size_t getSortedUsers(const UserInfoComparator& order, std::size_t offset, std::size_t count,
                               std::deque<UserInfo>& page, bool staticOnly = false);

    // False, info untouched, when the IP has no record.
    bool getUser(const Utilities::DualString& ip, UserInfo& info);
    bool getUser(const Utilities::DualString& ip, UserInfo& info, UserOrigin& origin);
    bool findUser(const Utilities::DualString& ip, UserInfo& info);
    // The record the logon id was mapped for, while its address holds it.
    bool getUserByLogonId(const Utilities::DualString& logonId, UserInfo& info);

    // Inserts or replaces the record filed under ip (not under info.Ip); with
    // notify the watchers hear onUserAdded or onUserUpdated with the caller's
    // record. The record is of the origin given.
    bool addOrUpdateUser(const Utilities::DualString& ip, const UserInfo& info, bool notify,
                         UserOrigin origin = UserOrigin::kOwn);
    // Copies into the record filed under oldInfo.Ip each field in which
    // newInfo differs from oldInfo; no watcher is told. The record is of the
    // origin given from then on.
    bool updateUser(const UserInfo& oldInfo, const UserInfo& newInfo, UserOrigin origin = UserOrigin::kOwn);
    // Removes the record and tells the watchers.
    bool removeUser(const Utilities::DualString& ip);
    bool extractUser(const Utilities::DualString& ip, UserInfo& info, bool notify);
    // Erases the logon id, then extracts the record of its IP with
    // notification while that is still the user the id was mapped for.
    bool removeUserByLogonId(const Utilities::DualString& logonId, UserInfo& info);

    // Conditional forms for callers that judged a copy taken earlier: they act
    // only while the record of judged.Ip still holds judged's UserName,
    // SessionId and IdentifyMechanism (and, with sameRefreshTime, its
    // RefreshTime), so a login that replaced the record meanwhile survives.
    // Watchers are told; false when nothing was changed.
    bool removeUserIfUnchanged(const UserInfo& judged, bool sameRefreshTime);
    // Keeps the record's origin; only a refresh of the agent's own record is
    // told to the watchers.
    bool refreshUserIfUnchanged(const UserInfo& judged, std::uint32_t identifyMechanism,
                                std::uint64_t refreshTime);
    // Tells the watchers of the removal of a user while the IP holds no
    // record (one that went before the table was filled); false otherwise.
    bool tellRemovedUnlessHeld(const UserInfo& info);
    // Makes a received record this agent's own as it stands (no field
    // changes, no watcher told) while it still holds judged's UserName,
    // SessionId and IdentifyMechanism; false when nothing was changed.
    bool claimUserIfUnchanged(const UserInfo& judged);
    // removeUserByLogonId in one locked step with the test that spares the
    // record: when the logon id names its user's record and keep() accepts
    // it, nothing changes and the record is copied into info with kept set.
    bool removeUserByLogonIdUnless(const Utilities::DualString& logonId,
                                   const std::function<bool(const UserInfo&)>& keep, UserInfo& info,
                                   bool& kept);

    bool getUserImpl(const Utilities::DualString& ip, UserInfo& info);
    bool getUserImpl(const Utilities::DualString& ip, UserInfo& info, UserOrigin& origin);
    bool extractUserImpl(const Utilities::DualString& ip, UserInfo& info, bool notify);
    bool removeUserImpl(const Utilities::DualString& ip);

    // users.xml; an empty path means the file beside the host's executable.
    // The file is written whole to a temporary file and renamed
    // into place, so a reader or a crash never meets a partial file. The
    // table's lock is held only while the text is made, never on the disk;
    // of concurrent saves the newest content wins.
    //
    // Restores the table, the logon ids of its users and the session counter
    // from a file stamped at most 15 minutes from now (either side: a clock
    // put back after the stop); true when it was read or skipped as old. A file that is
    // there but does not parse is an error record naming it and the parse
    // error; the load leaves no file behind, and the first save keeps the
    // unreadable text aside as "users.xml.bad-<stamp>" (0600).
    bool loadFromFile(const Utilities::DualString& path = Utilities::DualString());
    // Writes this agent's own records (of its static users those keepStatic
    // accepts, all without it), the logon ids of the users it writes and the
    // session counter, advanced by one; a symbolic link is written through.
    // False, with an error record, when the file was not written; also when
    // an unreadable file found by the load could not be kept aside, which
    // then stays as it is.
    [[nodiscard]] bool saveToFile(const Utilities::DualString& path = Utilities::DualString(),
                                  const StaticUserFilter& keepStatic = nullptr);
    // This agent's own static users as lines of static.csv, "Ip,UserName"
    // CR LF in key order, line breaks inside removed; the file itself is
    // StaticCsv's.
    std::string staticUsersText();

private:
    // Plain strings keep a record small: a table holds a million of them.
    struct StoredUser {
        std::string Ip;
        std::string UserName;
        std::string SourceIp;
        std::uint32_t SessionId = 0;
        std::uint32_t IdentifyMechanism = 0;
        std::uint64_t LoginTime = 0;
        std::uint64_t RefreshTime = 0;
        std::uint32_t row = 0;  // its place in sortRows_
        UserOrigin origin = UserOrigin::kOwn;
    };
    using UserMap = std::map<std::string, StoredUser, std::less<>>;

    // The sort keys of one record, kept in one contiguous array beside the
    // map, so a sorted page reads no record but those it returns.
    struct SortRow {
        std::uint64_t ipHigh = 0;  // the address bytes, big-endian
        std::uint64_t ipLow = 0;
        std::uint64_t name[3] = {};  // the first 24 bytes of the name, folded
        std::uint64_t loginTime = 0;
        std::uint64_t refreshTime = 0;
        UserMap::value_type* entry = nullptr;
        std::uint8_t ipFamily = 0;  // 0 IPv6, 1 IPv4
        bool isStatic = false;
    };
    // One row's key for the chosen order, with the row it came from.
    struct PageKey {
        std::uint64_t key[3];
        std::uint32_t row;
    };
    void indexAdd(UserMap::iterator position);
    void indexUpdate(UserMap::iterator position);
    void indexRemove(UserMap::iterator position);

    static StoredUser toStored(const UserInfo& info);
    // users.xml's text, the session counter advanced; the lock is held.
    std::string usersDocument(const StaticUserFilter& keepStatic);
    // Whether users.xml keeps the record: this agent's own, and of its
    // static users one keepStatic accepts.
    static bool isSaved(const StoredUser& stored, const StaticUserFilter& keepStatic);
    // Keeps the unreadable users.xml the load found aside, before the save
    // replaces it (not again when the newest copy holds the same bytes).
    // False while it is not kept.
    bool keepUnreadableAside();
    static UserInfo toInfo(const StoredUser& stored);
    // The logon ids of the users in users.xml; the lock is held (or, at
    // start, not needed).
    void restoreLogonIds(const tinyxml2::XMLElement& root);
    void saveLogonIds(tinyxml2::XMLElement& root, const StaticUserFilter& keepStatic) const;

    SaveSequence saves_;
    std::mutex unreadable_;
    Utilities::DualString unreadableFile_;
    std::string unreadableText_;
    UserMap users_;
    std::vector<SortRow> sortRows_;
    std::vector<PageKey> pageKeys_;  // getSortedUsers' scratch
    // The user a logon id was mapped for, at its address.
    struct LogonIdTarget {
        std::string ip;
        std::string userName;
    };
    using LogonIdMap = std::map<std::string, LogonIdTarget, std::less<>>;
    // The lock is held (or, at start, not needed) by the callers of these.
    void mapLogonId(const std::string& logonId, const std::string& ip, const std::string& userName);
    void eraseLogonId(LogonIdMap::iterator position);
    // Drops the ids mapped at ip for anyone but keptUser (all when null).
    void dropLogonIdsAt(const std::string& ip, const std::string* keptUser);
    // Whether the record at the id's address is still the user it was mapped for.
    bool holdsMappedUser(const LogonIdTarget& target, UserInfo& info);

    LogonIdMap logonIds_;
    // The ids mapped at each address, so that those of a user leaving go too.
    std::map<std::string, std::set<std::string>, std::less<>> logonIdsAt_;
    std::deque<UserLookupTableWatcher*> watchers_;
};
