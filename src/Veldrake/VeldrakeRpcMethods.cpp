/*
 * Implements the agent's management RPC methods. A name table maps each method to a factory, and
 * registration adds only the entries that have one. Each executeImpl reads its JSON through
 * MethodInput and collects refusal sentences in InputChecks. If any check fails, it returns false
 * with those sentences under "Message". Otherwise it reads or changes the shared configuration
 * under its lock, or works on the UserLookupTable singleton. Static-user changes are followed by
 * exportStaticUsers. User lists are copied, sorted and cut into pages by GetSortedUserPage and
 * SpanOfPage. Imports and exports go through CSV files, and the export methods hand back the file
 * path with setMessage.
 */
#include "Veldrake/VeldrakeRpcMethods.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>

#include "SSOCore/AgentLog.h"
#include "Utilities/DateTime.h"
#include "Utilities/File.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/Path.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"
#include "Utilities/Validators.h"
#include "Utilities/Xml.h"
#include "Veldrake/UserLookupTable.h"
#include "Veldrake/VeldrakeConfig.h"
#include "Veldrake/VeldrakeJobs.h"

using Utilities::DualString;
using Utilities::JsonValue;
using Utilities::SyncLock;

// ---------------------------------------------------------------------------
// Method table

const ManagementMethodEntry kManagementMethods[] = {
    {"GetApplianceList", nullptr},
    {"UpdateAppliance", nullptr},
    {"AddAppliance", nullptr},
    {"RemoveAppliance", nullptr},
    {"GetDCList", nullptr},
    {"UpdateDC", nullptr},
    {"AddDC", nullptr},
    {"RemoveDC", nullptr},
    {"GetTerminalServerList", nullptr},
    {"UpdateTerminalServer", nullptr},
    {"AddTerminalServer", nullptr},
    {"RemoveTerminalServer", nullptr},
    {"GeteDirectoryList", nullptr},
    {"UpdateDirectory", nullptr},
    {"AddeDirectory", nullptr},
    {"RemoveDirectory", nullptr},
    {"GetRemoteAgentList", nullptr},
    {"UpdateRemoteAgent", nullptr},
    {"AddRemoteAgent", nullptr},
    {"RemoveRemoteAgent", nullptr},
    {"GetExchangeServerList", nullptr},
    {"UpdateExchangeServer", nullptr},
    {"AddExchangeServer", nullptr},
    {"RemoveExchangeServer", nullptr},
    {"GetAgentProperties", &CreateManagementMethod<GetAgentPropertiesMethod>},
    {"UpdateAgentProperties", &CreateManagementMethod<UpdateAgentPropertiesMethod>},
    {"SaveAgentConfig", &CreateManagementMethod<SaveAgentConfigMethod>},
    {"GetServiceUserNameList", &CreateManagementMethod<GetServiceUserNameListMethod>},
    {"GetUserList", &CreateManagementMethod<GetUserListMethod>},
    {"RemoveUsers", &CreateManagementMethod<RemoveUsersMethod>},
    {"QueryUserByNetAPI", nullptr},
    {"QueryUserByWMI", nullptr},
    {"QueryWorkstation", nullptr},
    {"TestDCConnection", nullptr},
    {"TestTSConnection", nullptr},
    {"TesteDirectoryConnection", nullptr},
    {"GetExcludedUserNames", nullptr},
    {"SetExcludedUserNames", nullptr},
    {"DCAutoDiscovery", nullptr},
    {"RestartService", nullptr},
    {"GetServiceLogonCredential", nullptr},
    {"SetServiceLogonCredential", nullptr},
    {"GetStatisticsByUser", nullptr},
    {"GetStatisticsByIP", nullptr},
    {"GetUTMStatistics", nullptr},
    {"GetSSOVersion", nullptr},
    {"SendFeedback", nullptr},
    {"AddStaticUser", &CreateManagementMethod<AddStaticUserMethod>},
    {"UpdateStaticUser", &CreateManagementMethod<UpdateStaticUserMethod>},
    {"GetStaticUser", &CreateManagementMethod<GetStaticUserListMethod>},
    {"IsLinux", nullptr},
    {"ImportStaticUsers", &CreateManagementMethod<ImportStaticUsersMethod>},
    {"ExportStaticUsers", &CreateManagementMethod<ExportStaticUsersMethod>},
    {"ExportUserList", &CreateManagementMethod<ExportUserListMethod>},
    {"ForwardTamrix", nullptr},
};

