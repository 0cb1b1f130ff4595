/*
 * Answers directory lookups (an account's distinguished name, a computer's domain controller, the
 * list of a domain's controllers) from the shared fixture file _domains.json, read through
 * HostFixtures. FindDomain reads the file afresh on each call and fills a Domain, which
 * TranslateName, GetDcName and DcOpen build on; GetDcName first finds the computer's domain
 * through DomainOfComputer. DcEnumeration then hands out the controllers in order. Results are
 * ErrorCode values, and a fixture of the wrong shape is logged and treated as not found.
 */
#include "Utilities/Posix/DirectoryServices.h"

#include <limits>

#include "Utilities/JsonValue.h"
#include "Utilities/Log.h"
#include "Utilities/Posix/HostFixtures.h"
#include "Utilities/System.h"

namespace Utilities {
namespace DirectoryServices {
namespace {

constexpr const char* kDomainsFile = "_domains.json";

struct Domain {
    DualString name;
    DualString dnsName;
    DualString distinguishedName;
    std::vector<DualString> controllers;
    // With no site count given this stays at the maximum, which next() never reaches, so no marker
    // is returned.
    size_t siteControllers = std::numeric_limits<size_t>::max();
    JsonValue accounts;
};

// "alpha.test" as "DC=alpha,DC=test".
DualString DistinguishedNameOf(const DualString& dnsName) {
    std::string dn;
    size_t start = 0;
    // An empty DNS name still makes one pass and gives "DC=".
    while (start <= dnsName.size()) {
        size_t end = dnsName.str().find('.', start);
        if (end == std::string::npos) end = dnsName.size();
        if (!dn.empty()) dn += ",";
        dn += "DC=" + dnsName.str().substr(start, end - start);
        start = end + 1;
    }
    return DualString(std::move(dn));
}

// The domain whose NetBIOS or DNS name is the given one (case ignored).
bool FindDomain(const DualString& wanted, Domain& domain) {
    JsonValue document = HostFixtures::GetSharedFile(kDomainsFile);
    if (document.kind() != JsonValue::kObject || wanted.empty()) return false;
    try {
        JsonValue& domains = document["domains"];
        for (size_t i = 0; i < domains.size(); ++i) {
            JsonValue& entry = domains[i];
            domain.name = HostFixtures::TextOf(entry["name"]);
            domain.dnsName = HostFixtures::TextOf(entry["dnsName"]);
            // Names are written before the match is checked, so after a failed search domain holds
            // the last entry's names; callers use it only on true.
            if (domain.name.compareNoCase(wanted) != 0 && domain.dnsName.compareNoCase(wanted) != 0) continue;
            domain.distinguishedName = HostFixtures::TextOf(entry["dn"]);
            if (domain.distinguishedName.empty())
                domain.distinguishedName = DistinguishedNameOf(domain.dnsName);
            JsonValue& controllers = entry["controllers"];
            for (size_t j = 0; j < controllers.size(); ++j)
                domain.controllers.push_back(HostFixtures::TextOf(controllers[j]));
            // An absent or negative siteControllers (default -1) keeps the maximum set above.
            const std::int32_t site = HostFixtures::NumberOf(entry["siteControllers"], -1);
            if (site >= 0) domain.siteControllers = static_cast<size_t>(site);
            domain.accounts = entry["accounts"];
            return true;
        }
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, path(%s/%s)", HostFixtures::GetFolder().c_str(), kDomainsFile);
    }
    return false;
}

// The LAN group of a computer: the local machine's entry for an empty name.
std::uint32_t DomainOfComputer(const DualString& computer, DualString& domain) {
    // Leading backslashes go, so "\\host" and "host" name the same fixture host.
    std::string name = computer.str();
    while (!name.empty() && name[0] == '\\') name.erase(0, 1);
    try {
        if (name.empty()) {
            JsonValue document = HostFixtures::GetSharedFile(kDomainsFile);
            // A document that is not an object leaves domain as it was and still returns kSuccess.
            if (document.kind() == JsonValue::kObject)
                domain = HostFixtures::TextOf(document["localMachine"]["domain"]);
            return ErrorCode::kSuccess;
        }
        JsonValue host;
        if (!HostFixtures::GetHost(DualString(name), host)) return ErrorCode::kBadNetPath;
        domain = HostFixtures::TextOf(host["domain"]);
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, host(%s)", name.c_str());
        return ErrorCode::kBadNetPath;
    }
    return ErrorCode::kSuccess;
}

}  // namespace

std::uint32_t TranslateName(const DualString& samName, DualString& distinguishedName) {
    const size_t slash = samName.str().find('\\');
    // Example: "ALPHA\bob" looks up the domain "ALPHA", then the account "bob" among its accounts,
    // case ignored.
    if (slash == std::string::npos) return ErrorCode::kNoneMapped;
    Domain domain;
    if (!FindDomain(DualString(samName.str().substr(0, slash)), domain)) return ErrorCode::kNoSuchDomain;
    const DualString account(samName.str().substr(slash + 1));
    // A name ending in the backslash, such as "ALPHA\", gives the domain's own distinguished name.
    if (account.empty()) {
        distinguishedName = domain.distinguishedName;
        return ErrorCode::kSuccess;
    }
    try {
        for (size_t i = 0; i < domain.accounts.size(); ++i) {
            JsonValue& entry = domain.accounts[i];
            if (HostFixtures::TextOf(entry["name"]).compareNoCase(account) != 0) continue;
            distinguishedName = HostFixtures::TextOf(entry["dn"]);
            return ErrorCode::kSuccess;
        }
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, path(%s/%s)", HostFixtures::GetFolder().c_str(), kDomainsFile);
    }
    return ErrorCode::kNoneMapped;
}

std::uint32_t GetDcName(const DualString& computer, std::unique_ptr<DomainControllerInfo>& info) {
    DualString name;
    const std::uint32_t error = DomainOfComputer(computer, name);
    if (error != ErrorCode::kSuccess) return error;
    Domain domain;
    // A domain without controllers counts as no such domain.
    if (!FindDomain(name, domain) || domain.controllers.empty()) return ErrorCode::kNoSuchDomain;
    info = std::make_unique<DomainControllerInfo>();
    // The first listed controller is written as a UNC-style "\\name"; domainName is the DNS name,
    // not the NetBIOS one.
    info->domainControllerName = "\\\\" + domain.controllers.front().str();
    info->domainName = domain.dnsName;
    return ErrorCode::kSuccess;
}

std::uint32_t DcOpen(const DualString& domainName, bool notifyAfterSiteRecords,
                     std::unique_ptr<DcEnumeration>& enumeration) {
    Domain domain;
    if (!FindDomain(domainName, domain) || domain.controllers.empty()) return ErrorCode::kNoSuchDomain;
    enumeration = std::make_unique<DcEnumeration>(std::move(domain.controllers), domain.siteControllers,
                                                  notifyAfterSiteRecords);
    return ErrorCode::kSuccess;
}

std::uint32_t DcEnumeration::next(DualString& dnsHostName) {
    // The marker comes once, when next_ reaches the site count, before the controller at that
    // index: with controllers a, b and c and a site count of 2, the calls give a, b, the marker,
    // c, then kNoMoreItems.
    if (notify_ && next_ == siteControllers_) {
        notify_ = false;
        return ErrorCode::kFilemarkDetected;
    }
    if (next_ >= controllers_.size()) return ErrorCode::kNoMoreItems;
    dnsHostName = controllers_[next_++];
    return ErrorCode::kSuccess;
}

}  // namespace DirectoryServices
}  // namespace Utilities
