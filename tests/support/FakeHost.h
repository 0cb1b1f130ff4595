#pragma once

// Builders for the host-fixture folder (format in
// src/Utilities/Posix/HostFixtures.h). A FixtureFolder is a temporary folder
// that QUILLMARK_FIXTURES points at for its lifetime; a FakeHost describes one
// remote host and is written into it as a whole file, by rename.

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "../Utilities/TempFolder.h"
#include "Utilities/JsonValue.h"

// One domain of _domains.json, for the directory-services stand-in.
struct FakeDomain {
    std::string name;     // NetBIOS name
    std::string dnsName;  // also the host the domain's LDAP server is reached by
    std::string dn;       // empty: made from dnsName
    std::vector<std::string> controllers;
    int siteControllers = -1;                                   // negative: no site notice
    std::vector<std::pair<std::string, std::string>> accounts;  // account name, its DN
};

class FixtureFolder {
public:
    FixtureFolder();
    FixtureFolder(const FixtureFolder&) = delete;
    FixtureFolder& operator=(const FixtureFolder&) = delete;

    const std::string& path() const { return folder_.path(); }
    // Replaces the file by a temporary file renamed into place.
    void writeFile(const std::string& name, const std::string& text) const;
    // Name table entry of _domains.json (the file is rewritten each time).
    void addName(const std::string& name, std::initializer_list<std::string> ips);
    // A domain entry and the local machine's domain, in _domains.json.
    void addDomain(const FakeDomain& domain);
    void setLocalDomain(const std::string& domain);
    // Creates _journal.jsonl so that remote calls are recorded.
    void enableJournal() const;
    // The journal's records whose "call" member is the given call.
    std::vector<Utilities::JsonValue> journal(const std::string& call) const;
    // Status of a WMI call across hosts in _faults.json (rewritten each
    // time); clearWmiFaults removes them all.
    void wmiFault(const std::string& call, std::int32_t status);
    // The same, from the call after the first `after` such calls on.
    void wmiFaultAfter(const std::string& call, std::int32_t status, int after);
    void clearWmiFaults();

private:
    void writeDomains();
    void writeFaults();

    TempFolder folder_;
    ScopedEnv env_;
    Utilities::JsonValue domains_;
    Utilities::JsonValue faults_;
};

class FakeHost {
public:
    // Open ports 135 and 445, like a Windows workstation.
    explicit FakeHost(std::string address);

    FakeHost& computerName(const std::string& name);
    FakeHost& domain(const std::string& langroup);
    FakeHost& ports(std::initializer_list<int> open);
    // Ports whose connect is never answered: a probe waits its whole limit.
    FakeHost& silentPorts(std::initializer_list<int> silent);
    FakeHost& logon(const std::string& user, const std::string& domain, const std::string& logonServer);
    FakeHost& session(const std::string& client, const std::string& user);
    // Status and paging of one NetAPI call ("NetWkstaUserEnum", ...); a
    // negative status leaves the status out.
    FakeHost& netapi(const std::string& call, int status, int pageSize = 0, int failAfterPages = 0);
    // A slow host: the call answers that many milliseconds late.
    FakeHost& netapiDelay(const std::string& call, int milliseconds);

    // WMI facts and access (see the "wmi" member of the fixture format).
    FakeHost& consoleUser(const std::string& user);
    FakeHost& domainRole(int role);
    FakeHost& osVersion(const std::string& version);
    // An empty user leaves the owner unknown.
    FakeHost& process(const std::string& name, int processId, int sessionId, const std::string& user = "",
                      const std::string& domain = "");
    FakeHost& gpo(const std::string& id, const std::string& name);
    FakeHost& auditPolicy(const std::string& category, const std::string& gpoId, bool success, bool failure);
    FakeHost& registryKey(const std::string& key);
    FakeHost& registryDword(const std::string& key, const std::string& name, int value);
    FakeHost& eventRecord(const std::string& log, int recordNumber, int eventCode, const std::string& message,
                          const std::string& sourceName = "Security",
                          const std::string& type = "Audit Success");
    // Event records of "eventLogs" as every reader sees them: insertion
    // strings, named event data or user data, and the Message text agree.
    // A time of 0 stamps the record with the current UTC time, as a record
    // appended while a reader runs. An empty channel exists without records.
    FakeHost& channel(const std::string& log);
    // Any event of a log: data and userData as JSON object texts (values as
    // the fixture format takes them), "" for none.
    FakeHost& renderedEvent(const std::string& log, int recordNumber, int eventId, const std::string& data,
                            const std::string& userData = "", std::time_t when = 0);
    FakeHost& logon4624(int recordNumber, const std::string& user, const std::string& domain,
                        const std::string& ip, std::uint64_t logonId = 0x3e7, int logonType = 3,
                        std::time_t when = 0);
    FakeHost& ticket4768(int recordNumber, const std::string& user, const std::string& domain,
                         const std::string& ip, std::uint32_t status = 0, std::time_t when = 0);
    // A ticket grant of an older server (5.x), as its classic log and its WMI
    // notifications give it.
    FakeHost& ticket672(int recordNumber, const std::string& user, const std::string& domain,
                        const std::string& ip, std::time_t when = 0);
    // The domain's password properties read by a logon session: the logoff
    // of that logon id.
    FakeHost& domainAccess4661(int recordNumber, const std::string& user, const std::string& domain,
                               std::uint64_t logonId, std::time_t when = 0);
    // TSVIP 103 (address given) or 104 (address released).
    FakeHost& tsvip(int recordNumber, int eventId, const std::string& ip, const std::string& user,
                    const std::string& domain, int sessionId, std::time_t when = 0);
    // TSVIP 105: no address for the session.
    FakeHost& tsvipFailure(int recordNumber, int sessionId, std::uint32_t status, std::time_t when = 0);
    // Status of an event-log call ("EvtSubscribe", ...) and the error a
    // running subscription delivers.
    // Classic Security log: numbers oldest .. oldest + count - 1 not listed
    // are string-less filler records; record number N is written corrupt.
    FakeHost& eventLogRange(int oldest, int count);
    FakeHost& corruptRecord(int recordNumber);
    FakeHost& eventLogFault(const std::string& call, std::uint32_t status);
    FakeHost& subscriptionError(std::uint32_t status);
    FakeHost& wmiAccount(const std::string& user, const std::string& password);
    FakeHost& serviceIdentity(bool allowed);
    FakeHost& localMachine();
    FakeHost& wmiFault(const std::string& call, std::int32_t status);
    // Raw rows of a class, as JSON text ("[{...}]").
    FakeHost& wmiClass(const std::string& name, const std::string& rows);

    std::string json() const;
    void writeTo(const FixtureFolder& folder) const;

private:
    Utilities::JsonValue& appendRecord(const std::string& log, int recordNumber, int eventId, std::time_t when);

    std::string address_;
    Utilities::JsonValue document_;
};