// Counts every entry, including the names that have no factory and are never registered.
const std::size_t kManagementMethodCount = std::size(kManagementMethods);

// Entries whose create is null are skipped, so their names are listed but get no handler here. The
// server owns a method only when addMethod returns true.
void RegisterManagementMethods(RpcServer& server) {
    for (const ManagementMethodEntry& entry : kManagementMethods) {
        if (entry.create == nullptr) continue;
        std::unique_ptr<RpcMethod> method(entry.create());
        // A refused method stays ours to delete.
        if (server.addMethod(method.get())) method.release();
    }
}

// ---------------------------------------------------------------------------
// Shared routines

DualString MethodInput::text(const char* key) {
    return DualString(input_[key].asCString());
}

// The integer is reinterpreted, not clamped. For example, -1 becomes 4294967295, which fails
// InRange(port, 1, 65535).
std::uint32_t MethodInput::number(const char* key) {
    // Checked as unsigned, so a negative number is out of every range.
    return static_cast<std::uint32_t>(input_[key].asInt());
}

bool MethodInput::flag(const char* key) {
    return input_[key].asBool();
}

// Returns ok unchanged and appends the sentence only on failure. A run of checks therefore
// collects one sentence per failed field, and their trailing ". " lets them read as one message.
bool InputChecks::expect(bool ok, const char* sentence) {
    if (!ok) text_ += sentence;
    return ok;
}

void InputChecks::append(const DualString& text) {
    text_ += text.str();
}

// With no failed check the output is left as it is and false is returned. Otherwise the whole
// output is replaced by the single Message key.
bool InputChecks::refuse(JsonValue& output) const {
    if (text_.empty()) return false;
    output.clear();
    output["Message"] = text_;
    return true;
}

// Returns whether the save succeeded. The warning is written only when the agent log's level lets
// warnings through.
bool SaveConfigAfterChange() {
    if (gVeldrakeConfig.save(DualString())) return true;
    // The record names no source: the failure is the file's, not a line's.
    Utilities::Log* log = gAgentLog.load();
    if (Utilities::ShouldLog(log, Utilities::kLogWarning)) {
        log->write(Utilities::LogRecord(Utilities::kLogWarning, "Failed to save config",
                                        Utilities::CurrentFileTime(), DualString(), 0));
    }
    return false;
}

// ---------------------------------------------------------------------------
// Agent settings

void AppendBindableAddresses(JsonValue& ips, std::set<DualString> found, const char* any,
                             const char* loopback) {
    found.erase(DualString(any));
    found.erase(DualString(loopback));
    if (found.empty()) return;
    // Indexing at size() appends at the end of the array.
    ips[ips.size()] = any;
    ips[ips.size()] = loopback;
    for (const DualString& ip : found) ips[ips.size()] = ip.str();
}

namespace {

// A failed lookup is only logged; whatever the set holds is still passed on.
void AppendLocalAddresses(JsonValue& ips, int family, const char* any, const char* loopback) {
    std::set<DualString> found;
    if (!Utilities::Network::GetLocalIPs(family, found)) {
        QLOG_ERROR(gAgentLog.load(), "Network::GetLocalIPs failed");
    }
    AppendBindableAddresses(ips, std::move(found), any, loopback);
}

// Both ends are inclusive: InRange(1800, 1800, 21600) is true.
bool InRange(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return value >= low && value <= high;
}

// Case-insensitive, so "debug" matches "Debug".
bool OneOfNoCase(const DualString& text, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (text.compareNoCase(name) == 0) return true;
    }
    return false;
}

// The system's address parser decides; a ':' asks for an IPv6 address.
bool IsIpAddress(const DualString& text) {
    // Sixteen bytes hold an IPv6 address, and length starts as the buffer's capacity. Empty text
    // is refused before the parser is called.
    std::uint8_t bytes[16];
    std::uint16_t length = sizeof bytes;
    return !text.empty() && Utilities::Network::IpToBytes(text, bytes, length);
}

}  // namespace

