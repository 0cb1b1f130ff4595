/*
 * Defines the management server's method table: one row per wire MethodName with its factory and
 * call kind, in registration order. A row that names no kind stays quick through the member's
 * default. ManagementMethodKind finds a row's kind by name. The client tunnel uses it so its inner
 * calls run as their own rows would. RegisterManagementMethods builds one instance per row, stamps
 * the row's kind on it and hands it to the server. Wire names need not match class names:
 * GetStaticUser builds GetStaticUserListMethod.
 */
#include "Veldrake/Management/ManagementMethodTable.h"

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>

#include "Rpc/RpcEndPoint.h"
#include "Veldrake/Management/AdministrationMethods.h"
#include "Veldrake/Management/ClientTunnelMethod.h"
#include "Veldrake/Management/ProductMethods.h"
#include "Veldrake/Management/QueryMethods.h"
#include "Veldrake/Management/ServerListMethods.h"
#include "Veldrake/Management/SettingsMethods.h"
#include "Veldrake/Management/StatisticsMethods.h"
#include "Veldrake/Management/UserMethods.h"

// ---------------------------------------------------------------------------
// Method table

// Remote: the methods that wait on a remote host. Turn: those that wait for
// static.csv (its lock, a rewrite of a long file), which the client's tunnel
// reaches too; they wait their turn rather than behind remote hosts. Neither
// holds a thread that datagrams need.
const ManagementMethodEntry kManagementMethods[] = {
    {"GetApplianceList", &CreateManagementMethod<GetApplianceListMethod>},
    {"UpdateAppliance", &CreateManagementMethod<UpdateApplianceMethod>},
    {"AddAppliance", &CreateManagementMethod<AddApplianceMethod>},
    {"RemoveAppliance", &CreateManagementMethod<RemoveApplianceMethod>},
    {"GetDCList", &CreateManagementMethod<GetDCListMethod>},
    {"UpdateDC", &CreateManagementMethod<UpdateDCMethod>},
    {"AddDC", &CreateManagementMethod<AddDCMethod>},
    {"RemoveDC", &CreateManagementMethod<RemoveDCMethod>},
    {"GetTerminalServerList", &CreateManagementMethod<GetTerminalServerListMethod>},
    {"UpdateTerminalServer", &CreateManagementMethod<UpdateTerminalServerMethod>},
    {"AddTerminalServer", &CreateManagementMethod<AddTerminalServerMethod>},
    {"RemoveTerminalServer", &CreateManagementMethod<RemoveTerminalServerMethod>},
    {"GeteDirectoryList", &CreateManagementMethod<GeteDirectoryListMethod>},
    {"UpdateDirectory", &CreateManagementMethod<UpdateDirectoryMethod>},
    {"AddeDirectory", &CreateManagementMethod<AddeDirectoryMethod>},
    {"RemoveDirectory", &CreateManagementMethod<RemoveDirectoryMethod>},
    {"GetRemoteAgentList", &CreateManagementMethod<GetRemoteAgentListMethod>},
    {"UpdateRemoteAgent", &CreateManagementMethod<UpdateRemoteAgentMethod>},
    {"AddRemoteAgent", &CreateManagementMethod<AddRemoteAgentMethod>},
    {"RemoveRemoteAgent", &CreateManagementMethod<RemoveRemoteAgentMethod>},
    {"GetExchangeServerList", &CreateManagementMethod<GetExchangeServerListMethod>},
    {"UpdateExchangeServer", &CreateManagementMethod<UpdateExchangeServerMethod>},
    {"AddExchangeServer", &CreateManagementMethod<AddExchangeServerMethod>},
    {"RemoveExchangeServer", &CreateManagementMethod<RemoveExchangeServerMethod>},
    {"GetAgentProperties", &CreateManagementMethod<GetAgentPropertiesMethod>},
    {"UpdateAgentProperties", &CreateManagementMethod<UpdateAgentPropertiesMethod>},
    {"SaveAgentConfig", &CreateManagementMethod<SaveAgentConfigMethod>},
    {"GetServiceUserNameList", &CreateManagementMethod<GetServiceUserNameListMethod>},
    {"GetUserList", &CreateManagementMethod<GetUserListMethod>},
    {"RemoveUsers", &CreateManagementMethod<RemoveUsersMethod>, RpcCallKind::kTurn},
    {"QueryUserByNetAPI", &CreateManagementMethod<QueryUserByNetAPIMethod>, RpcCallKind::kRemote},
    {"QueryUserByWMI", &CreateManagementMethod<QueryUserByWMIMethod>, RpcCallKind::kRemote},
    {"QueryWorkstation", &CreateManagementMethod<QueryWorkstationMethod>, RpcCallKind::kRemote},
    {"TestDCConnection", &CreateManagementMethod<TestDCConnectionMethod>, RpcCallKind::kRemote},
    {"TestTSConnection", &CreateManagementMethod<TestTSConnectionMethod>, RpcCallKind::kRemote},
    {"TesteDirectoryConnection", &CreateManagementMethod<TesteDirectoryConnectionMethod>, RpcCallKind::kRemote},
    {"GetExcludedUserNames", &CreateManagementMethod<GetExcludedUserNamesMethod>},
    {"SetExcludedUserNames", &CreateManagementMethod<SetExcludedUserNamesMethod>},
    {"DCAutoDiscovery", &CreateManagementMethod<DCAutoDiscoveryMethod>, RpcCallKind::kRemote},
    {"RestartService", &CreateManagementMethod<RestartServiceMethod>, RpcCallKind::kRemote},
    {"GetServiceLogonCredential", &CreateManagementMethod<GetServiceLogonCredentialMethod>},
    {"SetServiceLogonCredential", &CreateManagementMethod<SetServiceLogonCredentialMethod>},
    {"GetStatisticsByUser", &CreateManagementMethod<GetStatisticsByUserMethod>},
    {"GetStatisticsByIP", &CreateManagementMethod<GetStatisticsByIPMethod>},
    {"GetUTMStatistics", &CreateManagementMethod<GetUTMStatisticsMethod>},
    {"GetSSOVersion", &CreateManagementMethod<GetSSOVersionMethod>},
    {"SendFeedback", &CreateManagementMethod<SendFeedbackMethod>},
    {"AddStaticUser", &CreateManagementMethod<AddStaticUserMethod>, RpcCallKind::kTurn},
    {"UpdateStaticUser", &CreateManagementMethod<UpdateStaticUserMethod>, RpcCallKind::kTurn},
    {"GetStaticUser", &CreateManagementMethod<GetStaticUserListMethod>},
    {"IsLinux", &CreateManagementMethod<IsLinuxMethod>},
    {"ImportStaticUsers", &CreateManagementMethod<ImportStaticUsersMethod>, RpcCallKind::kTurn},
    {"ExportStaticUsers", &CreateManagementMethod<ExportStaticUsersMethod>, RpcCallKind::kTurn},
    {"ExportUserList", &CreateManagementMethod<ExportUserListMethod>},
    {"ForwardTamrix", &CreateManagementMethod<ForwardTamrixMethod>, RpcCallKind::kTurn},
};

