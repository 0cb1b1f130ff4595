#pragma once

#include <memory>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/LDAPConnection.h"
#include "Utilities/Posix/DirectoryServices.h"

namespace Utilities {
namespace ActiveDirectory {

using DirectoryServices::DomainControllerInfo;

// The DNS name of the domain of a SAM-compatible name (CORP\ or CORP\alice):
// the DC= components of its distinguished name joined by dots. False when
// the name cannot be translated or its distinguished name has no DC= part.
bool GetDnsDomainName(const DualString& samName, DualString& dnsName);

// The domain of the computer (empty: this machine), from a domain-controller
// location; empty with the system's error text on failure.
DualString GetDomainName(const DualString& computer, DualString& error);

// Appends the DNS host names of the controllers of the answer's domain, in
// the order the platform gives them, and releases the answer. Always true;
// nothing is appended when they cannot be enumerated.
bool GetDomainControllers(std::unique_ptr<DomainControllerInfo> answer, std::vector<DualString>& controllers);

// The DNS and NetBIOS names of the computer's domain, read over LDAP from
// the domain's root entry and configuration partition (port 389, a simple
// bind with user and password, or the service's own account when the user is
// empty). True when the NetBIOS name was found; the DNS name is set as soon
// as it is known, even when the result is false. The connection has the
// agent's LDAP limits unless others are given.
bool GetDomainNames(const DualString& computer, const DualString& user, const DualString& password,
                    DualString& dnsName, DualString& netbiosName, DualString& error,
                    std::uint32_t connectSeconds = LDAPConnection::kConnectSeconds,
                    std::uint32_t operationSeconds = LDAPConnection::kOperationSeconds);

}  // namespace ActiveDirectory
}  // namespace Utilities
