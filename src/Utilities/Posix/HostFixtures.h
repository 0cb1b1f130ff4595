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
//     "logons":       [{"user": "alice", "domain": "CORP",
//                       "logonServer": "DC1", "otherDomains": ""}]
//     "serverSessions": [{"client": "\\\\10.1.2.3", "user": "alice",
//                         "time": 60, "idleTime": 5}]
//     "netapi":       {"<call>": {"status": 5, "pageSize": 2,
//                                 "failAfterPages": 1}}
//                     per call (NetWkstaUserEnum, NetWkstaGetInfo,
//                     NetSessionEnum): "pageSize" pages the entries with
//                     ERROR_MORE_DATA; "status" is returned instead of the
//                     entries, from the page "failAfterPages" on (default 0,
//                     the first call).
//     Stand-ins of other services add their own members beside these.
//   _domains.json    name table: {"hosts": [{"name": "pc7.corp.example",
//                    "ips": ["10.1.2.3"]}]}. Network::GetHostIPs looks here
//                    first; a host file may also be found through a name.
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
//                    ("*" for every host) and a "netapi" member shaped as in
//                    a host file that wins over the host's own.
//   _journal.jsonl   when this file exists, one JSON line is appended per
//                    remote call: {"call": ..., "host": ..., ...}; TCP
//                    probes as {"call": "TcpConnect", "port": 445,
//                    "result": "open"}. Names of accounts may appear;
//                    passwords never do.
//
// Files are cached and read again when they are replaced or change (write a
// temporary file and rename it into place). A file that is not a JSON object
// makes its host unreachable, with one error record per version of the file.
// With QUILLMARK_FIXTURES set, an address that has no host file is
// unreachable at once, with no packet sent, except a loopback address, which
// is connected for real; a missing or empty folder makes every host
// unreachable. Unset, the TCP probe connects for real and the stand-ins find
// no host.

#include <cstdint>
#include <set>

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

enum class ProbeResult { kConnect, kOpen, kClosed, kUnreachable };
// What a TCP connection to the host and port would meet. kConnect: fixtures
// are off, or the host is a loopback address without a host file, and the
// caller connects for real.
ProbeResult ProbeTcpPort(const DualString& host, std::uint16_t port);

// Appends the record as one line to _journal.jsonl when that file exists.
void Journal(const JsonValue& record);

// Member readers that treat a missing member as empty; a member of another
// kind throws JsonTypeMismatch, which the stand-ins treat as a broken file.
DualString TextOf(JsonValue& value);
std::int32_t NumberOf(JsonValue& value, std::int32_t fallback);

}  // namespace HostFixtures
}  // namespace Utilities
