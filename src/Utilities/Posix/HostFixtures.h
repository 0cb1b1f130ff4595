#pragma once

// Remote Windows hosts are played by a fixture folder, $QUILLMARK_FIXTURES.
// This reader is the only code that opens its files; every stand-in (NetAPI,
// WMI, event logs, domain look-ups) and the TCP probe ask it.
//
// Files, all JSON:
//
//   <address>.json   one remote host, named by the address text the agent
//                    holds (10.1.2.3, fe80::1, or a host name). Members, all
//                    optional:
//     "computerName": "PC7"
//     "domain":       "CORP"            LAN group: domain or workgroup name
//     "ports":        [135, 445]        TCP ports that accept a connection;
//                                       missing: none does. NetAPI calls
//                                       need 445, WMI 135.
//     "silentPorts":  [135]             TCP ports whose connect is never
//                                       answered: a probe waits its whole
//                                       time limit, then fails as timed out
//     "logons":       [{"user": "alice", "domain": "CORP",
//                       "logonServer": "DC1", "otherDomains": ""}]
//     "serverSessions": [{"client": "\\\\10.1.2.3", "user": "alice",
//                         "time": 60, "idleTime": 5}]
//     "netapi":       {"<call>": {"status": 5, "pageSize": 2,
//                                 "failAfterPages": 1, "delayMs": 2000}}
//                     per call (NetWkstaUserEnum, NetWkstaGetInfo,
//                     NetSessionEnum): "pageSize" pages the entries with
//                     ERROR_MORE_DATA; "status" is returned instead of the
//                     entries, from the page "failAfterPages" on (default 0,
//                     the first call); "delayMs" makes a slow host: each
//                     call answers that many milliseconds late (at most
//                     60,000; default 0).
//     Host facts the WMI stand-in (Veldrake/Remote/Posix/Wbem.h) builds its
//     classes from:
//     "consoleUser":  "CORP\\alice"      Win32_ComputerSystem.UserName;
//                                       missing: null (nobody at the console)
//     "domainRole":   5                 Win32_ComputerSystem.DomainRole (1)
//     "osVersion":    "10.0.14393"      Win32_OperatingSystem.Version
//     "processes":    [{"name": "explorer.exe", "processId": 42,
//                       "sessionId": 1, "user": "bob", "domain": "CORP"}]
//                     Win32_Process; GetOwner gives user and domain, both
//                     null when "user" is missing
//     "gpos":         [{"id": "{31B2F340-...}", "name": "Default Domain
//                       Policy"}]                  RSOP_GPO
//     "auditPolicy":  [{"category": "AuditLogonEvents", "gpoId": "{...}",
//                       "success": true, "failure": false}]
//                                                  RSOP_AuditPolicy
//     "registry":     [{"key": "SYSTEM\\...\\VirtualIP", "values":
//                       [{"name": "EnableVirtualIP", "dword": 1}]}]
//                     HKEY_LOCAL_MACHINE through StdRegProv; a value holds
//                     one of "dword", "qword", "string", "expandString",
//                     "multiString" or "binary"; parents of a listed key
//                     exist too
//     "eventLogs":    {"Security": [{"recordNumber": 7, "eventCode": 540,
//                       "message": "...", "timeGenerated":
//                       "20240101120000.000000-000", "sourceName":
//                       "Security", "type": "Audit Success"}]}
//                     Win32_NTLogEvent; records appended after a WMI
//                     notification query are delivered to it as events.
//                     A channel is a present key (an empty array: a channel
//                     without records); a missing key is no channel. The
//                     event-log stand-in (Veldrake/Sources/Posix/WinEvt.h) renders a
//                     record from "recordNumber", "eventCode", "timeGenerated"
//                     (its offset applied: UTC) and
//                       "data":     {"IpAddress": "10.0.0.5", ...}
//                                   Data[@Name] values, names ignoring case
//                       "userData": {"Param1": ..., "Param4": ...}
//                     A text value is a string, a number a uint32, and
//                     {"type": "uint16|int32|uint32|uint64|hex32|hex64|
//                     filetime|string", "value": 3 or "0x3e7"} any other.
//     "eventLogRange": {"Security": {"oldest": 1000, "count": 200000}}
//                     the classic Security log (Veldrake/Sources/Posix/
//                     EventLogClassic.h) also holds these numbers; those not
//                     listed in "eventLogs" are string-less filler records.
//                     Records are whole EVENTLOGRECORDs built from
//                     "recordNumber", "eventCode", "timeGenerated" (TimeWritten),
//                     "sourceName" and "insertionStrings"; reading needs port
//                     445. "corruptRecord": N writes record N with Length 0.
//                     The journal records LogonUser (user, domain),
//                     OpenEventLog (host, identity) and ReadEventLog (flags,
//                     record, result); "LogonUser" in the "eventLog" faults of
//                     _faults.json fails the logon.
//     "eventLog":     {"faults": {"EvtSubscribe": 5},
//                      "subscriptionError": 1722}
//                     status of an event-log call (EvtOpenSession,
//                     EvtSubscribe, EvtQuery, EvtOpenLog, OpenEventLog,
//                     ReadEventLog, GetOldestEventLogRecord,
//                     GetNumberOfEventLogRecords) and an error that
//                     running subscriptions deliver, ending their delivery.
//                     Sessions need port 135 and an account "wmi" lets in
//                     ("local" refuses credentials with 0x80041064); the
//                     journal records EvtOpenSession (host, user, domain),
//                     EvtSubscribe and EvtClose (host, channel); EvtSubscribe
//                     once the channel has been read, so a record appended
//                     after that line is delivered. A null session reads the
//                     host file "localhost".
//     "wmi":          {"accounts": [{"user": "CORP\\alice",
//                                    "password": "pw"}],
//                      "serviceIdentity": true,
//                      "local": false,
//                      "faults": {"ExecQuery/Win32_Process": -2147217407},
//                      "classes": {"Win32_ComputerSystem": [{"Name": 5}]}}
//                     Access: credentials and blanket identities must match
//                     an account (domain and user ignoring case, password
//                     exactly); calls without an identity run as the agent's
//                     service, let in unless "serviceIdentity" is false.
//                     "local": the agent's own machine, which refuses
//                     credentials (0x80041064). "faults": status of a call,
//                     by "<call>/<detail>" or "<call>" (number or "0x..."
//                     text, or {"status": ..., "after": N}: the first N
//                     such calls in the process go through); the detail is
//                     the class (ExecQuery, Next,
//                     ExecNotificationQuery), the property (Get, Put), the
//                     method (GetMethod, ExecMethod), the class or method of
//                     the object (SpawnInstance), the path (GetObject), the
//                     namespace (ConnectServer) or the proxy, "services",
//                     "enumerator" or "notification" (CoSetProxyBlanket).
//                     "classes": raw rows that replace a class's rows.
//     Stand-ins of other services add their own members beside these.
//   _domains.json    name table: {"hosts": [{"name": "pc7.corp.example",
//                    "ips": ["10.1.2.3"]}]}. Network::GetHostIPs looks here
//                    first (IPv4 entries only); a name it does not list
//                    resolves only as an address text, so no name look-up
//                    ever leaves the machine. A host file may also be found
//                    through a name.
//                    Domains, for name translation and domain-controller
//                    location (DirectoryServices.h):
//                      "domains": [{"name": "ALPHA", "dnsName": "alpha.test",
//                        "dn": "DC=alpha,DC=test", "controllers":
//                        ["dc1.alpha.test", "dc2.alpha.test"],
//                        "siteControllers": 1, "accounts": [{"name":
//                        "alice", "dn": "CN=Alice,DC=alpha,DC=test"}]}]
//                    "dn" defaults to the DC= form of "dnsName"; the first
//                    "siteControllers" controllers are the site's (missing:
//                    no site notice). A host's domain is its "domain"
//                    member (NetBIOS or DNS name); this machine's is
//                    "localMachine": {"domain": "ALPHA"}.
//   _faults.json     faults across hosts: {"unreachable": ["10.1.2.3"]}
//                    ("*" for every host), and "netapi" and "wmi" members
//                    shaped as in a host file that win over the host's own;
//                    only here can "wmi" "faults" name the process-wide
//                    calls CoInitializeEx, CoInitializeSecurity and
//                    CoCreateInstance.
//   _journal.jsonl   when this file exists, one JSON line is appended per
//                    remote call: {"call": ..., "host": ..., ...}; TCP
//                    probes as {"call": "TcpConnect", "port": 445,
//                    "result": "open"}; proxy blankets as {"call":
//                    "CoSetProxyBlanket", "proxy": "enumerator", "identity":
//                    null or {"user", "domain", "userLength", ...}}. Names of
//                    accounts may appear; passwords never do.
//
// Files are cached and read again when they are replaced or change (write a
// temporary file and rename it into place). Which files exist is answered
// from a listing of the folder, taken again whenever the folder's inode or
// last-write time differs, and not used while that time is under 2 s old, so
// a file created, renamed in or removed is seen by the next call. A file that is not a JSON object
// makes its host unreachable, with one error record per version of the file.
// With QUILLMARK_FIXTURES set, an address that has no host file is
// unreachable at once, with no packet sent, except a loopback address, which
// is connected for real; a missing or empty folder makes every host
// unreachable. Unset, the TCP probe connects for real and the stand-ins find
// no host.

