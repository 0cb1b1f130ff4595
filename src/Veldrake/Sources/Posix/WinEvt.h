#pragma once

// The Windows Event Log calls the agent makes of remote servers, with their
// Windows shapes: opaque handles, remote sessions, subscriptions with a
// callback, queries walked with EvtNext, and events rendered into typed
// values. Only what the subscription monitors and the TSVIP poller use is
// here. The servers are played by the host fixtures
// (Utilities/Posix/HostFixtures.h, "eventLogs" and "eventLog"): a session
// needs the host's file with port 135 open; its account is checked like a
// WMI connection. Failures set the thread's last error.
//
// Queries are the QueryList texts the agent sends, nothing wider: one Query
// and one Select of the channel, "*[System[(EventID=a or EventID=b ...) and
// ...]]" ending in "(EventRecordID&gt;N)" or
// "TimeCreated[@SystemTime&gt;='YYYY-MM-DDThh:mm:ss.000000000Z']"; any
// other text is refused with 15001.

#include <cstdint>

struct EvtObject;
using EVT_HANDLE = EvtObject*;

inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr std::uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr std::uint32_t ERROR_EVT_INVALID_QUERY = 15001;
inline constexpr std::uint32_t ERROR_EVT_CHANNEL_NOT_FOUND = 15007;
// The server is this machine, which takes no credentials.
inline constexpr std::uint32_t WBEM_E_LOCAL_CREDENTIALS_CODE = 0x80041064;
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;

enum EVT_LOGIN_CLASS : std::uint32_t { EvtRpcLogin = 1 };
inline constexpr std::uint32_t EvtRpcLoginAuthNegotiate = 1;

struct EVT_RPC_LOGIN {
    char16_t* Server;
    char16_t* User;
    char16_t* Domain;
    char16_t* Password;
    std::uint32_t Flags;
};

enum EVT_SUBSCRIBE_FLAGS : std::uint32_t {
    EvtSubscribeToFutureEvents = 1,
    EvtSubscribeStartAtOldestRecord = 2,
};
enum EVT_SUBSCRIBE_NOTIFY_ACTION : std::uint32_t {
    EvtSubscribeActionError = 0,  // the event handle carries the error code
    EvtSubscribeActionDeliver = 1,
};
using EVT_SUBSCRIBE_CALLBACK = std::uint32_t (*)(EVT_SUBSCRIBE_NOTIFY_ACTION action, void* context,
                                                 EVT_HANDLE event);

enum EVT_QUERY_FLAGS : std::uint32_t {
    EvtQueryChannelPath = 0x1,
    EvtQueryForwardDirection = 0x100,
    EvtQueryReverseDirection = 0x200,
};
enum EVT_OPEN_LOG_FLAGS : std::uint32_t { EvtOpenChannelPath = 1 };
enum EVT_RENDER_CONTEXT_FLAGS : std::uint32_t { EvtRenderContextValues = 0 };
enum EVT_RENDER_FLAGS : std::uint32_t { EvtRenderEventValues = 0 };

enum EVT_VARIANT_TYPE : std::uint32_t {
    EvtVarTypeNull = 0,
    EvtVarTypeString = 1,
    EvtVarTypeUInt16 = 6,
    EvtVarTypeInt32 = 7,
    EvtVarTypeUInt32 = 8,
    EvtVarTypeUInt64 = 10,
    EvtVarTypeFileTime = 17,
    EvtVarTypeHexInt32 = 20,
    EvtVarTypeHexInt64 = 21,
};

struct EVT_VARIANT {
    union {
        const char16_t* StringVal;
        std::uint16_t UInt16Val;
        std::int32_t Int32Val;
        std::uint32_t UInt32Val;
        std::uint64_t UInt64Val;
        std::uint64_t FileTimeVal;
    };
    std::uint32_t Count;
    std::uint32_t Type;
};

// Null when the server cannot be reached or refuses the account.
EVT_HANDLE EvtOpenSession(EVT_LOGIN_CLASS loginClass, void* login, std::uint32_t timeout, std::uint32_t flags);
// Calls the callback on a thread of its own for each matching record of the
// channel (already present with EvtSubscribeStartAtOldestRecord, else only
// those appended later) until the subscription is closed. A null session is
// this machine, played by the host file "localhost".
EVT_HANDLE EvtSubscribe(EVT_HANDLE session, void* signalEvent, const char16_t* channelPath,
                        const char16_t* query, EVT_HANDLE bookmark, void* context,
                        EVT_SUBSCRIBE_CALLBACK callback, std::uint32_t flags);
// The matching records as they are now, by record number in the direction
// asked for.
EVT_HANDLE EvtQuery(EVT_HANDLE session, const char16_t* path, const char16_t* query, std::uint32_t flags);
// False with ERROR_NO_MORE_ITEMS at the end of the result set.
bool EvtNext(EVT_HANDLE resultSet, std::uint32_t eventsSize, EVT_HANDLE* events, std::uint32_t timeout,
             std::uint32_t flags, std::uint32_t* returned);
EVT_HANDLE EvtOpenLog(EVT_HANDLE session, const char16_t* path, std::uint32_t flags);
// Value paths the stand-in knows: "Event/System/TimeCreated/@SystemTime",
// "Event/System/EventRecordID", "Event/System/EventID",
// "Event/EventData/Data[@Name="X"]" and "Event/UserData/EventXML/X"; any
// other renders as a null value.
EVT_HANDLE EvtCreateRenderContext(std::uint32_t valuePathsCount, const char16_t** valuePaths,
                                  std::uint32_t flags);
// The values, as an array of EVT_VARIANT followed by the texts they point
// to; a buffer too small gives ERROR_INSUFFICIENT_BUFFER and the size needed.
bool EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, std::uint32_t flags, std::uint32_t bufferSize,
               void* buffer, std::uint32_t* bufferUsed, std::uint32_t* propertyCount);
// Closing a subscription waits for its delivery thread: no callback runs
// after it returns.
bool EvtClose(EVT_HANDLE object);