// Taken from the array itself, so adding a row needs no other change; the tunnel walks rows up to
// this count.
const std::size_t kManagementMethodCount = std::size(kManagementMethods);

RpcCallKind ManagementMethodKind(const char* name) {
    // Linear, case-sensitive search, and the first row with the name wins. For example,
    // ForwardTamrix gives kTurn, and GetUserList gives kQuick because its row names no kind.
    for (const ManagementMethodEntry& entry : kManagementMethods) {
        if (std::string_view(entry.name) == name) return entry.kind;
    }
    // A name not in the table runs at once, the same as a row without a kind.
    return RpcCallKind::kQuick;
}

void RegisterManagementMethods(RpcServer& server) {
    // Set before any method is added, so no call refused a turn gets another reply.
    server.turnBusyMessage = kStaticCsvBusyMessage;
    for (const ManagementMethodEntry& entry : kManagementMethods) {
        // A row without a factory registers nothing, so its name finds no method on the server.
        if (entry.create == nullptr) continue;
        std::unique_ptr<RpcMethod> method(entry.create());
        // CreateManagementMethod uses nothrow new, so a failed allocation skips only this row and
        // the others still register.
        if (!method) continue;
        // The row's kind overrides whatever the method set for itself; this is the only place a
        // table kind reaches a registered method.
        method->kind = entry.kind;
        // A refused method stays ours to delete.
        if (server.addMethod(method.get())) method.release();
    }
}
