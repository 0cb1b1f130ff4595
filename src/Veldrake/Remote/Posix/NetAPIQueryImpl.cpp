/*
 * Asks a remote Windows host, through network management calls, who is logged on, which domain and
 * computer name its workstation reports, and which sessions are open on it. The user and
 * workstation queries first probe the SMB port, so an unreachable host fails at once with a
 * bad-path error; the session query does not probe. The user and session queries page through
 * results with EnumerateAll, whose callbacks drop accounts the configuration excludes. Each
 * execute clears its outputs before any call.
 */
#include "Veldrake/Remote/Posix/NetAPIQueryImpl.h"

#include "Utilities/Network.h"
#include "Utilities/System.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/Posix/NetApi.h"

using Utilities::DualString;

namespace {

constexpr std::uint16_t kSmbPort = 445;
constexpr const char* kUnreachableText = "The network path was not found";

// Tests only TCP reachability; on failure it fills both outputs so that callers can return false
// straight away.
bool ProbeSmb(const DualString& target, int& errorCode, DualString& errorText) {
    if (Utilities::IsTcpPortReachable(target, kSmbPort)) return true;
    errorCode = static_cast<int>(ERROR_BAD_NETPATH);
    errorText = kUnreachableText;
    return false;
}

// The API leaves some name fields null; those become an empty string.
DualString Narrow(const char16_t* text) {
    return text != nullptr ? DualString(text) : DualString();
}

// The texts the session and workstation queries give for a failed call.
const char* NetApiErrorText(NET_API_STATUS status, bool sessionTable) {
    // Statuses 5 and 124 get their text in both queries. The other listed statuses are named only
    // for the session table, so the workstation query reports them as "Unknown error".
    switch (status) {
        case 5:
            return "Access denied";
        case 124:
            return "Invalid level";
    }
    if (sessionTable) {
        switch (status) {
            case 8:
                return "Not enough memory";
            case 87:
                return "Invalid parameter";
            case 2221:
                return "User not found";
            case 2312:
                return "Client name not found";
            case 2351:
                return "Invalid computer";
        }
    }
    return "Unknown error";
}

// Calls an enumeration page by page while it announces more data and hands
// each page's entries to take; the status that ended it (0 or a failure).
// A page that promises more but brings nothing and moves no resume handle
// would repeat for ever, so it ends the enumeration.
template <typename Entry, typename Call, typename Take>
NET_API_STATUS EnumerateAll(Call call, Take take) {
    // Starts at 0 so the first call begins at the start of the table; each call advances it, and
    // before records the value from the previous page.
    std::uint32_t resume = 0;
    for (;;) {
        std::uint8_t* buffer = nullptr;
        std::uint32_t read = 0;
        std::uint32_t total = 0;
        const std::uint32_t before = resume;
        const NET_API_STATUS status = call(&buffer, &read, &total, &resume);
        if (status != NERR_Success && status != ERROR_MORE_DATA) {
            // Entries from earlier pages have already been passed to take and stay with the
            // caller.
            NetApiBufferFree(buffer);
            return status;
        }
        const auto* entries = reinterpret_cast<const Entry*>(buffer);
        for (std::uint32_t i = 0; entries != nullptr && i < read; ++i) take(entries[i]);
        NetApiBufferFree(buffer);
        // For example, ERROR_MORE_DATA with read 0 and resume still 7 ends the loop and is
        // reported as success, not as more data.
        if (status == NERR_Success || (read == 0 && before == resume)) return NERR_Success;
    }
}

struct Logon {
    DualString user;
    DualString domain;
    DualString server;
};

}  // namespace

NetAPIUserQueryImpl::NetAPIUserQueryImpl(const DualString& user, const DualString& password,
                                         const DualString& target, VeldrakeConfig& config)
    : user_(user), password_(password), target_(target), config_(config) {}

