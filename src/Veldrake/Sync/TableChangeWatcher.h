#pragma once

#include "Veldrake/Table/UserInfo.h"
#include "Veldrake/Table/UserLookupTable.h"

// Puts every notified table change on the change list, but only while a
// remote agent (enabled or not) is configured. Runs under the table's lock:
// table, then configuration, then change list.
class UserLookupTableWatcherImpl : public UserLookupTableWatcher {
public:
    void onUserAdded(const UserInfo& info) override;
    void onUserRemoved(const UserInfo& info) override;
    void onUserUpdated(const UserInfo& info) override;
};
