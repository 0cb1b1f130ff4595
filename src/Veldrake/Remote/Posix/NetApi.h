#pragma once

// The network management calls the agent makes of remote Windows hosts, with
// their Windows shapes: UTF-16 names, one buffer per answer freed with
// NetApiBufferFree, ERROR_MORE_DATA and a resume handle for long lists. The
// answers come from the host fixtures (Utilities/Posix/HostFixtures.h); a
// host without a fixture is unreachable (ERROR_BAD_NETPATH).

#include <cstdint>

using NET_API_STATUS = std::uint32_t;

inline constexpr NET_API_STATUS NERR_Success = 0;
inline constexpr NET_API_STATUS ERROR_ACCESS_DENIED = 5;
inline constexpr NET_API_STATUS ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr NET_API_STATUS ERROR_BAD_NETPATH = 53;
inline constexpr NET_API_STATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr NET_API_STATUS ERROR_INVALID_LEVEL = 124;
inline constexpr NET_API_STATUS ERROR_MORE_DATA = 234;
inline constexpr std::uint32_t MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;

struct WKSTA_USER_INFO_1 {
    char16_t* wkui1_username;
    char16_t* wkui1_logon_domain;
    char16_t* wkui1_oth_domains;
    char16_t* wkui1_logon_server;
};

struct WKSTA_INFO_102 {
    std::uint32_t wki102_platform_id;
    char16_t* wki102_computername;
    char16_t* wki102_langroup;
    std::uint32_t wki102_ver_major;
    std::uint32_t wki102_ver_minor;
    char16_t* wki102_lanroot;
    std::uint32_t wki102_logged_on_users;
};

struct SESSION_INFO_10 {
    char16_t* sesi10_cname;
    char16_t* sesi10_username;
    std::uint32_t sesi10_time;
    std::uint32_t sesi10_idle_time;
};

// Level 1 only. The resume handle starts at 0 and is handed back unchanged
// while the call returns ERROR_MORE_DATA.
NET_API_STATUS NetWkstaUserEnum(const char16_t* serverName, std::uint32_t level, std::uint8_t** buffer,
                                std::uint32_t preferredMaximumLength, std::uint32_t* entriesRead,
                                std::uint32_t* totalEntries, std::uint32_t* resumeHandle);
// Level 102 only.
NET_API_STATUS NetWkstaGetInfo(const char16_t* serverName, std::uint32_t level, std::uint8_t** buffer);
// Level 10 only; the client and user filters select sessions by exact name.
NET_API_STATUS NetSessionEnum(const char16_t* serverName, const char16_t* clientName,
                              const char16_t* userName, std::uint32_t level, std::uint8_t** buffer,
                              std::uint32_t preferredMaximumLength, std::uint32_t* entriesRead,
                              std::uint32_t* totalEntries, std::uint32_t* resumeHandle);
NET_API_STATUS NetApiBufferFree(void* buffer);
