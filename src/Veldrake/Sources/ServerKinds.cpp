/*
 * Holds the out-of-line parts of the server-kind helpers: the job log accessor, the shared record
 * for a failed domain-names lookup, how a terminal server finds the domain controller it asks for
 * names, and the texts that name a server in job records. PrepareRun in the header relies on
 * namesAddress and the failure record when an entry still lacks its NetBIOS or domain name.
 */
#include "Veldrake/Sources/ServerKinds.h"

#include <cstdio>
#include <set>

#include "Utilities/Network.h"

using Utilities::DualString;

namespace ServerKinds {

Utilities::Log* JobLog() {
    return gAgentLog.load();
}

void LogDCNamesFailure(const DualString& ip, const DualString& error) {
    QLOG_ERROR(JobLog(), "Failed to get domain controller's netbios name and domain name, ip(%s), errMsg(%s)",
               ip.c_str(), error.c_str());
}

// The account's DNS domain name is resolved first, then that name's addresses; std::set is
// ordered, so the lowest address in DualString order is taken. An empty string comes back when
// either lookup fails or finds no address, and that empty address then goes to GetDomainNames.
DualString TerminalServerKind::namesAddress(const Info& entry) {
    DualString dnsName;
    std::set<DualString> ips;
    if (!Utilities::ActiveDirectory::GetDnsDomainName(entry.UserName, dnsName) ||
        !Utilities::Network::GetHostIPs(dnsName, ips) || ips.empty())
        return DualString();
    return *ips.begin();
}

DualString DescribeDC(const DualString& ip) {
    char text[32];
    // Each Describe function formats the address into a fixed buffer; snprintf cuts the text to
    // the buffer's size.
    std::snprintf(text, sizeof text, "dcIp(%s)", ip.c_str());
    return text;
}

DualString DescribeTerminalServer(const DualString& ip) {
    char text[256];
    std::snprintf(text, sizeof text, "terminalServerIp(%s)", ip.c_str());
    return text;
}

DualString DescribeExchange(const DualString& ip) {
    char text[64];
    std::snprintf(text, sizeof text, "exchangeIp(%s)", ip.c_str());
    return text;
}

}  // namespace ServerKinds