// The fields are copied into locals under the configuration lock. The JSON and the address lookups
// are built after the lock is released.
bool GetAgentPropertiesMethod::executeImpl(JsonValue&, JsonValue& output) {
    DualString bindIp, loggingLevel, userQueryMethodsOrder, sharedApiKey;
    std::uint32_t port = 0, syncPort = 0, protocolVersion = 0, threadMaxCount = 0, cacheDuration = 0;
    std::uint32_t scanUsersInterval = 0, prefixNameType = 0;
    bool saveUsers = false, scanUsers = false;
    {
        SyncLock lock(gVeldrakeConfig);
        bindIp = gVeldrakeConfig.BindIp;
        port = gVeldrakeConfig.Port;
        syncPort = gVeldrakeConfig.SyncPort;
        protocolVersion = gVeldrakeConfig.CurrentProtocolVersion;
        loggingLevel = gVeldrakeConfig.LoggingLevel;
        threadMaxCount = gVeldrakeConfig.ThreadMaxCount;
        cacheDuration = gVeldrakeConfig.CacheDuration;
        saveUsers = gVeldrakeConfig.SaveUsers;
        scanUsers = gVeldrakeConfig.ScanUsers;
        scanUsersInterval = gVeldrakeConfig.ScanUsersInterval;
        userQueryMethodsOrder = gVeldrakeConfig.UserQueryMethodsOrder;
        prefixNameType = gVeldrakeConfig.PrefixNameType;
        sharedApiKey = gVeldrakeConfig.SharedAPIKey;
    }

    JsonValue ips;
    // makeArray keeps "Ips" an array even when no address is appended.
    ips.makeArray();
    AppendLocalAddresses(ips, Utilities::kFamilyIPv4, "0.0.0.0", "127.0.0.1");
    AppendLocalAddresses(ips, Utilities::kFamilyIPv6, "::", "::1");

    output.clear();
    output["Ips"] = std::move(ips);
    output["BindIp"] = bindIp.str();
    output["Port"] = port;
    output["SyncPort"] = syncPort;
    output["CurrentProtocolVersion"] = protocolVersion;
    output["LoggingLevel"] = loggingLevel.str();
    output["ThreadMaxCount"] = threadMaxCount;
    output["CacheDuration"] = cacheDuration;
    output["SaveUsers"] = saveUsers;
    output["ScanUsers"] = scanUsers;
    output["ScanUsersInterval"] = scanUsersInterval;
    output["UserQueryMethodsOrder"] = userQueryMethodsOrder.str();
    output["PrefixNameType"] = prefixNameType;
    // An administrator copies the key into the command-line client.
    output["SharedAPIKey"] = sharedApiKey.str();
    return true;
}

