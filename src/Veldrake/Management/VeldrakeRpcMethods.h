#pragma once

#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcEndPoint.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/VeldrakePlugin.h"

// ---------------------------------------------------------------------------
// The method table of the management server, in registration order. A row
// without a factory is a method not built yet: its name finds no method.

struct ManagementMethodEntry {
    const char* name;  // the wire MethodName
    RpcMethod* (*create)();
    // The method waits on a remote host (a directory, a workstation, a
    // server under test): the server runs its calls as blocking jobs, a
    // bounded number at once.
    bool blocking = false;
};

template <class Method>
RpcMethod* CreateManagementMethod() {
    return new (std::nothrow) Method;
}

extern const ManagementMethodEntry kManagementMethods[];
extern const std::size_t kManagementMethodCount;

// Creates the method of every row that has one and registers it, in table
// order; a method the server refuses is dropped and the rest still register.
void RegisterManagementMethods(RpcServer& server);

// ---------------------------------------------------------------------------
// Shared routines of the methods.

// Reads keys of MethodInput. Every reader throws Utilities::JsonTypeMismatch
// ("Type mismatch") for an absent key or a value of another kind, so a method
// reads all its keys before it checks or changes anything.
class MethodInput {
public:
    explicit MethodInput(Utilities::JsonValue& input) : input_(input) {}

    // A JSON string.
    Utilities::DualString text(const char* key);
    // The low 32 bits of a JSON integer, or 0/1 from a JSON bool; a double
    // is refused.
    std::uint32_t number(const char* key);
    // A JSON bool as it is; an integer or double is true when not zero.
    bool flag(const char* key);

private:
    Utilities::JsonValue& input_;
};

// Collects one fixed sentence per failed check, in check order; every check
// runs, so the reply names all that is wrong.
class InputChecks {
public:
    // Appends the sentence when the check failed; returns ok.
    bool expect(bool ok, const char* sentence);
    // A validator's own message text (it may hold several sentences).
    void append(const Utilities::DualString& text);
    bool failed() const { return !text_.empty(); }
    const std::string& text() const { return text_; }
    // When a check failed: output becomes {"Message": sentences} and this
    // returns true, and the method returns false without changing anything.
    bool refuse(Utilities::JsonValue& output) const;

private:
    std::string text_;
};

// Replies never carry a stored password: this text stands for every one that
// is not empty. An update that sends it back keeps the stored password; where
// nothing is stored yet it counts as no password.
inline constexpr const char* kPasswordPlaceholder = "********";

// What a reply shows for a stored password: the placeholder, or "" for none.
Utilities::DualString ShownPassword(const Utilities::DualString& stored);
// The password an update stores: the stored one when the placeholder came back.
Utilities::DualString KeptPassword(const Utilities::DualString& sent, const Utilities::DualString& stored);

// Writes the whole configuration to config.xml, taking the configuration lock
// only to build the text (callers do not hold it). A failed write is the
// warning "Failed to save config" and an error record with the cause; the
// change stays in effect, and the method answers false with output
// {"Message": "...could not be saved to config.xml (cause)..."}.
bool SaveConfigAfterChange(Utilities::JsonValue& output);
bool SaveConfigAfterChange();

// True when the text holds a byte below 0x20 or DEL: such a name would not
// read back the same from config.xml.
bool HasControlCharacter(const Utilities::DualString& text);

// Hands the host a fresh Job (made with the plug-in and a new job id) that
// brings the running agent in line with the configuration; blocking jobs go
// to the blocking queue.
// Arguments past the plug-in and the job id go to the job's constructor.
template <class Job, class... Args>
bool QueueConfigFollowUp(Args&&... args) {
    auto add = std::is_base_of_v<PluginBlockingJob, Job> ? &PluginHostInterface::addBlockingJob
                                                         : &PluginHostInterface::addJob;
    return SubmitNewJob<Job>(gPlugin.load(), add, std::forward<Args>(args)...);
}

