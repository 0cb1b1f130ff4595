#pragma once

// Stand-in for the platform's name translation and domain-controller
// location. Domains are described in the host-fixture folder (the "domains"
// and "localMachine" members of _domains.json, see HostFixtures.h); a
// computer's domain is the "domain" member of its host file. Results are
// Windows error codes, 0 for success.

#include <cstdint>
#include <memory>
#include <vector>

#include "Utilities/DualString.h"

namespace Utilities {
namespace DirectoryServices {

// What a domain-controller location answers.
struct DomainControllerInfo {
    DualString domainControllerName;  // "\\" and the controller's DNS host name
    DualString domainName;            // the domain's DNS name
};

// The fully qualified distinguished name of a SAM-compatible name
// ("CORP\" for the domain itself, "CORP\alice" for an account). 1355 for an
// unknown domain, 1332 for an unknown account or a name without "\".
std::uint32_t TranslateName(const DualString& samName, DualString& distinguishedName);

// A controller of the domain the computer belongs to; an empty computer is
// this machine. 53 when the computer is not reachable, 1355 when it is in no
// known domain or the domain has no controller.
std::uint32_t GetDcName(const DualString& computer, std::unique_ptr<DomainControllerInfo>& info);

// An enumeration of the controllers of a domain (DNS or NetBIOS name).
class DcEnumeration {
public:
    DcEnumeration(std::vector<DualString> controllers, size_t siteControllers, bool notifyAfterSite)
        : controllers_(std::move(controllers)), siteControllers_(siteControllers), notify_(notifyAfterSite) {}

    // 0 with the next controller's DNS host name; 1101 once, when asked to
    // notify, after the site-specific controllers; 259 at the end.
    std::uint32_t next(DualString& dnsHostName);

private:
    std::vector<DualString> controllers_;
    size_t next_ = 0;
    size_t siteControllers_;
    bool notify_;
};

// 1355 for a domain that is not known or has no controller.
std::uint32_t DcOpen(const DualString& domainName, bool notifyAfterSiteRecords,
                     std::unique_ptr<DcEnumeration>& enumeration);

}  // namespace DirectoryServices
}  // namespace Utilities