// Every field is read, and every check runs before anything changes, so one reply lists all
// invalid fields. If any check fails, the configuration stays untouched. CurrentProtocolVersion is
// stored unchecked, and an empty UserQueryMethodsOrder is accepted.
bool UpdateAgentPropertiesMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString bindIp = in.text("BindIp");
    const std::uint32_t port = in.number("Port");
    const std::uint32_t syncPort = in.number("SyncPort");
    const std::uint32_t protocolVersion = in.number("CurrentProtocolVersion");
    const DualString loggingLevel = in.text("LoggingLevel");
    const std::uint32_t threadMaxCount = in.number("ThreadMaxCount");
    const std::uint32_t cacheDuration = in.number("CacheDuration");
    const bool saveUsers = in.flag("SaveUsers");
    const bool scanUsers = in.flag("ScanUsers");
    const std::uint32_t scanUsersInterval = in.number("ScanUsersInterval");
    const DualString userQueryMethodsOrder = in.text("UserQueryMethodsOrder");
    const std::uint32_t prefixNameType = in.number("PrefixNameType");

    InputChecks checks;
    checks.expect(IsIpAddress(bindIp), "Host IP is invalid. ");
    checks.expect(InRange(port, 1, 65535), "Port number is invalid. ");
    checks.expect(InRange(syncPort, 1, 65535), "SyncPort number is invalid. ");
    checks.expect(OneOfNoCase(loggingLevel, {"Debug", "Info", "Notice", "Warning", "Error"}),
                  "Logging Level is invalid. ");
    checks.expect(InRange(threadMaxCount, 50, 999), "Max Thread Count is invalid. ");
    checks.expect(InRange(cacheDuration, 1800, 21600), "Cache Duration is invalid. ");
    checks.expect(InRange(scanUsersInterval, 10, 1800), "Scan Interval is invalid. ");
    checks.expect(OneOfNoCase(userQueryMethodsOrder, {"", "1", "2", "1,2", "2,1"}),
                  "Client Probing Method is invalid. ");
    checks.expect(InRange(prefixNameType, 1, 2), "Donmain Name Type is invalid. ");
    if (checks.refuse(output)) return false;

    {
        // One hold for the change and its write: no reader sees half of it
        // and config.xml holds exactly this change.
        SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.BindIp = bindIp;
        // The narrowing keeps the value because port and syncPort were checked to be at most
        // 65535.
        gVeldrakeConfig.Port = static_cast<std::uint16_t>(port);
        gVeldrakeConfig.SyncPort = static_cast<std::uint16_t>(syncPort);
        gVeldrakeConfig.CurrentProtocolVersion = protocolVersion;
        gVeldrakeConfig.LoggingLevel = loggingLevel;
        gVeldrakeConfig.ThreadMaxCount = threadMaxCount;
        gVeldrakeConfig.CacheDuration = cacheDuration;
        gVeldrakeConfig.SaveUsers = saveUsers;
        gVeldrakeConfig.ScanUsers = scanUsers;
        gVeldrakeConfig.ScanUsersInterval = scanUsersInterval;
        gVeldrakeConfig.setUserQueryMethodsOrder(userQueryMethodsOrder);
        gVeldrakeConfig.PrefixNameType = prefixNameType;
        SaveConfigAfterChange();
    }

    // Runs after the lock is released and uses the checked input values, not a re-read of the
    // configuration.
    ApplyThreadCapAndLogLevel(GetAgentHost(), threadMaxCount, loggingLevel);
    return true;
}

// On failure it logs an error and returns false with the output untouched.
bool SaveAgentConfigMethod::executeImpl(JsonValue&, JsonValue&) {
    if (gVeldrakeConfig.save(DualString())) return true;
    QLOG_ERROR(gAgentLog.load(), "Failed to save agent config");
    return false;
}

// ---------------------------------------------------------------------------
// Paging

PageSpan SpanOfPage(std::uint64_t count, std::uint64_t size, std::uint64_t page) {
    PageSpan span;
    span.totalPage = count / size + (count % size != 0 ? 1 : 0);
    // For an empty list, totalPage - 1 would wrap, so the default span is returned unchanged.
    if (span.totalPage == 0) return span;
    if (page >= span.totalPage) page = span.totalPage - 1;
    span.page = static_cast<std::int64_t>(page);
    // page < totalPage, so begin < count: no product overflows.
    span.begin = page * size;
    // Comparing the remainder avoids computing begin + size. With size UINT64_MAX and begin 0 that
    // sum would overflow; here end becomes count.
    span.end = count - span.begin <= size ? count : span.begin + size;
    return span;
}

// The users are copied out of the table, then moved into a vector for random-access sorting. The
// comparator takes the order flag and the sort category. Only the chosen page's slice is moved
// into the result.
UserPage GetSortedUserPage(bool staticOnly, const DualString& category, int ascending, std::uint64_t size,
                           std::uint64_t page) {
    std::deque<UserInfo> copied;
    UserLookupTable& table = UserLookupTable::getInstance();
    if (staticOnly) {
        table.getStaticUsers(copied);
    } else {
        table.getAllUsers(copied);
    }
    std::vector<UserInfo> users(std::make_move_iterator(copied.begin()), std::make_move_iterator(copied.end()));
    copied.clear();
    std::sort(users.begin(), users.end(), UserInfoComparator(ascending, category));

    UserPage result;
    result.span = SpanOfPage(users.size(), size, page);
    result.users.assign(std::make_move_iterator(users.begin() + static_cast<std::ptrdiff_t>(result.span.begin)),
                        std::make_move_iterator(users.begin() + static_cast<std::ptrdiff_t>(result.span.end)));
    return result;
}

