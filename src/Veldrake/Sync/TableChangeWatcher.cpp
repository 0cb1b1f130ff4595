/*
 * Forwards the lookup table's add, remove and update notifications onto the change list as typed
 * changes. Each change is queued only while at least one remote agent is configured, and every
 * queued change signals the list's event to wake the incremental sync.
 */
#include "Veldrake/Sync/TableChangeWatcher.h"

#include <cstddef>
#include <cstdint>

#include "Utilities/Sync.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/UserInfoChangingList.h"

namespace {

void QueueChange(std::uint32_t type, const UserInfo& info) {
    std::size_t remoteAgents = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        // Only the count is read under the configuration lock; it is released before the change
        // list is touched.
        remoteAgents = gVeldrakeConfig.RemoteAgents.size();
    }
    // With no remote agent configured, changes are dropped rather than piling up on the list.
    if (remoteAgents == 0) return;
    gUserInfoChangingList.push(UserInfoChanging{type, info});
    gUserInfoChangingList.event.signal();
}

}  // namespace

void UserLookupTableWatcherImpl::onUserAdded(const UserInfo& info) {
    QueueChange(UserInfoChanging::kAdded, info);
}

void UserLookupTableWatcherImpl::onUserRemoved(const UserInfo& info) {
    QueueChange(UserInfoChanging::kRemoved, info);
}

void UserLookupTableWatcherImpl::onUserUpdated(const UserInfo& info) {
    QueueChange(UserInfoChanging::kUpdated, info);
}
