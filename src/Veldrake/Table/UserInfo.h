#pragma once

#include <cstdint>

#include "Utilities/DualString.h"

// The table's records: a user entry, and the logon and logoff activities that
// make and end one.

// One entry of the user table, keyed by Ip.
struct UserInfo {
    Utilities::DualString Ip;
    Utilities::DualString UserName;
    std::uint32_t SessionId = 0;
    std::uint32_t IdentifyMechanism = 0;
    std::uint64_t LoginTime = 0;
    std::uint64_t RefreshTime = 0;
    Utilities::DualString SourceIp;
};

struct UserLoginActivity {
    Utilities::DualString Activity;
    std::uint64_t RecordNumber = 0;
    Utilities::DualString Ip;
    Utilities::DualString UserName;
    std::uint32_t SessionId = 0;
    std::uint64_t LoginTime = 0;
    std::uint32_t IdentifyMechanism = 0;
    Utilities::DualString SourceIp;
};

struct UserLogoutActivity {
    Utilities::DualString Activity;
    std::uint64_t RecordNumber = 0;
    Utilities::DualString Ip;
    Utilities::DualString UserName;
    std::uint32_t SessionId = 0;
    std::uint64_t LogoutTime = 0;
};