bool NetAPIUserQueryImpl::execute(int& errorCode, DualString& errorText) {
    result_ = DualString();
    if (!ProbeSmb(target_, errorCode, errorText)) return false;

    // An empty user and domain in first mean nothing has been recorded yet, so a logon with both
    // fields empty never becomes first.
    Logon first;
    Logon last;
    bool accepted = false;
    const NET_API_STATUS status = EnumerateAll<WKSTA_USER_INFO_1>(
        [&](std::uint8_t** buffer, std::uint32_t* read, std::uint32_t* total, std::uint32_t* resume) {
            return NetWkstaUserEnum(target_.wstr(), 1, buffer, MAX_PREFERRED_LENGTH, read, total, resume);
        },
        [&](const WKSTA_USER_INFO_1& entry) {
            Logon logon{Narrow(entry.wkui1_username), Narrow(entry.wkui1_logon_domain),
                        Narrow(entry.wkui1_logon_server)};
            // Excluded accounts are dropped before first and last are chosen, so they can never be
            // reported.
            if (IsExcludedAccount(config_, logon.user)) return;
            if (first.user.empty() && first.domain.empty()) first = logon;
            last = std::move(logon);
            accepted = true;
        });
    if (status != NERR_Success) {
        errorCode = static_cast<int>(status);
        // Unlike the other two queries, this one takes its text from the system message for the
        // status.
        errorText = Utilities::System::GetErrorMessage(status);
        return false;
    }
    if (!accepted) {
        errorCode = 0;
        errorText = "No user found";
        return false;
    }
    // The same person listed twice (one logon per session) is reported as
    // first seen; otherwise the latest logon wins.
    const Logon& chosen =
        first.user.compareNoCase(last.user) == 0 && first.domain.compareNoCase(last.domain) == 0 ? first
                                                                                                 : last;
    std::string result = chosen.domain.str() + "\\" + chosen.user.str();
    // A logon whose domain matches its logon server, ignoring case, is local: domain PC7 with
    // server PC7 gives "Local:PC7\alice".
    if (chosen.domain.compareNoCase(chosen.server) == 0) result = "Local:" + result;
    result_ = std::move(result);
    return true;
}

NetAPIWorkstationQueryImpl::NetAPIWorkstationQueryImpl(const DualString& user, const DualString& password,
                                                       const DualString& target)
    : user_(user), password_(password), target_(target) {}

bool NetAPIWorkstationQueryImpl::execute(int& errorCode, DualString& errorText) {
    domain_ = DualString();
    computerName_ = DualString();
    if (!ProbeSmb(target_, errorCode, errorText)) return false;
    std::uint8_t* buffer = nullptr;
    const NET_API_STATUS status = NetWkstaGetInfo(target_.wstr(), 102, &buffer);
    if (status != NERR_Success) {
        NetApiBufferFree(buffer);
        errorCode = static_cast<int>(status);
        errorText = NetApiErrorText(status, false);
        return false;
    }
    const auto* info = reinterpret_cast<const WKSTA_INFO_102*>(buffer);
    if (info != nullptr) {
        domain_ = Narrow(info->wki102_langroup);
        computerName_ = Narrow(info->wki102_computername);
    }
    NetApiBufferFree(buffer);
    return true;
}

NetAPISessionQueryImpl::NetAPISessionQueryImpl(const DualString& user, const DualString& password,
                                               const DualString& target, VeldrakeConfig& config)
    : user_(user), password_(password), target_(target), config_(config) {}

bool NetAPISessionQueryImpl::execute(int& errorCode, DualString& errorText) {
    // No SMB probe comes first, so an unreachable host fails in NetSessionEnum with that call's
    // own status.
    sessions_.clear();
    const NET_API_STATUS status = EnumerateAll<SESSION_INFO_10>(
        [&](std::uint8_t** buffer, std::uint32_t* read, std::uint32_t* total, std::uint32_t* resume) {
            return NetSessionEnum(target_.wstr(), nullptr, nullptr, 10, buffer, MAX_PREFERRED_LENGTH, read,
                                  total, resume);
        },
        [&](const SESSION_INFO_10& entry) {
            // "\\10.1.2.3" names the client 10.1.2.3. A name that ends within
            // two characters of its backslash names nobody.
            std::string client = Narrow(entry.sesi10_cname).str();
            const size_t slash = client.find('\\');
            if (slash != std::string::npos) {
                if (slash + 2 >= client.size()) return;
                client.erase(0, slash + 2);
            }
            DualString user = Narrow(entry.sesi10_username);
            if (IsExcludedAccount(config_, user)) return;
            // Keyed by client, so when one client has several sessions the one read last sets the
            // user.
            sessions_[DualString(std::move(client))] = std::move(user);
        });
    if (status != NERR_Success) {
        errorCode = static_cast<int>(status);
        errorText = NetApiErrorText(status, true);
        return false;
    }
    return true;
}
