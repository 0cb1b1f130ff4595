/*
 * Builds JSON fixture files in a temporary folder whose path is exported in QUILLMARK_FIXTURES.
 * FixtureFolder keeps a domains document and a faults document and rewrites the whole file after
 * each change. Each file is written to a dot-prefixed temporary file and renamed over the target,
 * so a reader sees either the old text or the new text. FakeHost builds one host's document
 * through chainable setters, and writeTo stores it as "<address>.json" through the same writeFile.
 * enableJournal starts an empty _journal.jsonl, and journal reads it back line by line. The event
 * helpers give each record the same values as typed data, as positional insertion strings and
 * inside the message text.
 */
#include "FakeHost.h"

#include <cstdio>
#include <fstream>
#include <sstream>

// env_ sets the variable for the folder's lifetime, pointing it at folder_, which is constructed
// first.
FixtureFolder::FixtureFolder() : env_("QUILLMARK_FIXTURES", folder_.path()) {}

void FixtureFolder::writeFile(const std::string& name, const std::string& text) const {
    // The temporary name is in the same folder as the target, so the rename replaces the target in
    // one step on the same filesystem.
    const std::string temporary = folder_ / ("." + name + ".tmp");
    WriteFileBytes(temporary, text);
    std::rename(temporary.c_str(), (folder_ / name).c_str());
}

// Appends a host entry at index hosts.size(). The ips member is forced to an array so that an
// empty list is written as [] rather than left unset.
void FixtureFolder::addName(const std::string& name, std::initializer_list<std::string> ips) {
    Utilities::JsonValue& hosts = domains_["hosts"];
    Utilities::JsonValue& entry = hosts[hosts.size()];
    entry["name"] = name;
    Utilities::JsonValue& list = entry["ips"];
    list.makeArray();
    for (const std::string& ip : ips) list[list.size()] = ip;
    writeDomains();
}

// dn is omitted when it is empty, and siteControllers is omitted when it is negative. Controllers
// and accounts are always written as arrays, even when they are empty.
void FixtureFolder::addDomain(const FakeDomain& domain) {
    Utilities::JsonValue& domains = domains_["domains"];
    Utilities::JsonValue& entry = domains[domains.size()];
    entry["name"] = domain.name;
    entry["dnsName"] = domain.dnsName;
    if (!domain.dn.empty()) entry["dn"] = domain.dn;
    Utilities::JsonValue& controllers = entry["controllers"];
    controllers.makeArray();
    for (const std::string& controller : domain.controllers) controllers[controllers.size()] = controller;
    if (domain.siteControllers >= 0) entry["siteControllers"] = domain.siteControllers;
    Utilities::JsonValue& accounts = entry["accounts"];
    accounts.makeArray();
    for (const auto& [name, dn] : domain.accounts) {
        Utilities::JsonValue& account = accounts[accounts.size()];
        account["name"] = name;
        account["dn"] = dn;
    }
    writeDomains();
}

void FixtureFolder::setLocalDomain(const std::string& domain) {
    domains_["localMachine"]["domain"] = domain;
    writeDomains();
}

void FixtureFolder::writeDomains() {
    std::string text;
    domains_.toString(text);
    writeFile("_domains.json", text);
}

// Writes a bare status under the call's name. A later wmiFault or wmiFaultAfter for the same call
// replaces the value.
void FixtureFolder::wmiFault(const std::string& call, std::int32_t status) {
    faults_["wmi"]["faults"][call.c_str()] = status;
    writeFaults();
}

// Writes an object with both status and after, in the same slot a plain wmiFault uses.
void FixtureFolder::wmiFaultAfter(const std::string& call, std::int32_t status, int after) {
    Utilities::JsonValue& fault = faults_["wmi"]["faults"][call.c_str()];
    fault["status"] = status;
    fault["after"] = after;
    writeFaults();
}

void FixtureFolder::clearWmiFaults() {
    // Clears the whole wmi member, not only its faults, then rewrites the file.
    faults_["wmi"].clear();
    writeFaults();
}

void FixtureFolder::writeFaults() {
    std::string text;
    faults_.toString(text);
    writeFile("_faults.json", text);
}

