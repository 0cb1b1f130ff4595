#include "Veldrake/Table/UserInfoChangingList.h"

#include <utility>

using Utilities::SyncLock;

void UserInfoChangingList::push(const UserInfoChanging& change) {
    SyncLock lock(this);
    if (!queue_.empty() && queue_.back().info.Ip == change.info.Ip) {
        queue_.back() = change;
    } else if (queue_.size() >= kMaxChanges) {
        overflowed_ = true;
    } else {
        queue_.push_back(change);
    }
}

bool UserInfoChangingList::takeOverflow() {
    SyncLock lock(this);
    return std::exchange(overflowed_, false);
}

bool UserInfoChangingList::pop(UserInfoChanging& out) {
    SyncLock lock(this);
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
}

void UserInfoChangingList::clear() {
    SyncLock lock(this);
    queue_.clear();
}

std::size_t UserInfoChangingList::size() {
    SyncLock lock(this);
    return queue_.size();
}
