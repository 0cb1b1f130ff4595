#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/UserLookupTable.h"

// A user-table record with every field set.
inline UserInfo MakeUser(const char* ip, const char* name, std::uint32_t mechanism = 4,
                         std::uint64_t login = 1700000000) {
    UserInfo info;
    info.Ip = ip;
    info.UserName = name;
    info.SessionId = 12;
    info.IdentifyMechanism = mechanism;
    info.LoginTime = login;
    info.RefreshTime = login + 100;
    info.SourceIp = "10.1.1.1";
    return info;
}

// Every field, in declaration order, as one text.
inline std::string Fields(const UserInfo& u) {
    return u.Ip.str() + "|" + u.UserName.str() + "|" + std::to_string(u.SessionId) + "|" +
           std::to_string(u.IdentifyMechanism) + "|" + std::to_string(u.LoginTime) + "|" +
           std::to_string(u.RefreshTime) + "|" + u.SourceIp.str();
}

// Empties the agent's user table, telling its watchers.
inline void ClearUserTable() {
    std::deque<UserInfo> users;
    UserLookupTable::getInstance().getAllUsers(users);
    for (const UserInfo& user : users) UserLookupTable::getInstance().removeUser(user.Ip);
}
