#include "FakeHost.h"

#include <cstdio>
#include <fstream>
#include <sstream>

FixtureFolder::FixtureFolder() : env_("QUILLMARK_FIXTURES", folder_.path()) {}

void FixtureFolder::writeFile(const std::string& name, const std::string& text) const {
    const std::string temporary = folder_ / ("." + name + ".tmp");
    WriteFileBytes(temporary, text);
    std::rename(temporary.c_str(), (folder_ / name).c_str());
}

void FixtureFolder::addName(const std::string& name, std::initializer_list<std::string> ips) {
    Utilities::JsonValue& hosts = domains_["hosts"];
    Utilities::JsonValue& entry = hosts[hosts.size()];
    entry["name"] = name;
    Utilities::JsonValue& list = entry["ips"];
    list.makeArray();
    for (const std::string& ip : ips) list[list.size()] = ip;
    writeDomains();
}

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

void FixtureFolder::enableJournal() const {
    WriteFileBytes(folder_ / "_journal.jsonl", "");
}

std::vector<Utilities::JsonValue> FixtureFolder::journal(const std::string& call) const {
    std::vector<Utilities::JsonValue> records;
    std::istringstream lines(ReadFileBytes(folder_ / "_journal.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        Utilities::JsonValue record;
        if (record.fromString(line) && std::string(record["call"].asCString()) == call) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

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

FakeHost& FakeHost::ports(std::initializer_list<int> open) {
    Utilities::JsonValue& list = document_["ports"];
    list.clear();
    list.makeArray();
    for (const int port : open) list[list.size()] = port;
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

FakeHost& FakeHost::netapi(const std::string& call, int status, int pageSize, int failAfterPages) {
    Utilities::JsonValue& entry = document_["netapi"][call.c_str()];
    if (status >= 0) entry["status"] = status;
    if (pageSize > 0) entry["pageSize"] = pageSize;
    if (failAfterPages > 0) entry["failAfterPages"] = failAfterPages;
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
