#include "Veldrake/Management/ManagementMethodTable.h"

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>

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

// Blocking: the methods that wait on a remote host, and those that wait for
// static.csv (its lock, a rewrite of a long file), which the client's tunnel
// reaches too; none may hold a thread that datagrams need.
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
    {"RemoveUsers", &CreateManagementMethod<RemoveUsersMethod>, true},
    {"QueryUserByNetAPI", &CreateManagementMethod<QueryUserByNetAPIMethod>, true},
    {"QueryUserByWMI", &CreateManagementMethod<QueryUserByWMIMethod>, true},
    {"QueryWorkstation", &CreateManagementMethod<QueryWorkstationMethod>, true},
    {"TestDCConnection", &CreateManagementMethod<TestDCConnectionMethod>, true},
    {"TestTSConnection", &CreateManagementMethod<TestTSConnectionMethod>, true},
    {"TesteDirectoryConnection", &CreateManagementMethod<TesteDirectoryConnectionMethod>, true},
    {"GetExcludedUserNames", &CreateManagementMethod<GetExcludedUserNamesMethod>},
    {"SetExcludedUserNames", &CreateManagementMethod<SetExcludedUserNamesMethod>},
    {"DCAutoDiscovery", &CreateManagementMethod<DCAutoDiscoveryMethod>, true},
    {"RestartService", &CreateManagementMethod<RestartServiceMethod>, true},
    {"GetServiceLogonCredential", &CreateManagementMethod<GetServiceLogonCredentialMethod>},
    {"SetServiceLogonCredential", &CreateManagementMethod<SetServiceLogonCredentialMethod>},
    {"GetStatisticsByUser", &CreateManagementMethod<GetStatisticsByUserMethod>},
    {"GetStatisticsByIP", &CreateManagementMethod<GetStatisticsByIPMethod>},
    {"GetUTMStatistics", &CreateManagementMethod<GetUTMStatisticsMethod>},
    {"GetSSOVersion", &CreateManagementMethod<GetSSOVersionMethod>},
    {"SendFeedback", &CreateManagementMethod<SendFeedbackMethod>},
    {"AddStaticUser", &CreateManagementMethod<AddStaticUserMethod>, true},
    {"UpdateStaticUser", &CreateManagementMethod<UpdateStaticUserMethod>, true},
    {"GetStaticUser", &CreateManagementMethod<GetStaticUserListMethod>},
    {"IsLinux", &CreateManagementMethod<IsLinuxMethod>},
    {"ImportStaticUsers", &CreateManagementMethod<ImportStaticUsersMethod>, true},
    {"ExportStaticUsers", &CreateManagementMethod<ExportStaticUsersMethod>, true},
    {"ExportUserList", &CreateManagementMethod<ExportUserListMethod>},
    {"ForwardTamrix", &CreateManagementMethod<ForwardTamrixMethod>, true},
};

const std::size_t kManagementMethodCount = std::size(kManagementMethods);

void RegisterManagementMethods(RpcServer& server) {
    for (const ManagementMethodEntry& entry : kManagementMethods) {
        if (entry.create == nullptr) continue;
        std::unique_ptr<RpcMethod> method(entry.create());
        if (!method) continue;
        method->isBlocking = entry.blocking;
        // A refused method stays ours to delete.
        if (server.addMethod(method.get())) method.release();
    }
}