// The whole of a configuration change after the change itself: config.xml
// written at once, then the follow-up job.
template <class Job>
void ApplyConfigChange() {
    SaveConfigAfterChange();
    QueueConfigFollowUp<Job>();
}

// ---------------------------------------------------------------------------
// Server lists: appliances, domain controllers, terminal servers, eDirectory
// servers, remote agents and Exchange servers. One family of four methods per
// kind; what differs by kind (keys, checks, texts, jobs) is described once per
// kind in the source.

enum class ServerListOp { Get, Update, Add, Remove };

struct ApplianceList;
struct DCList;
struct TerminalServerList;
struct eDirectoryList;
struct RemoteAgentList;
struct ExchangeServerList;

template <class Kind, ServerListOp Op>
class ServerListMethod : public RpcMethod {
public:
    ServerListMethod();
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

using GetApplianceListMethod = ServerListMethod<ApplianceList, ServerListOp::Get>;
using UpdateApplianceMethod = ServerListMethod<ApplianceList, ServerListOp::Update>;
using AddApplianceMethod = ServerListMethod<ApplianceList, ServerListOp::Add>;
using RemoveApplianceMethod = ServerListMethod<ApplianceList, ServerListOp::Remove>;
using GetDCListMethod = ServerListMethod<DCList, ServerListOp::Get>;
using UpdateDCMethod = ServerListMethod<DCList, ServerListOp::Update>;
using AddDCMethod = ServerListMethod<DCList, ServerListOp::Add>;
using RemoveDCMethod = ServerListMethod<DCList, ServerListOp::Remove>;
using GetTerminalServerListMethod = ServerListMethod<TerminalServerList, ServerListOp::Get>;
using UpdateTerminalServerMethod = ServerListMethod<TerminalServerList, ServerListOp::Update>;
using AddTerminalServerMethod = ServerListMethod<TerminalServerList, ServerListOp::Add>;
using RemoveTerminalServerMethod = ServerListMethod<TerminalServerList, ServerListOp::Remove>;
using GeteDirectoryListMethod = ServerListMethod<eDirectoryList, ServerListOp::Get>;
using UpdateDirectoryMethod = ServerListMethod<eDirectoryList, ServerListOp::Update>;
using AddeDirectoryMethod = ServerListMethod<eDirectoryList, ServerListOp::Add>;
using RemoveDirectoryMethod = ServerListMethod<eDirectoryList, ServerListOp::Remove>;
using GetRemoteAgentListMethod = ServerListMethod<RemoteAgentList, ServerListOp::Get>;
using UpdateRemoteAgentMethod = ServerListMethod<RemoteAgentList, ServerListOp::Update>;
using AddRemoteAgentMethod = ServerListMethod<RemoteAgentList, ServerListOp::Add>;
using RemoveRemoteAgentMethod = ServerListMethod<RemoteAgentList, ServerListOp::Remove>;
using GetExchangeServerListMethod = ServerListMethod<ExchangeServerList, ServerListOp::Get>;
using UpdateExchangeServerMethod = ServerListMethod<ExchangeServerList, ServerListOp::Update>;
using AddExchangeServerMethod = ServerListMethod<ExchangeServerList, ServerListOp::Add>;
using RemoveExchangeServerMethod = ServerListMethod<ExchangeServerList, ServerListOp::Remove>;

// ---------------------------------------------------------------------------
// Queries and connection tests: they run the agent's remote questions on
// demand and change nothing.

enum class UserQueryKind { NetAPI, WMI };

// {"StartIp","Range"}: the logged-on user of consecutive addresses from
// StartIp (an IPv4 address) on, up to its .255.
template <UserQueryKind Kind>
class QueryUserMethod : public RpcMethod {
public:
    QueryUserMethod();
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};
using QueryUserByNetAPIMethod = QueryUserMethod<UserQueryKind::NetAPI>;
using QueryUserByWMIMethod = QueryUserMethod<UserQueryKind::WMI>;

// {"StartIp"}: the workstation's LAN group and computer name.
class QueryWorkstationMethod : public RpcMethod {
public:
    QueryWorkstationMethod() : RpcMethod("QueryWorkstation") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
    // The one entry, with the busy text as its Result.
    bool executeBusy(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// The connection tests answer a refused call as a failed test.
class ConnectionTestMethod : public RpcMethod {
public:
    using RpcMethod::RpcMethod;
    bool executeBusy(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

enum class ServerTestKind { DC, TerminalServer };

// {"DCIp" or "TSIp", "UserName", "Passwd"} -> {"Result", "Message"}.
template <ServerTestKind Kind>
class TestServerConnectionMethod : public ConnectionTestMethod {
public:
    TestServerConnectionMethod();
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};
using TestDCConnectionMethod = TestServerConnectionMethod<ServerTestKind::DC>;
using TestTSConnectionMethod = TestServerConnectionMethod<ServerTestKind::TerminalServer>;

// {"Ip","Port","UserDN","Passwd","BaseDN","UsingSSL"} -> {"Result", "Message"}:
// a bind and a search of the users the poller reads.
class TesteDirectoryConnectionMethod : public ConnectionTestMethod {
public:
    TesteDirectoryConnectionMethod() : ConnectionTestMethod("TesteDirectoryConnection") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// ---------------------------------------------------------------------------
// Administration.

class GetExcludedUserNamesMethod : public RpcMethod {
public:
    GetExcludedUserNamesMethod() : RpcMethod("GetExcludedUserNames") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// The input itself is the new list (null: empty), stored as given.
class SetExcludedUserNamesMethod : public RpcMethod {
public:
    SetExcludedUserNamesMethod() : RpcMethod("SetExcludedUserNames") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// The controllers of this machine's domain, each with its first IPv4 address.
class DCAutoDiscoveryMethod : public RpcMethod {
public:
    DCAutoDiscoveryMethod() : RpcMethod("DCAutoDiscovery") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Starts the host program with "--restart-service", detached, and returns at
// once; that program stops and starts the service, this agent with it.
class RestartServiceMethod : public RpcMethod {
public:
    RestartServiceMethod() : RpcMethod("RestartService") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

class GetServiceLogonCredentialMethod : public RpcMethod {
public:
    GetServiceLogonCredentialMethod() : RpcMethod("GetServiceLogonCredential") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

class SetServiceLogonCredentialMethod : public RpcMethod {
public:
    SetServiceLogonCredentialMethod() : RpcMethod("SetServiceLogonCredential") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// ---------------------------------------------------------------------------
// Agent settings.

// The general settings and the addresses the agent could bind to.
class GetAgentPropertiesMethod : public RpcMethod {
public:
    GetAgentPropertiesMethod() : RpcMethod("GetAgentProperties") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Checks and stores the general settings, writes config.xml and applies the
// thread cap and the log level at once.
class UpdateAgentPropertiesMethod : public RpcMethod {
public:
    UpdateAgentPropertiesMethod() : RpcMethod("UpdateAgentProperties") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Writes config.xml from the current settings.
class SaveAgentConfigMethod : public RpcMethod {
public:
    SaveAgentConfigMethod() : RpcMethod("SaveAgentConfig") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Appends one address family's part of the "Ips" list: nothing when only
// the wildcard and loopback addresses were found; otherwise the wildcard,
// the loopback, then the others in byte-wise text order.
void AppendBindableAddresses(Utilities::JsonValue& ips, std::set<Utilities::DualString> found,
                             const char* any, const char* loopback);

// ---------------------------------------------------------------------------
// Version, feedback, platform and the command-line client's tunnel.

// {"Version": "x.y.z"} of the running program; "" when it cannot be read.
class GetSSOVersionMethod : public RpcMethod {
public:
    GetSSOVersionMethod() : RpcMethod("GetSSOVersion") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Queues the feedback for posting; "Success" means queued, not posted.
class SendFeedbackMethod : public RpcMethod {
public:
    SendFeedbackMethod() : RpcMethod("SendFeedback") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Tells the console the agent's platform family, as it has always known it.
class IsLinuxMethod : public RpcMethod {
public:
    IsLinuxMethod() : RpcMethod("IsLinux") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Runs one of four methods for the command-line client, once the shared API
// key matches: the inner request and the inner output travel as Base64 of
// their JSON text.
class ForwardTamrixMethod : public RpcMethod {
public:
    ForwardTamrixMethod() : RpcMethod("ForwardTamrix") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Byte-wise equality whose time depends only on the length of `given`, so
// the answer tells nothing of how much of the key matched.
bool SameKey(const std::string& given, const std::string& expected);

// ---------------------------------------------------------------------------
// Paging of the list methods.

// Where one page falls in a sorted list of `count` entries: the page is
// clamped to the last one (-1 when there are none); [begin, end) are the
// positions it holds. Counted in 64 bits, so no size overflows.
struct PageSpan {
    std::uint64_t totalPage = 0;
    std::int64_t page = -1;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};
// size must not be 0.
PageSpan SpanOfPage(std::uint64_t count, std::uint64_t size, std::uint64_t page);

// One sorted page of the user table (staticOnly: of its static users), by
// UserInfoComparator(ascending, category). The list methods and the export
// share it.
struct UserPage {
    PageSpan span;
    std::vector<UserInfo> users;
};
UserPage GetSortedUserPage(bool staticOnly, const Utilities::DualString& category, int ascending,
                           std::uint64_t size, std::uint64_t page);

// ---------------------------------------------------------------------------
// User table, static users, import and export.

// The service user names the appliances reported.
class GetServiceUserNameListMethod : public RpcMethod {
public:
    GetServiceUserNameListMethod() : RpcMethod("GetServiceUserNameList") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// One sorted page of the user table.
class GetUserListMethod : public RpcMethod {
public:
    GetUserListMethod() : RpcMethod("GetUserList") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Removes users by IP; static.csv is rewritten when a static user went.
class RemoveUsersMethod : public RpcMethod {
public:
    RemoveUsersMethod() : RpcMethod("RemoveUsers") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Makes an IP a static user and rewrites static.csv.
class AddStaticUserMethod : public RpcMethod {
public:
    AddStaticUserMethod() : RpcMethod("AddStaticUser") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Moves or renames a static user and rewrites static.csv.
class UpdateStaticUserMethod : public RpcMethod {
public:
    UpdateStaticUserMethod() : RpcMethod("UpdateStaticUser") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// One sorted page of the static users.
class GetStaticUserListMethod : public RpcMethod {
public:
    GetStaticUserListMethod() : RpcMethod("GetStaticUser") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Makes each line of this call's uploaded CSV file a static user; a bad line
// fails the whole import and keeps the upload.
class ImportStaticUsersMethod : public RpcMethod {
public:
    ImportStaticUsersMethod() : RpcMethod("ImportStaticUsers") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Rewrites static.csv from the table and replies with it.
class ExportStaticUsersMethod : public RpcMethod {
public:
    ExportStaticUsersMethod() : RpcMethod("ExportStaticUsers", true) {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Writes the sorted user table to users.csv in the data folder and replies
// with it.
class ExportUserListMethod : public RpcMethod {
public:
    ExportUserListMethod() : RpcMethod("ExportUserList", true) {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Source names of users.csv, by IdentifyMechanism.
const char* UserSourceName(std::uint32_t identifyMechanism);

// ---------------------------------------------------------------------------
// Statistics.

// One sorted page of the login counts per user, with each user's addresses.
class GetStatisticsByUserMethod : public RpcMethod {
public:
    GetStatisticsByUserMethod() : RpcMethod("GetStatisticsByUser") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// One sorted page of the login counts per address.
class GetStatisticsByIPMethod : public RpcMethod {
public:
    GetStatisticsByIPMethod() : RpcMethod("GetStatisticsByIP") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// The hourly history of the appliance whose address text sorts first.
class GetUTMStatisticsMethod : public RpcMethod {
public:
    GetUTMStatisticsMethod() : RpcMethod("GetUTMStatistics") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};