// ---------------------------------------------------------------------------
// User table, static users, import and export

namespace {

// The paging keys of the two user lists; false when the values are refused.
bool ReadUserPaging(JsonValue& input, DualString& category, std::uint32_t& size, std::uint32_t& page,
                    std::uint32_t& order) {
    // number() yields unsigned values, so they are cast back to signed to catch negatives: Size -1
    // reads as -1 and is refused. Size 0 is refused as well, which keeps SpanOfPage from dividing
    // by zero. Order must be 0 or 1. A too-large Page is left for SpanOfPage to clamp.
    MethodInput in(input);
    category = in.text("SortCategory");
    const auto signedSize = static_cast<std::int32_t>(in.number("Size"));
    const auto signedPage = static_cast<std::int32_t>(in.number("Page"));
    order = in.number("Order");
    if (signedSize <= 0 || signedPage < 0 || order > 1) return false;
    size = static_cast<std::uint32_t>(signedSize);
    page = static_cast<std::uint32_t>(signedPage);
    return true;
}

// Both user lists: one sorted page, or false without output when the paging
// values are refused. The page number goes under currentKey (-1 for an empty
// list), the entries, made by fill, under arrayKey.
bool ListUserPage(JsonValue& input, JsonValue& output, bool staticOnly, const char* currentKey,
                  const char* arrayKey, void (*fill)(const UserInfo& user, JsonValue& entry)) {
    DualString category;
    std::uint32_t size = 0, page = 0, order = 0;
    if (!ReadUserPaging(input, category, size, page, order)) return false;
    const UserPage result = GetSortedUserPage(staticOnly, category, static_cast<int>(order), size, page);
    output.clear();
    output["TotalPage"] = static_cast<long long>(result.span.totalPage);
    output[currentKey] = static_cast<long long>(result.span.page);
    JsonValue& entries = output[arrayKey];
    entries.makeArray();
    // Indexing entries[i] creates element i, so entries keep the page's sort order.
    for (size_t i = 0; i < result.users.size(); ++i) fill(result.users[i], entries[i]);
    return true;
}

// Static users are listed as the console shows them: escaped for XML.
DualString ListedName(const UserInfo& user) {
    // Only static users are escaped; every other name is listed raw.
    return user.IdentifyMechanism == kStaticUserMechanism ? Utilities::Xml::Escape(user.UserName) : user.UserName;
}

// Places the static users file in the directory of the running module.
DualString StaticUsersFilePath() {
    DualString path;
    Utilities::System::GetModulePath(path);
    path = Utilities::Path::GetDirectory(path);
    Utilities::Path::Append(path, kStaticUsersFileName);
    return path;
}

// static.csv could not carry such a pair back: refused before anything changes.
bool RefuseBadStaticUser(const DualString& ip, const DualString& userName, JsonValue& output) {
    InputChecks checks;
    checks.expect(IsIpAddress(ip), "The IP address is invalid. ");
    // A CR or LF in the name would split the entry across lines in the file.
    checks.expect(!userName.empty() && userName.str().find_first_of("\r\n") == std::string::npos,
                  "User Name is invalid. ");
    return checks.refuse(output);
}

constexpr const char* kImportIpInvalid = "The IP address is invalid. ";
constexpr const char* kImportUserNameInvalid =
    "The format of user name should be domain\\username. Domain Name sould not contian special characters of "
    "\\/:*?\"<>| with max length 63.                 User Name should not contian special characters of "
    "\"\\/[]:;|=,+*?<> with max legnth 104.";

// Compares the text after the last dot, case-sensitively: "a.csv" passes, "a.CSV" fails. A path
// with no dot is compared whole.
bool IsCsvName(const std::string& path) {
    const size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(dot + 1)) == "csv";
}

// A users.csv time: local time of seconds since 1970.
std::string ExportTime(std::uint64_t seconds) {
    // File time counts 100-nanosecond units, hence seconds times ten million plus the epoch
    // offset.
    const Utilities::DateTime time =
        Utilities::DateTime::FromFileTime(seconds * 10000000ULL + Utilities::kFileTimeUnixEpoch);
    return time.format("%02d/%02d/%04d %02d:%02d:%02d.%03d").str();
}

