/*
 * Looks up domain names through the platform's directory services and LDAP. GetDnsDomainName
 * translates a SAM name to a distinguished name and turns its DC= parts into a dotted DNS name.
 * GetDomainName locates a controller for the computer's domain, and GetDomainControllers
 * enumerates the controllers of such an answer. GetDomainNames chains these steps: it takes the
 * domain from GetDomainName, binds over LDAP, reads the root entry's naming contexts, then
 * searches the configuration partition's crossRef entries for the NetBIOS name whose dnsroot
 * matches.
 */
#include "Utilities/ActiveDirectory.h"

#include <string>

#include "Utilities/LDAPConnection.h"
#include "Utilities/System.h"

namespace Utilities {
namespace ActiveDirectory {
namespace {

// Room the platform's translation writes into, in UTF-16 units with the NUL.
constexpr size_t kNameBufferUnits = 260;
constexpr std::uint32_t kLdapPort = 389;

// "DC=alpha, DC=beta" as "alpha.beta".
DualString DnsNameOf(DualString dn) {
    // This removes every "DC=" and every space and turns commas into dots, so "DC=corp,
    // DC=example" becomes "corp.example". Other components such as "OU=" would survive, which is
    // why GetDnsDomainName first cuts the text to start at the first DC=.
    dn.removeAll("DC=");
    dn.removeAll(" ");
    dn.replaceAll(",", ".");
    return dn;
}

// This counts UTF-16 units from UTF-8. Continuation bytes (10xxxxxx) are skipped, each lead byte
// counts once, and a four-byte lead (0xF0 and up) counts twice for its surrogate pair. For
// example, "é" (C3 A9) gives 1 and a four-byte character gives 2.
size_t Utf16Units(const DualString& text) {
    size_t units = 0;
    for (unsigned char c : text.str()) {
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// A value placed in a search filter, with the filter's special characters
// escaped, so that a name cannot change the filter.
std::string EscapeFilterValue(const std::string& value) {
    static const char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (unsigned char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            escaped += '\\';
            // Each special byte becomes a backslash and two lowercase hex digits, so "(" (0x28)
            // becomes "\28".
            escaped += kHex[c >> 4];
            escaped += kHex[c & 0x0F];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

}  // namespace

bool GetDnsDomainName(const DualString& samName, DualString& dnsName) {
    DualString dn;
    std::uint32_t code = DirectoryServices::TranslateName(samName, dn);
    // A name that would not fit the 260-unit buffer together with its NUL is treated as a
    // buffer-too-small failure.
    if (code == ErrorCode::kSuccess && Utf16Units(dn) + 1 > kNameBufferUnits)
        code = ErrorCode::kInsufficientBuffer;
    if (code != ErrorCode::kSuccess) {
        // The code is left for the caller as the last error; the no-DC= case below returns false
        // without setting one.
        System::SetLastError(code);
        return false;
    }
    const size_t first = dn.str().find("DC=");
    if (first == std::string::npos) return false;
    dnsName = DnsNameOf(DualString(dn.str().substr(first)));
    return true;
}

DualString GetDomainName(const DualString& computer, DualString& error) {
    std::unique_ptr<DomainControllerInfo> answer;
    const std::uint32_t code = DirectoryServices::GetDcName(computer, answer);
    if (code != ErrorCode::kSuccess || !answer) {
        error = System::GetErrorMessage(code);
        return DualString();
    }
    return answer->domainName;
}

bool GetDomainControllers(std::unique_ptr<DomainControllerInfo> answer,
                          std::vector<DualString>& controllers) {
    // A null answer and a failed open both return true with nothing appended.
    if (!answer) return true;
    std::unique_ptr<DirectoryServices::DcEnumeration> enumeration;
    if (DirectoryServices::DcOpen(answer->domainName, true, enumeration) != ErrorCode::kSuccess) return true;
    for (;;) {
        DualString name;
        const std::uint32_t code = enumeration->next(name);
        // A kFilemarkDetected code is skipped and enumeration goes on; any other code that is not
        // success ends it.
        if (code == ErrorCode::kFilemarkDetected) continue;
        if (code != ErrorCode::kSuccess) break;
        controllers.push_back(name);
    }
    return true;
}

bool GetDomainNames(const DualString& computer, const DualString& user, const DualString& password,
                    DualString& dnsName, DualString& netbiosName, DualString& error, std::uint32_t connectSeconds,
                    std::uint32_t operationSeconds) {
    const DualString domain = GetDomainName(computer, error);
    // GetDomainName has already set error when the domain is empty.
    if (domain.empty()) return false;

    // The searches below wait no longer than the operation limit either.
    const bool ownAccount = user.empty();
    // An empty user binds with the service's own account and passes no credentials, even when a
    // password is given.
    std::unique_ptr<LDAPConnection> connection = LDAPConnection::Connect(
        domain, kLdapPort, ownAccount ? DualString() : user, ownAccount ? DualString() : password,
        ownAccount ? LDAPConnection::kFlagOwnAccount : 0, error, connectSeconds, operationSeconds);
    if (!connection) return false;
    LDAP* session = connection->getSession();

    LDAPConnection::SearchResult root;
    // A base search of the empty DN reads the root entry, whose two naming contexts give the
    // domain's name and the configuration partition.
    if (!connection->search("", LDAPConnection::Scope::Base, "(objectClass=*)",
                            {"configurationNamingContext", "defaultNamingContext"}, root, error))
        return false;
    LDAPAttributeValues contexts{{"configurationNamingContext", ""}, {"defaultNamingContext", ""}};
    LDAPResult(session, root.get()).getAttributeValues(contexts);
    const DualString& configuration = contexts["configurationNamingContext"];
    // Both contexts must be present, though only defaultNamingContext feeds dnsName.
    if (configuration.empty() || contexts["defaultNamingContext"].empty()) return false;

    dnsName = DnsNameOf(contexts["defaultNamingContext"]);

    LDAPConnection::SearchResult partitions;
    const std::string filter =
        "(&(objectCategory=crossRef)(nETBIOSName=*)(dnsroot=" + EscapeFilterValue(dnsName.str()) + "))";
    if (!connection->search("CN=Partitions," + configuration.str(), LDAPConnection::Scope::Subtree, filter,
                            {"nETBIOSName", "dnsroot"}, partitions, error))
        return false;
    LDAPAttributeValues names{{"nETBIOSName", ""}};
    LDAPResult(session, partitions.get()).getAttributeValues(names);
    netbiosName = names["nETBIOSName"];
    return !netbiosName.empty();
}

}  // namespace ActiveDirectory
}  // namespace Utilities