void FixtureFolder::enableJournal() const {
    // Creating or truncating the file to empty is what turns the journal on, and it also drops
    // earlier records.
    WriteFileBytes(folder_ / "_journal.jsonl", "");
}

std::vector<Utilities::JsonValue> FixtureFolder::journal(const std::string& call) const {
    std::vector<Utilities::JsonValue> records;
    // The whole file is read again on each call. Lines that fail to parse, or whose call differs,
    // are skipped.
    std::istringstream lines(ReadFileBytes(folder_ / "_journal.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        Utilities::JsonValue record;
        if (record.fromString(line) && std::string(record["call"].asCString()) == call) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

// Each host starts with an empty document and the two default open ports; ports() replaces that
// list.
FakeHost::FakeHost(std::string address) : address_(std::move(address)) {
    document_.clear();
    ports({135, 445});
}

FakeHost& FakeHost::computerName(const std::string& name) {
    document_["computerName"] = name;
    return *this;
}

FakeHost& FakeHost::domain(const std::string& langroup) {
    document_["domain"] = langroup;
    return *this;
}

namespace {

// The member is cleared first so a call replaces any earlier list instead of appending to it.
// makeArray makes an empty initializer list produce [].
void SetPorts(Utilities::JsonValue& list, std::initializer_list<int> ports) {
    list.clear();
    list.makeArray();
    for (const int port : ports) list[list.size()] = port;
}

}  // namespace

FakeHost& FakeHost::ports(std::initializer_list<int> open) {
    SetPorts(document_["ports"], open);
    return *this;
}

FakeHost& FakeHost::silentPorts(std::initializer_list<int> silent) {
    SetPorts(document_["silentPorts"], silent);
    return *this;
}

FakeHost& FakeHost::logon(const std::string& user, const std::string& domain,
                          const std::string& logonServer) {
    Utilities::JsonValue& logons = document_["logons"];
    Utilities::JsonValue& entry = logons[logons.size()];
    entry["user"] = user;
    entry["domain"] = domain;
    entry["logonServer"] = logonServer;
    return *this;
}

FakeHost& FakeHost::session(const std::string& client, const std::string& user) {
    Utilities::JsonValue& sessions = document_["serverSessions"];
    Utilities::JsonValue& entry = sessions[sessions.size()];
    entry["client"] = client;
    entry["user"] = user;
    return *this;
}

// Negative status and non-positive pageSize or failAfterPages leave that member unset. Repeated
// calls for the same call name merge into one entry.
FakeHost& FakeHost::netapi(const std::string& call, int status, int pageSize, int failAfterPages) {
    Utilities::JsonValue& entry = document_["netapi"][call.c_str()];
    if (status >= 0) entry["status"] = status;
    if (pageSize > 0) entry["pageSize"] = pageSize;
    if (failAfterPages > 0) entry["failAfterPages"] = failAfterPages;
    return *this;
}

FakeHost& FakeHost::netapiDelay(const std::string& call, int milliseconds) {
    document_["netapi"][call.c_str()]["delayMs"] = milliseconds;
    return *this;
}

FakeHost& FakeHost::consoleUser(const std::string& user) {
    document_["consoleUser"] = user;
    return *this;
}

FakeHost& FakeHost::domainRole(int role) {
    document_["domainRole"] = role;
    return *this;
}

FakeHost& FakeHost::osVersion(const std::string& version) {
    document_["osVersion"] = version;
    return *this;
}

// user and domain are written only when user is non-empty, so a process can have no owner.
FakeHost& FakeHost::process(const std::string& name, int processId, int sessionId, const std::string& user,
                            const std::string& domain) {
    Utilities::JsonValue& processes = document_["processes"];
    Utilities::JsonValue& entry = processes[processes.size()];
    entry["name"] = name;
    entry["processId"] = processId;
    entry["sessionId"] = sessionId;
    if (!user.empty()) {
        entry["user"] = user;
        entry["domain"] = domain;
    }
    return *this;
}

FakeHost& FakeHost::gpo(const std::string& id, const std::string& name) {
    Utilities::JsonValue& gpos = document_["gpos"];
    Utilities::JsonValue& entry = gpos[gpos.size()];
    entry["id"] = id;
    entry["name"] = name;
    return *this;
}

FakeHost& FakeHost::auditPolicy(const std::string& category, const std::string& gpoId, bool success,
                                bool failure) {
    Utilities::JsonValue& policies = document_["auditPolicy"];
    Utilities::JsonValue& entry = policies[policies.size()];
    entry["category"] = category;
    entry["gpoId"] = gpoId;
    entry["success"] = success;
    entry["failure"] = failure;
    return *this;
}

FakeHost& FakeHost::registryKey(const std::string& key) {
    Utilities::JsonValue& registry = document_["registry"];
    Utilities::JsonValue& entry = registry[registry.size()];
    entry["key"] = key;
    entry["values"].makeArray();
    return *this;
}

// registryKey always appends a new key entry, so the value goes into that last entry. Two dwords
// under one key name therefore produce two key entries.
FakeHost& FakeHost::registryDword(const std::string& key, const std::string& name, int value) {
    registryKey(key);
    Utilities::JsonValue& registry = document_["registry"];
    Utilities::JsonValue& values = registry[registry.size() - 1]["values"];
    Utilities::JsonValue& entry = values[values.size()];
    entry["name"] = name;
    entry["dword"] = value;
    return *this;
}

FakeHost& FakeHost::eventRecord(const std::string& log, int recordNumber, int eventCode,
                                const std::string& message, const std::string& sourceName,
                                const std::string& type) {
    Utilities::JsonValue& records = document_["eventLogs"][log.c_str()];
    Utilities::JsonValue& entry = records[records.size()];
    entry["recordNumber"] = recordNumber;
    entry["eventCode"] = eventCode;
    entry["message"] = message;
    // Every record added by eventRecord carries this fixed time; appendRecord uses WmiTime
    // instead.
    entry["timeGenerated"] = "20240101120000.000000-000";
    entry["sourceName"] = sourceName;
    entry["type"] = type;
    return *this;
}

namespace {

// A WMI date-time of a UTC time: "yyyymmddHHMMSS.000000+000".
std::string WmiTime(std::time_t when) {
    // 0 means the current time. For example, when = 86400 gives "19700102000000.000000+000".
    if (when == 0) when = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000+000", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string Hex(std::uint64_t value) {
    char text[32];
    // Lower-case digits with no padding; for example, 255 gives "0xff".
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Produces {"type": type, "value": Hex(value)}, the form used for the numeric data members.
Utilities::JsonValue Typed(const char* type, std::uint64_t value) {
    Utilities::JsonValue typed;
    typed["type"] = type;
    typed["value"] = Hex(value);
    return typed;
}

void SetStrings(Utilities::JsonValue& record, std::size_t count,
                std::initializer_list<std::pair<std::size_t, std::string>> set) {
    Utilities::JsonValue& strings = record["insertionStrings"];
    // Every slot up to count is filled with "-" first, so the listed positions are the only real
    // values. For example, count 10 with {{9, ip}} leaves slots 0 to 8 as "-".
    for (std::size_t i = 0; i < count; ++i) strings[i] = "-";
    for (const auto& [at, text] : set) strings[at] = text;
}

}  // namespace

// Shared start of each generated record. The Security log gets its auditing source name, and any
// other log uses its own name as the source. The type is always "Audit Success". The returned
// reference lets the caller add data, strings and message before anything else is appended to that
// log.
Utilities::JsonValue& FakeHost::appendRecord(const std::string& log, int recordNumber, int eventId,
                                             std::time_t when) {
    Utilities::JsonValue& records = document_["eventLogs"][log.c_str()];
    Utilities::JsonValue& entry = records[records.size()];
    entry["recordNumber"] = recordNumber;
    entry["eventCode"] = eventId;
    entry["timeGenerated"] = WmiTime(when);
    entry["sourceName"] = log == "Security" ? "Microsoft-Windows-Security-Auditing" : log;
    entry["type"] = "Audit Success";
    return entry;
}

FakeHost& FakeHost::channel(const std::string& log) {
    document_["eventLogs"][log.c_str()].makeArray();
    return *this;
}

FakeHost& FakeHost::renderedEvent(const std::string& log, int recordNumber, int eventId, const std::string& data,
                                  const std::string& userData, std::time_t when) {
    Utilities::JsonValue& entry = appendRecord(log, recordNumber, eventId, when);
    // data and userData are taken as JSON text and parsed into the record only when non-empty.
    if (!data.empty()) entry["data"].fromString(data);
    if (!userData.empty()) entry["userData"].fromString(userData);
    return *this;
}

// The same values appear three times: as typed data, as insertion strings 5, 6, 7, 8 and 18 of 21,
// and in the message. Readers that use any one of these forms see the same logon.
FakeHost& FakeHost::logon4624(int recordNumber, const std::string& user, const std::string& domain,
                              const std::string& ip, std::uint64_t logonId, int logonType, std::time_t when) {
    Utilities::JsonValue& entry = appendRecord("Security", recordNumber, 4624, when);
    Utilities::JsonValue& data = entry["data"];
    data["TargetUserName"] = user;
    data["TargetDomainName"] = domain;
    data["TargetLogonID"] = Typed("hex64", logonId);
    data["LogonType"] = Typed("uint32", static_cast<std::uint64_t>(logonType));
    data["IpAddress"] = ip;
    SetStrings(entry, 21, {{5, user}, {6, domain}, {7, Hex(logonId)}, {8, std::to_string(logonType)}, {18, ip}});
    entry["message"] = "An account was successfully logged on.\r\n\r\nAccount Name:\t" + user +
                       "\r\n\r\nAccount Domain:\t" + domain + "\r\n\r\nLogon ID:\t" + Hex(logonId) +
                       "\r\n\r\nLogon Type:\t" + std::to_string(logonType) +
                       "\r\n\r\nSource Network Address:\t" + ip;
    return *this;
}

FakeHost& FakeHost::ticket4768(int recordNumber, const std::string& user, const std::string& domain,
                               const std::string& ip, std::uint32_t status, std::time_t when) {
    Utilities::JsonValue& entry = appendRecord("Security", recordNumber, 4768, when);
    Utilities::JsonValue& data = entry["data"];
    data["TargetUserName"] = user;
    data["TargetDomainName"] = domain;
    data["Status"] = Typed("hex32", status);
    data["IpAddress"] = ip;
    SetStrings(entry, 10, {{0, user}, {1, domain}, {6, Hex(status)}, {9, ip}});
    entry["message"] = "A Kerberos authentication ticket (TGT) was requested.\r\n\r\nAccount Name:\t" + user +
                       "\r\n\r\nSupplied Realm Name:\t" + domain + "\r\n\r\nResult Code:\t" + Hex(status) +
                       "\r\n\r\nClient Address:\t" + ip;
    return *this;
}

FakeHost& FakeHost::ticket672(int recordNumber, const std::string& user, const std::string& domain,
                              const std::string& ip, std::time_t when) {
    Utilities::JsonValue& entry = appendRecord("Security", recordNumber, 672, when);
    // This overrides the source name appendRecord set. The record has only insertion strings and a
    // message, with no data member.
    entry["sourceName"] = "Security";
    SetStrings(entry, 10, {{0, user}, {1, domain}, {9, ip}});
    entry["message"] = "Authentication Ticket Request:\r\n\r\nUser Name:\t" + user + "\r\n\r\nUser ID:\t" + domain +
                       "\\" + user + "\r\n\r\nClient Address:\t" + ip;
    return *this;
}

FakeHost& FakeHost::domainAccess4661(int recordNumber, const std::string& user, const std::string& domain,
                                     std::uint64_t logonId, std::time_t when) {
    const std::string object = "CN=Builtin,DC=corp";
    const std::string properties = "{bf967977-0de6-11d0-a285-00aa003049e2}";
    Utilities::JsonValue& entry = appendRecord("Security", recordNumber, 4661, when);
    Utilities::JsonValue& data = entry["data"];
    data["SubjectUserName"] = user;
    data["SubjectDomainName"] = domain;
    data["SubjectLogonID"] = Typed("hex64", logonId);
    data["ObjectType"] = "SAM_DOMAIN";
    data["ObjectName"] = object;
    data["Properties"] = properties;
    // Properties is string 12 before Windows 10, 13 from it on.
    SetStrings(entry, 14,
               {{1, user}, {2, domain}, {3, Hex(logonId)}, {5, "SAM_DOMAIN"}, {6, object}, {12, properties},
                {13, properties}});
    entry["message"] = "A handle to an object was requested.\r\n\r\nAccount Name:\t" + user +
                       "\r\n\r\nAccount Domain:\t" + domain + "\r\n\r\nLogon ID:\t" + Hex(logonId) +
                       "\r\n\r\nObject Type:\tSAM_DOMAIN\r\n\r\nObject Name:\t" + object +
                       "\r\n\r\nProperties:\t" + properties;
    return *this;
}

FakeHost& FakeHost::tsvip(int recordNumber, int eventId, const std::string& ip, const std::string& user,
                          const std::string& domain, int sessionId, std::time_t when) {
    Utilities::JsonValue& entry =
        appendRecord("Microsoft-Windows-TerminalServices-TSAppSrv-TSVIP/Admin", recordNumber, eventId, when);
    Utilities::JsonValue& userData = entry["userData"];
    userData["Param1"] = ip;
    userData["Param2"] = Typed("int32", static_cast<std::uint64_t>(sessionId));
    userData["Param3"] = domain;
    userData["Param4"] = user;
    SetStrings(entry, 4, {{0, ip}, {1, std::to_string(sessionId)}, {2, domain}, {3, user}});
    entry["message"] = std::string(eventId == 103 ? "IP address " + ip + " was given to" : "IP address " + ip +
                                   " was released from") + " session " + std::to_string(sessionId) +
                       " of user " + domain + "\\" + user + ".";
    return *this;
}

// Always event 105 in the same log, with the session and status as Param1 and Param2 and no IP.
FakeHost& FakeHost::tsvipFailure(int recordNumber, int sessionId, std::uint32_t status, std::time_t when) {
    Utilities::JsonValue& entry =
        appendRecord("Microsoft-Windows-TerminalServices-TSAppSrv-TSVIP/Admin", recordNumber, 105, when);
    Utilities::JsonValue& userData = entry["userData"];
    userData["Param1"] = Typed("int32", static_cast<std::uint64_t>(sessionId));
    userData["Param2"] = Typed("hex32", status);
    SetStrings(entry, 2, {{0, std::to_string(sessionId)}, {1, Hex(status)}});
    entry["message"] = "No IP address could be given to session " + std::to_string(sessionId) + ", error " +
                       Hex(status) + ".";
    return *this;
}

FakeHost& FakeHost::eventLogRange(int oldest, int count) {
    // Only the Security log's range can be set here.
    Utilities::JsonValue& range = document_["eventLogRange"]["Security"];
    range["oldest"] = oldest;
    range["count"] = count;
    return *this;
}

FakeHost& FakeHost::corruptRecord(int recordNumber) {
    document_["corruptRecord"] = recordNumber;
    return *this;
}

FakeHost& FakeHost::eventLogFault(const std::string& call, std::uint32_t status) {
    document_["eventLog"]["faults"][call.c_str()] = status;
    return *this;
}

FakeHost& FakeHost::subscriptionError(std::uint32_t status) {
    document_["eventLog"]["subscriptionError"] = status;
    return *this;
}

FakeHost& FakeHost::wmiAccount(const std::string& user, const std::string& password) {
    Utilities::JsonValue& accounts = document_["wmi"]["accounts"];
    Utilities::JsonValue& entry = accounts[accounts.size()];
    entry["user"] = user;
    entry["password"] = password;
    return *this;
}

FakeHost& FakeHost::serviceIdentity(bool allowed) {
    document_["wmi"]["serviceIdentity"] = allowed;
    return *this;
}

FakeHost& FakeHost::localMachine() {
    document_["wmi"]["local"] = true;
    return *this;
}

FakeHost& FakeHost::wmiFault(const std::string& call, std::int32_t status) {
    document_["wmi"]["faults"][call.c_str()] = status;
    return *this;
}

FakeHost& FakeHost::wmiClass(const std::string& name, const std::string& rows) {
    Utilities::JsonValue parsed;
    parsed.fromString(rows);
    // The rows are parsed from JSON text and stored under the class name, replacing any earlier
    // rows for that class.
    document_["wmi"]["classes"][name.c_str()] = parsed;
    return *this;
}

std::string FakeHost::json() const {
    std::string text;
    document_.toString(text);
    return text;
}

void FakeHost::writeTo(const FixtureFolder& folder) const {
    folder.writeFile(address_ + ".json", json());
}