// Dropping CR and LF keeps each user on one CSV line.
void AppendField(std::string& line, const DualString& field) {
    for (char c : field.str()) {
        if (c != '\r' && c != '\n') line += c;
    }
}

}  // namespace

// Pairs of mechanism values share a name. Any unlisted value, including a sum such as 3, reads as
// "Static rules".
const char* UserSourceName(std::uint32_t identifyMechanism) {
    switch (identifyMechanism) {
        case 1: return "NetAPI";
        case 2: return "WMI";
        case 4:
        case 16: return "DC Security Log";
        case 8:
        case 32: return "Exchange Security Log";
        case 64: return "DC Server Session";
        case 128: return "Novell eDirectory";
        case 256:
        case 512: return "TS Event Log";
        default: return "Static rules";
    }
}

// The list is copied under the lock and written out after it is released.
bool GetServiceUserNameListMethod::executeImpl(JsonValue&, JsonValue& output) {
    std::vector<DualString> names;
    {
        SyncLock lock(gVeldrakeConfig);
        names = gVeldrakeConfig.ServiceUserNames;
    }
    output.clear();
    output.makeArray();
    for (size_t i = 0; i < names.size(); ++i) output[i] = names[i].str();
    return true;
}

bool GetUserListMethod::executeImpl(JsonValue& input, JsonValue& output) {
    return ListUserPage(input, output, false, "CurrentPage", "UserInfos", [](const UserInfo& user, JsonValue& entry) {
        entry["Ip"] = user.Ip.str();
        entry["UserName"] = ListedName(user).str();
        // rfind at position 0 is a prefix test on the raw, unescaped name.
        entry["IsLocalUser"] = user.UserName.str().rfind("Local:", 0) == 0;
        entry["SourceIp"] = user.SourceIp.str();
        entry["LoginTime"] = static_cast<long long>(user.LoginTime);
        entry["RefreshTime"] = static_cast<long long>(user.RefreshTime);
        entry["IdentifyMechanism"] = user.IdentifyMechanism;
    });
}

// Input is an array of IP strings. The user is fetched before removal so its mechanism is still
// known afterwards. A failed removal is logged and the loop goes on, and the method returns true
// either way.
bool RemoveUsersMethod::executeImpl(JsonValue& input, JsonValue&) {
    UserLookupTable& table = UserLookupTable::getInstance();
    // A null input is an empty list; a non-array throws the type mismatch.
    for (size_t i = 0; i < input.size(); ++i) {
        const DualString ip(input[i].asCString());
        UserInfo user;
        const bool held = table.getUser(ip, user);
        if (!table.removeUser(ip)) QLOG_ERROR(gAgentLog.load(), "Failed to remove user, ip(%s)", ip.c_str());
        // The static users file is rewritten once for each static user removed.
        if (held && user.IdentifyMechanism == kStaticUserMechanism) table.exportStaticUsers();
    }
    return true;
}

bool AddStaticUserMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString ip = in.text("Ip");
    const DualString userName = in.text("UserName");
    if (RefuseBadStaticUser(ip, userName, output)) return false;
    // The file is exported only when PutStaticUser reports true. The reply is "Success" in both
    // cases once the pair has passed validation.
    if (PutStaticUser(ip, userName, gVeldrakeConfig.getSaveUsers())) {
        UserLookupTable::getInstance().exportStaticUsers();
    }
    output.clear();
    output["Result"] = "Success";
    return true;
}

bool UpdateStaticUserMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString orgIp = in.text("OrgIp");
    const DualString ip = in.text("Ip");
    const DualString userName = in.text("UserName");
    // Only the new pair is validated; orgIp is checked below by looking it up.
    if (RefuseBadStaticUser(ip, userName, output)) return false;
    UserLookupTable& table = UserLookupTable::getInstance();
    UserInfo original;
    output.clear();
    // An unknown original IP is not a refusal: the call succeeds and only Result carries the text.
    if (!table.getUser(orgIp, original)) {
        output["Result"] = "Original IP is invalid";
        return true;
    }
    if (orgIp.str() != ip.str()) table.removeUser(orgIp);
    table.addOrUpdateUser(ip, MakeStaticUser(ip, userName, gVeldrakeConfig.getScanUsers()), true);
    table.exportStaticUsers();
    output["Result"] = "Success";
    return true;
}

