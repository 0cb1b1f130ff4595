#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "Utilities/Sync.h"
#include "Veldrake/Table/UserInfo.h"

// One user-table change waiting to be sent to the remote agents.
struct UserInfoChanging {
    static constexpr std::uint32_t kAdded = 0;
    static constexpr std::uint32_t kRemoved = 1;
    static constexpr std::uint32_t kUpdated = 2;

    std::uint32_t type = kAdded;
    UserInfo info;
};

// The changes the incremental sync job still has to push. Items are copied in
// and out under the list's lock. Lock order: user table, configuration, this
// list; nothing takes the other two while holding it.
class UserInfoChangingList : public Utilities::SyncResource {
public:
    // Past this many items a change that merges with none is dropped: the
    // remote agents then get a full sync instead (see takeOverflow).
    static constexpr std::size_t kMaxChanges = 100000;

    // When the last item is for the same Ip (exact text), it takes the new
    // type and record; otherwise the change is appended. Does not signal the
    // event: the caller does, after the call.
    void push(const UserInfoChanging& change);
    // Whether a change was dropped since the last call.
    bool takeOverflow();
    // False, out untouched, when the list is empty.
    bool pop(UserInfoChanging& out);
    void clear();
    std::size_t size();

    // Auto-reset; a signal with no waiter is kept for the next wait.
    Utilities::Event event;
    // Set once by the plug-in's stop; the incremental sync job then ends.
    std::atomic<bool> stopFlag{false};

private:
    std::deque<UserInfoChanging> queue_;
    bool overflowed_ = false;
};

extern UserInfoChangingList gUserInfoChangingList;