#include <cstdint>
#include <set>
#include <string>

#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"

namespace Utilities {
namespace HostFixtures {

// True when QUILLMARK_FIXTURES is set and not empty.
bool IsEnabled();
DualString GetFolder();

// A copy of the host file of an address or of a name from the name table.
// False when fixtures are off, the host has no file, its file is malformed or
// _faults.json marks it unreachable.
bool GetHost(const DualString& address, JsonValue& host);
// A copy of one of the shared files (such as "_faults.json"); null when it is
// missing or malformed.
JsonValue GetSharedFile(const char* name);
// Adds the addresses that the name table lists for the name; false when it
// lists none.
bool LookUpName(const DualString& name, std::set<DualString>& ips);

enum class ProbeResult { kConnect, kOpen, kClosed, kUnreachable, kSilent };
// What a TCP connection to the host and port would meet. kConnect: fixtures
// are off, or the host is a loopback address without a host file, and the
// caller connects for real. kSilent: the connect is never answered.
ProbeResult ProbeTcpPort(const DualString& host, std::uint16_t port);

// Appends the record as one line to _journal.jsonl when that file exists.
void Journal(const JsonValue& record);

// An account a stand-in is asked to let in.
struct Account {
    std::string domain;
    std::string user;
    std::string password;
};
// Splits "CORP\\alice" or "CORP/alice" at its first separator; a bare name
// is both domain and user.
void SplitAccount(const std::string& name, std::string& domain, std::string& user);
// Whether the host's "wmi" access lets the account in: one of its "accounts"
// (domain and user ignoring case, password exactly); no account (null) is the
// agent's service identity, let in unless "serviceIdentity" is false. Throws
// JsonTypeMismatch on a malformed member.
bool IsAccountAllowed(JsonValue& host, const Account* account);

// A record's "timeGenerated", "yyyymmddHHMMSS.ffffff+UUU" with the offset in
// minutes, as a UTC file time; false when it does not have that form.
bool ParseRecordTime(const std::string& text, std::uint64_t& fileTime);

// Member readers that treat a missing member as empty; a member of another
// kind throws JsonTypeMismatch, which the stand-ins treat as a broken file.
DualString TextOf(JsonValue& value);
std::int32_t NumberOf(JsonValue& value, std::int32_t fallback);

}  // namespace HostFixtures
}  // namespace Utilities