bool GetStaticUserListMethod::executeImpl(JsonValue& input, JsonValue& output) {
    return ListUserPage(input, output, true, "Current", "Users", [](const UserInfo& user, JsonValue& entry) {
        entry["Ip"] = user.Ip.str();
        entry["UserName"] = ListedName(user).str();
    });
}

bool ImportStaticUsersMethod::executeImpl(JsonValue& input, JsonValue&) {
    MethodInput in(input);
    const DualString importFile = in.text("ImportFile");
    // Only the file stored for this very request is read: a path named in a
    // JSON request reads as no file at all.
    if (importFile.str() == "-1" || !IsCsvName(importFile.str()) || !takeStoredFile(importFile)) {
        setMessage("It is not a CSV file.");
        return false;
    }
    // Read once, so every imported pair is stored with the same value.
    const bool scanUsers = gVeldrakeConfig.getScanUsers();

    std::map<std::string, std::string> pairs;
    Utilities::File file(importFile);
    // If the file cannot be opened, no pairs are read. The export and the removal below still run,
    // and the method returns true.
    const Utilities::FileHandle handle = file->open(true);
    if (handle != Utilities::kInvalidFileHandle) {
        Utilities::FileStream stream(handle);
        DualString line;
        std::string ip, userName;
        while (stream.readLine(line)) {
            // Lines that SplitStaticUserLine rejects are skipped without a message.
            if (!SplitStaticUserLine(line.str(), ip, userName)) continue;
            std::string error;
            if (!IsIpAddress(ip)) error += kImportIpInvalid;
            DualString validatorMessage;
            if (!Utilities::ValidateDomainUserName(userName, validatorMessage)) error += kImportUserNameInvalid;
            // The first bad line stops the import before any pair is applied, because pairs are
            // only stored after the loop.
            if (!error.empty()) {
                // The upload stays for the administrator to mend.
                setMessage(error);
                return false;
            }
            // For a repeated IP the later line wins. The map then applies pairs in IP string
            // order.
            pairs[ip] = userName;
        }
    }
    for (const auto& [ip, userName] : pairs) PutStaticUser(ip, userName, scanUsers);
    UserLookupTable::getInstance().exportStaticUsers();
    file->remove();
    return true;
}

// Rewrites the static users file, then returns its path as the message.
bool ExportStaticUsersMethod::executeImpl(JsonValue&, JsonValue&) {
    UserLookupTable::getInstance().exportStaticUsers();
    setMessage(StaticUsersFilePath());
    return true;
}

bool ExportUserListMethod::executeImpl(JsonValue& input, JsonValue&) {
    MethodInput in(input);
    const DualString category = in.text("SortCategory");
    const DualString orderText = in.text("Order");
    // Text that does not start with a number reads as 0: larger first.
    const int ascending = std::strtoll(orderText.c_str(), nullptr, 10) != 0 ? 1 : 0;
    // The whole sorted list is taken as a single page of size UINT64_MAX.
    const UserPage all = GetSortedUserPage(false, category, ascending, UINT64_MAX, 0);

    std::string text;
    // Each line reads ip,user name,login time,refresh time,source, ended by CRLF.
    for (const UserInfo& user : all.users) {
        AppendField(text, user.Ip);
        text += ',';
        AppendField(text, user.UserName);
        text += ',' + ExportTime(user.LoginTime) + ',' + ExportTime(user.RefreshTime) + ',' +
                UserSourceName(user.IdentifyMechanism) + "\r\n";
    }
    DualString path = Utilities::GetDataFolder();
    Utilities::Path::Append(path, "users.csv");
    // Whole or not at all: a concurrent export never sends a cut file.
    if (!Utilities::WriteWholeFile(path, text, 0600)) {
        QLOG_ERROR(gAgentLog.load(), "Failed to write %s, %s", path.c_str(),
                   Utilities::System::GetLastErrorMessage().c_str());
        return false;
    }
    // The console receives the file's path, not its content.
    setMessage(path);
    return true;
}
