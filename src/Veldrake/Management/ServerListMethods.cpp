/*
 * Serves the Get, Update, Add and Remove methods of six server lists from one table-driven
 * routine. Each list is described once by a ServerListKind: its wire names, the fields that map
 * MethodInput keys to record members, the checks to run, log record patterns and the
 * VeldrakeConfig member functions to call. For Get, RunServerListMethod lists the entries. For
 * Update and Add it reads every key into a ServerInput, runs all checks through InputChecks, then
 * changes the configuration, writes config.xml and queues the list's follow-up job; Remove needs
 * only Index. ServerListMethod<Kind, Op> ties one kind and one operation to the RpcMethod name
 * taken from the kind's names.
 */
#include "Veldrake/Management/ServerListMethods.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Rpc/RpcEndPoint.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Utilities/Log.h"
#include "Utilities/Validators.h"
#include "Utilities/Xml.h"
#include "Veldrake/Appliance/ApplianceConfigChangedJob.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/MethodChecks.h"
#include "Veldrake/Management/MethodSupport.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Sources/ValidateDCGroupPolicyJob.h"
#include "Veldrake/Sync/SyncJobs.h"

using Utilities::DualString;
using namespace MethodChecks;
using Utilities::JsonValue;

// ---------------------------------------------------------------------------
// Server lists

DualString ShownPassword(const DualString& stored) {
    // Any stored password that is not empty, whatever its text, is shown as the placeholder.
    return stored.empty() ? DualString() : DualString(kPasswordPlaceholder);
}

DualString KeptPassword(const DualString& sent, const DualString& stored) {
    // The placeholder text itself can never be stored through an update, since sending it always
    // means keep the stored password.
    return sent == kPasswordPlaceholder ? stored : sent;
}

namespace {

// How a field of a server entry travels between MethodInput, the entry and
// a listing.
enum class FieldRole {
    // Read, stored and listed exactly as it is.
    Plain,
    Name,      // stored escaped by Update and Add
    DN,        // stored escaped by Update, as given by Add; listed escaped
    Password,  // listed as the placeholder
    Listed,    // listed only, never read from MethodInput
};

// One field of a list: its MethodInput key, the record member it fills and lists, and its role.
// The member pointer's type picks which MethodInput reader is used.
template <class Record>
struct ServerField {
    const char* key;
    // uint16_t members are read through number() and narrowed only when the value is applied to
    // the entry.
    std::variant<DualString Record::*, std::uint32_t Record::*, std::uint16_t Record::*, bool Record::*> member;
    FieldRole role = FieldRole::Plain;
};

// The checks a list can request. RunCheck supplies the fixed wording, except where sentence gives
// a per-kind text.
enum class CheckKind { Ip, FriendlyName, Port, SharedKey, Credentials, DN, Password, Interval, MonitorCode };

struct ServerCheck {
    CheckKind kind;
    const char* key = nullptr;       // the value checked
    const char* sentence = nullptr;  // for the checks whose wording differs by kind
    // Example: 1u << 1 | 1u << 2 | 1u << 4 lets codes 1, 2 and 4 pass. Code 3, code 0 and any code
    // of 32 or more fail.
    std::uint32_t codes = 0;         // MonitorCode: bit n set lets code n pass
};

// Everything in which one kind of server list differs from the others.
template <class Record>
struct ServerListKind {
    // Indexed by static_cast<int>(ServerListOp), so each entry must sit in that enum's order, as
    // in the kinds: Get, Update, Add, Remove.
    const char* names[4];  // wire names, by ServerListOp
    std::vector<ServerField<Record>> fields;  // MethodInput keys in reading order
    std::vector<ServerCheck> checks;          // in the order of their sentences
    // The key under which a listing shows the entry's HealthStatus. Each kind gives its own.
    const char* statusKey;
    // The Hint stored when an Update turns Disabled from false to true.
    const char* disabledHint;
    // Error records; {Index} is the Index of MethodInput, {Key} that value.
    const char* missingRecord;
    const char* updateRefusedRecord;
    const char* addRefusedRecord;
    const char* removeMissingRecord;
    // A plain function pointer; the capture-free lambdas of the kinds convert to it.
    std::uint32_t (*count)();
    // at reads by list position, for Get. byIndex reads by the entry's Index, for Update.
    bool (VeldrakeConfig::*at)(std::uint32_t, Record&);
    bool (VeldrakeConfig::*byIndex)(std::uint32_t, Record&);
    bool (VeldrakeConfig::*add)(Record&);
    bool (VeldrakeConfig::*update)(const Record&, const Record&);
    // Takes the entry's Index as sent in the call.
    bool (VeldrakeConfig::*remove)(std::uint32_t);
    // The job that makes the running agent follow a change of the list.
    bool (*queueChanged)();
    // Whether an Update or Add also checks the server's audit policy.
    bool validatesGroupPolicy = false;
};

using FieldValue = std::variant<DualString, std::uint32_t, bool>;

// The keys of one call, read before any check runs.
class ServerInput {
public:
    // Listed fields are skipped, so their keys need not be sent. Every other key is read with the
    // reader for its member's type, and any reader may throw, so a call that lacks one key changes
    // nothing.
    template <class Record>
    void read(MethodInput& in, const std::vector<ServerField<Record>>& fields) {
        for (const ServerField<Record>& field : fields) {
            if (field.role == FieldRole::Listed) continue;
            FieldValue value;
            std::visit(
                [&](auto member) {
                    using Value = std::remove_cvref_t<decltype(std::declval<Record&>().*member)>;
                    if constexpr (std::is_same_v<Value, DualString>) {
                        value = in.text(field.key);
                    } else if constexpr (std::is_same_v<Value, bool>) {
                        value = in.flag(field.key);
                    } else {
                        // Both uint32_t and uint16_t members end up here, and both are kept as
                        // uint32_t.
                        value = in.number(field.key);
                    }
                },
                field.member);
            // Keeps the field's key as a string_view of the literal given in the kind's table.
            values_.emplace_back(field.key, std::move(value));
        }
    }

    // Linear search by key. A key that was not read yields a default FieldValue, which holds an
    // empty DualString.
    const FieldValue& operator[](std::string_view key) const {
        for (const auto& [name, value] : values_) {
            if (name == key) return value;
        }
        static const FieldValue none;
        return none;
    }
    const DualString& text(std::string_view key) const {
        static const DualString none;
        // A key held as a number or a flag also yields the empty text.
        const DualString* value = std::get_if<DualString>(&(*this)[key]);
        return value != nullptr ? *value : none;
    }
    std::uint32_t number(std::string_view key) const {
        // Gives 0 for a key that was not read, or one held as text or as a flag; a bool is not
        // converted.
        const std::uint32_t* value = std::get_if<std::uint32_t>(&(*this)[key]);
        return value != nullptr ? *value : 0;
    }
    // Changes only a key that was read; an unknown key is ignored.
    void setText(std::string_view key, const DualString& text) {
        for (auto& [name, value] : values_) {
            if (name == key) value = text;
        }
    }

private:
    std::vector<std::pair<std::string_view, FieldValue>> values_;
};

// When both are given the account is checked; otherwise the service logon
// credential stands in for both.
void CredentialsStep(ServerInput& input, InputChecks& checks) {
    const DualString& userName = input.text("UserName");
    const DualString& passwd = input.text("Passwd");
    // The account is checked only when both values are given. With just one of them, both are
    // replaced, so a lone user name is dropped.
    if (!userName.empty() && !passwd.empty()) {
        DualString message;
        // The validator's message is appended as it comes, and it may hold several sentences.
        if (!Utilities::ValidateDomainUserName(userName, message)) checks.append(message);
        checks.expect(!HasControlCharacter(userName), kControlInUserName);
        // The password may hold at most 10240 bytes, as checked by FitsBytes.
        checks.expect(FitsBytes(passwd, 10240), kTooLongPassword);
        return;
    }
    DualString serviceUser, servicePasswd;
    // The service logon values replace the input without any of the checks above.
    gVeldrakeConfig.getServiceLogonCredential(serviceUser, servicePasswd);
    input.setText("UserName", serviceUser);
    input.setText("Passwd", servicePasswd);
}

// A check that needs a key takes it from check.key. FriendlyName and Credentials always use their
// fixed keys.
void RunCheck(const ServerCheck& check, ServerInput& input, InputChecks& checks) {
    switch (check.kind) {
        case CheckKind::Ip:
            checks.expect(IsIpAddress(input.text(check.key)), check.sentence);
            break;
        case CheckKind::FriendlyName: {
            const DualString& name = input.text("FriendlyName");
            checks.expect(!name.empty(), "Friendly Name should not be empty. ");
            checks.expect(FitsBytes(name, 1024), "Friendly Name's length should not be more than 1024. ");
            checks.expect(!HasControlCharacter(name), kControlInFriendlyName);
            break;
        }
        case CheckKind::Port:
            // The 32-bit value is checked before ApplyInput narrows it into the record, so a sent
            // 65536 is judged as 65536 and not as a wrapped 0.
            checks.expect(InRange(input.number(check.key), 1, 65535), "Port is invalid. ");
            break;
        case CheckKind::SharedKey: {
            DualString message;
            if (!Utilities::ValidateSharedKey(input.text(check.key), message)) checks.append(message);
            break;
        }
        case CheckKind::Credentials:
            // This step may rewrite UserName and Passwd, so the later checks and ApplyInput see
            // the substituted values.
            CredentialsStep(input, checks);
            break;
        case CheckKind::DN: {
            const DualString& dn = input.text(check.key);
            checks.expect(!dn.empty(), "DN should not be empty. ");
            checks.expect(FitsBytes(dn, 4096), "The length of DN should not be more than 4096. ");
            checks.expect(!HasControlCharacter(dn), kControlInDN);
            break;
        }
        case CheckKind::Password: {
            const DualString& passwd = input.text(check.key);
            // Unlike the Credentials step, an empty password here is refused rather than replaced.
            checks.expect(!passwd.empty(), "Service Logon Password should not be empty. ");
            checks.expect(FitsBytes(passwd, 10240), kTooLongPassword);
            break;
        }
        case CheckKind::Interval:
            checks.expect(InRange(input.number(check.key), 1, 60), check.sentence);
            break;
        case CheckKind::MonitorCode: {
            const std::uint32_t code = input.number(check.key);
            // code < 32 is tested first, so the shift never reaches the width of the type.
            checks.expect(code < 32 && (check.codes >> code & 1u) != 0, check.sentence);
            break;
        }
    }
}

// An error record of the list: {Index} and {Key} filled from the call.
void WriteListRecord(const char* pattern, std::uint32_t index, const ServerInput& input) {
    std::string text;
    for (const char* at = pattern; *at != '\0'; ++at) {
        // A '{' with no '}' after it is copied as an ordinary character.
        const char* close = *at == '{' ? std::strchr(at, '}') : nullptr;
        if (close == nullptr) {
            text += *at;
            continue;
        }
        const std::string_view key(at + 1, static_cast<std::size_t>(close - at - 1));
        if (key == "Index") {
            text += std::to_string(index);
        } else if (const DualString* value = std::get_if<DualString>(&input[key])) {
            text += value->str();
        } else {
            text += std::to_string(input.number(key));
        }
        // at moves to the '}', and the loop's ++at steps past it.
        at = close;
    }
    // The text is passed as an argument to "%s", so a '%' in a sent value is printed rather than
    // read as a format.
    QLOG_ERROR(gAgentLog.load(), "%s", text.c_str());
}

// Sets the entry's fields from the call. An Update keeps the stored password
// when the placeholder comes back.
template <class Record>
void ApplyInput(const ServerListKind<Record>& kind, const ServerInput& input, ServerListOp op, Record& entry) {
    // Every non-Listed field is overwritten from the call. An Update starts from a copy of the old
    // entry, but none of its readable fields survive except a password returned as the
    // placeholder.
    for (const ServerField<Record>& field : kind.fields) {
        if (field.role == FieldRole::Listed) continue;
        std::visit(
            [&](auto member) {
                auto& target = entry.*member;
                using Value = std::remove_cvref_t<decltype(target)>;
                if constexpr (std::is_same_v<Value, DualString>) {
                    DualString text = input.text(field.key);
                    // Escaping comes before KeptPassword. Since a Password field is neither a Name
                    // nor a DN, a password is never escaped.
                    if (field.role == FieldRole::Name ||
                        (field.role == FieldRole::DN && op == ServerListOp::Update))
                        text = Utilities::Xml::Escape(text);
                    // target still holds the old entry's password here, because Update copies the
                    // old entry first, so the placeholder keeps it. In an Add, target is the
                    // default-constructed value.
                    if (field.role == FieldRole::Password) text = KeptPassword(text, target);
                    target = std::move(text);
                } else if constexpr (std::is_same_v<Value, bool>) {
                    // Every bool member was read with flag(), and Listed fields are skipped in
                    // both places, so the bool alternative is always present.
                    target = std::get<bool>(input[field.key]);
                } else {
                    // Narrows to the member's type; a uint16_t Port takes the low 16 bits of the
                    // checked value.
                    target = static_cast<Value>(input.number(field.key));
                }
            },
            field.member);
    }
}

template <class Record>
void ListEntry(const ServerListKind<Record>& kind, const Record& entry, JsonValue& out) {
    // Index, status and Hint are listed for every kind, on top of its fields.
    out["Index"] = entry.Index;
    out[kind.statusKey] = entry.HealthStatus;
    out["Hint"] = entry.Hint.str();
    for (const ServerField<Record>& field : kind.fields) {
        std::visit(
            [&](auto member) {
                const auto& value = entry.*member;
                using Value = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, DualString>) {
                    // Listed fields appear here; only read and ApplyInput skip them.
                    if (field.role == FieldRole::Password)
                        out[field.key] = ShownPassword(value).str();
                    else if (field.role == FieldRole::DN)
                        out[field.key] = Utilities::Xml::Escape(value).str();
                    else
                        out[field.key] = value.str();
                } else if constexpr (std::is_same_v<Value, bool>) {
                    out[field.key] = value;
                } else {
                    out[field.key] = static_cast<std::uint32_t>(value);
                }
            },
            field.member);
    }
}

// The follow-up's own result is ignored. The group-policy job is queued with the address that was
// sent in the call.
void QueueListFollowUp(bool (*queueChanged)(), bool validatesGroupPolicy, const DualString* ip) {
    queueChanged();
    if (validatesGroupPolicy && ip != nullptr) QueueConfigFollowUp<ValidateDCGroupPolicyJob>(*ip, gVeldrakeConfig);
}

template <class Record>
bool RunServerListMethod(const ServerListKind<Record>& kind, ServerListOp op, JsonValue& input, JsonValue& output) {
    // Get needs no input and lists entries in position order. A position that cannot be read is
    // left out.
    if (op == ServerListOp::Get) {
        output.makeArray();
        const std::uint32_t count = kind.count();
        for (std::uint32_t position = 0; position < count; ++position) {
            Record entry;
            if (!(gVeldrakeConfig.*kind.at)(position, entry)) continue;
            JsonValue listed;
            ListEntry(kind, entry, listed);
            output[output.size()] = std::move(listed);
        }
        return true;
    }

    MethodInput in(input);
    ServerInput values;
    // Add ignores any Index key. Update and Remove read Index first, and a missing Index throws.
    const std::uint32_t index = op == ServerListOp::Add ? 0 : in.number("Index");
    // Remove reads no other key and runs no checks. values stays empty, so its record can show
    // only Index.
    if (op == ServerListOp::Remove) {
        if (!(gVeldrakeConfig.*kind.remove)(index)) {
            WriteListRecord(kind.removeMissingRecord, index, values);
            return false;
        }
        // config.xml is written before the follow-up is queued. The follow-up is queued even when
        // the write failed, and the reply then reports the failure.
        const bool saved = SaveConfigAfterChange(output);
        // A removal never queues the group-policy check.
        QueueListFollowUp(kind.queueChanged, false, nullptr);
        return saved;
    }

    // All keys are read before any check, so a throw here leaves the configuration as it was.
    values.read(in, kind.fields);
    // In an Add the placeholder names no stored password.
    if (op == ServerListOp::Add && values.text("Passwd") == kPasswordPlaceholder) values.setText("Passwd", "");
    InputChecks checks;
    // Every check runs even after one has failed, so the refusal lists each problem in the kind's
    // check order.
    for (const ServerCheck& check : kind.checks) RunCheck(check, values, checks);
    // When a check failed, refuse fills output with the sentences and nothing is changed.
    if (checks.refuse(output)) return false;

    Record entry;
    if (op == ServerListOp::Update) {
        Record old;
        // The entry to update is found by its Index, not by its position in the list.
        if (!(gVeldrakeConfig.*kind.byIndex)(index, old)) {
            WriteListRecord(kind.missingRecord, index, values);
            return false;
        }
        // Copying the old entry first keeps the members no field covers, such as HealthStatus,
        // Hint and the Listed names.
        entry = old;
        ApplyInput(kind, values, op, entry);
        // Hint changes only when Disabled changes: a newly disabled entry takes the kind's
        // disabledHint, a newly enabled one "Connecting"; otherwise the old hint stays.
        if (entry.Disabled && !old.Disabled) entry.Hint = kind.disabledHint;
        if (!entry.Disabled && old.Disabled) entry.Hint = "Connecting";
        // update receives both the old entry and the new one.
        if (!(gVeldrakeConfig.*kind.update)(old, entry)) {
            WriteListRecord(kind.updateRefusedRecord, index, values);
            return false;
        }
    } else {
        ApplyInput(kind, values, op, entry);
        // A refused add is logged with the kind's Add pattern and answered false, with no
        // config.xml write and no follow-up.
        if (!(gVeldrakeConfig.*kind.add)(entry)) {
            WriteListRecord(kind.addRefusedRecord, index, values);
            return false;
        }
    }
    const bool saved = SaveConfigAfterChange(output);
    // Only the DC kind sets validatesGroupPolicy, so only its Update and Add queue the
    // group-policy check for the Ip that was sent.
    QueueListFollowUp(kind.queueChanged, kind.validatesGroupPolicy, &values.text("Ip"));
    return saved;
}

// Makes a field that appears only in listings; read and ApplyInput skip it.
template <class Record>
ServerField<Record> Listed(const char* key, DualString Record::*member) {
    return {key, member, FieldRole::Listed};
}

}  // namespace

// The six kinds.

struct ApplianceList {
    // Built once, on the first call, as a function-local static, and returned by reference to
    // every method of the kind.
    static const ServerListKind<ApplianceInfo>& kind() {
        using R = ApplianceInfo;
        // The initializers follow ServerListKind's member order. validatesGroupPolicy keeps its
        // default false, and the shared key is checked only by ValidateSharedKey.
        static const ServerListKind<R> described{
            {"GetApplianceList", "UpdateAppliance", "AddAppliance", "RemoveAppliance"},
            {{"Ip", &R::Ip},
             {"Port", &R::Port},
             {"SharedKey", &R::SharedKey},
             {"FriendlyName", &R::FriendlyName, FieldRole::Name},
             {"Disabled", &R::Disabled}},
            {{CheckKind::Ip, "Ip", "Ip Address is invalid. "},
             {CheckKind::FriendlyName},
             {CheckKind::Port, "Port"},
             {CheckKind::SharedKey, "SharedKey"}},
            "HealthStatus",
            "Disabled",
            "Failed to get appliance info, index({Index})",
            "Failed to update appliance info, index({Index}), ip({Ip})",
            // The shared key stays out of the record.
            "Failed to add appliance info, ip({Ip}), port({Port}), friendlyName({FriendlyName})",
            "Failed to remove appliance info, index({Index})",
            [] { return gVeldrakeConfig.getApplianceCount(); },
            &VeldrakeConfig::getApplianceAt,
            &VeldrakeConfig::getApplianceByIndex,
            &VeldrakeConfig::addAppliance,
            &VeldrakeConfig::updateAppliance,
            &VeldrakeConfig::removeAppliance,
            &QueueConfigFollowUp<ApplianceConfigChangedJob>,
        };
        return described;
    }
};

struct DCList {
    static const ServerListKind<DCInfo>& kind() {
        using R = DCInfo;
        // MonitorMethods accepts codes 1, 2 and 4. The trailing true makes Update and Add also
        // queue the group-policy check, and the count leaves out nothing because it passes false.
        static const ServerListKind<R> described{
            {"GetDCList", "UpdateDC", "AddDC", "RemoveDC"},
            {{"Ip", &R::Ip},
             {"FriendlyName", &R::FriendlyName, FieldRole::Name},
             {"UserName", &R::UserName},
             {"Passwd", &R::Passwd, FieldRole::Password},
             {"MonitorMethods", &R::MonitorMethods},
             {"EventPollingInterval", &R::EventPollingInterval},
             {"SessionTablePollingInterval", &R::SessionTablePollingInterval},
             {"Disabled", &R::Disabled},
             Listed("DomainName", &R::DomainName),
             Listed("NetBIOSName", &R::NetBIOSName)},
            {{CheckKind::Ip, "Ip", "IP Address is invalid. "},
             {CheckKind::FriendlyName},
             {CheckKind::Credentials},
             {CheckKind::Interval, "EventPollingInterval", "Security Polling Interval is invalid. "},
             {CheckKind::Interval, "SessionTablePollingInterval", "Server Session Polling Interval is invalid. "},
             {CheckKind::MonitorCode, "MonitorMethods", "Server Monitor Method is invalid. ", 1u << 1 | 1u << 2 | 1u << 4}},
            "HealtuStatus",
            "Disabling",
            "Failed to get DC info, index({Index})",
            "Failed to update DC info, index({Index})",
            "Failed to add DC info, ip({Ip})",
            "Failed to remove DC info, index({Index})",
            [] { return gVeldrakeConfig.getDCCount(false); },
            &VeldrakeConfig::getDCAt,
            &VeldrakeConfig::getDCByIndex,
            &VeldrakeConfig::addDC,
            &VeldrakeConfig::updateDC,
            &VeldrakeConfig::removeDC,
            &QueueConfigFollowUp<DCConfigChangedJob>,
            true,
        };
        return described;
    }
};

struct TerminalServerList {
    static const ServerListKind<TerminalServerInfo>& kind() {
        using R = TerminalServerInfo;
        // Accepts monitoring codes 1 and 2. There is no session-table interval for this kind.
        static const ServerListKind<R> described{
            {"GetTerminalServerList", "UpdateTerminalServer", "AddTerminalServer", "RemoveTerminalServer"},
            {{"Ip", &R::Ip},
             {"FriendlyName", &R::FriendlyName, FieldRole::Name},
             {"UserName", &R::UserName},
             {"Passwd", &R::Passwd, FieldRole::Password},
             {"MonitorMethods", &R::MonitorMethods},
             {"EventPollingInterval", &R::EventPollingInterval},
             {"Disabled", &R::Disabled},
             Listed("DomainName", &R::DomainName),
             Listed("NetBIOSName", &R::NetBIOSName)},
            {{CheckKind::Ip, "Ip", "Ip Address is invalud. "},
             {CheckKind::FriendlyName},
             {CheckKind::Credentials},
             {CheckKind::Interval, "EventPollingInterval", "Security Polling Interval is invalid. "},
             {CheckKind::MonitorCode, "MonitorMethods", "Server Monitoring Method is invalid. ", 1u << 1 | 1u << 2}},
            "HealthStatus",
            "Disabling",
            "Failed to get DC info, index({Index})",
            "Failed to update DC info, index({Index})",
            "Failed to add Terminal Server info, ip({Ip})",
            "Failed to remove TerminalServer info, index({Index})",
            [] { return gVeldrakeConfig.getTerminalServerCount(false); },
            &VeldrakeConfig::getTerminalServerAt,
            &VeldrakeConfig::getTerminalServerByIndex,
            &VeldrakeConfig::addTerminalServer,
            &VeldrakeConfig::updateTerminalServer,
            &VeldrakeConfig::removeTerminalServer,
            &QueueConfigFollowUp<TerminalServerConfigChangedJob>,
        };
        return described;
    }
};

struct eDirectoryList {
    static const ServerListKind<eDirectoryInfo>& kind() {
        using R = eDirectoryInfo;
        // Both DNs are checked and, on Update, stored escaped. The password has its own non-empty
        // check instead of the Credentials step, and this kind keeps no friendly name.
        static const ServerListKind<R> described{
            {"GeteDirectoryList", "UpdateDirectory", "AddeDirectory", "RemoveDirectory"},
            {{"Ip", &R::Ip},
             {"Port", &R::Port},
             {"UserDN", &R::UserDN, FieldRole::DN},
             {"Passwd", &R::Passwd, FieldRole::Password},
             {"BaseDN", &R::BaseDN, FieldRole::DN},
             {"PollingInterval", &R::PollingInterval},
             {"UsingSSL", &R::UsingSSL},
             {"Disabled", &R::Disabled}},
            {{CheckKind::Ip, "Ip", "IP Address is invalid. "},
             {CheckKind::Port, "Port"},
             {CheckKind::DN, "UserDN"},
             {CheckKind::DN, "BaseDN"},
             {CheckKind::Password, "Passwd"},
             {CheckKind::Interval, "PollingInterval", "Security Polling Interval is invalid. "}},
            "HealthStatus",
            "Disabling",
            "Failed to get eDirectory info, index({Index})",
            "Failed to update eDirectory info, index({Index})",
            "Failed to add eDirectory info",
            "Failed to remove eDirectory, index({Index})",
            [] { return gVeldrakeConfig.geteDirectoryCount(false); },
            &VeldrakeConfig::geteDirectoryAt,
            &VeldrakeConfig::geteDirectoryByIndex,
            &VeldrakeConfig::addeDirectory,
            &VeldrakeConfig::updateeDirectory,
            &VeldrakeConfig::removeeDirectory,
            &QueueConfigFollowUp<eDirectoryConfigChangedJob>,
        };
        return described;
    }
};

struct RemoteAgentList {
    static const ServerListKind<RemoteAgentInfo>& kind() {
        using R = RemoteAgentInfo;
        // FriendlyName comes first in the field order, so its key is read before Ip, while the
        // checks still start with Ip.
        static const ServerListKind<R> described{
            {"GetRemoteAgentList", "UpdateRemoteAgent", "AddRemoteAgent", "RemoveRemoteAgent"},
            {{"FriendlyName", &R::FriendlyName, FieldRole::Name},
             {"Ip", &R::Ip},
             {"Port", &R::Port},
             {"Disabled", &R::Disabled}},
            {{CheckKind::Ip, "Ip", "IP Address is invalid. "}, {CheckKind::FriendlyName}, {CheckKind::Port, "Port"}},
            "HealthStatus",
            "Disabling",
            "Failed to get remote agent info, index({Index})",
            "Failed to update remote agent info, index({Index})",
            "Failed to add remote agent info",
            "Failed to remove remote agent info, index({Index})",
            [] { return gVeldrakeConfig.getRemoteAgentCount(false); },
            &VeldrakeConfig::getRemoteAgentAt,
            &VeldrakeConfig::getRemoteAgentByIndex,
            &VeldrakeConfig::addRemoteAgent,
            &VeldrakeConfig::updateRemoteAgent,
            &VeldrakeConfig::removeRemoteAgent,
            &QueueConfigFollowUp<RemoteAgentConfigChangedJob>,
        };
        return described;
    }
};

struct ExchangeServerList {
    static const ServerListKind<ExchangeServerInfo>& kind() {
        using R = ExchangeServerInfo;
        // The key is the singular MonitorMethod and accepts codes 1 and 2. Its check runs before
        // the interval check, so their sentences come in that order.
        static const ServerListKind<R> described{
            {"GetExchangeServerList", "UpdateExchangeServer", "AddExchangeServer", "RemoveExchangeServer"},
            {{"Ip", &R::Ip},
             {"FriendlyName", &R::FriendlyName, FieldRole::Name},
             {"UserName", &R::UserName},
             {"Passwd", &R::Passwd, FieldRole::Password},
             {"MonitorMethod", &R::MonitorMethod},
             {"EventPollingInterval", &R::EventPollingInterval},
             {"Disabled", &R::Disabled}},
            {{CheckKind::Ip, "Ip", "IP Address is invalid. "},
             {CheckKind::FriendlyName},
             {CheckKind::Credentials},
             {CheckKind::MonitorCode, "MonitorMethod", "Server Monitoring Method is invalid. ", 1u << 1 | 1u << 2},
             {CheckKind::Interval, "EventPollingInterval", "Security Polling Interval is invalid. "}},
            "HealthStatus",
            "Disabling",
            "Failed to get exchange info, index({Index})",
            "Failed to update exchange server",
            "Failed to add exchange server",
            "Failed to remove exchange server, index({Index})",
            [] { return gVeldrakeConfig.getExchangeServerCount(false); },
            &VeldrakeConfig::getExchangeServerAt,
            &VeldrakeConfig::getExchangeServerByIndex,
            &VeldrakeConfig::addExchangeServer,
            &VeldrakeConfig::updateExchangeServer,
            &VeldrakeConfig::removeExchangeServer,
            &QueueConfigFollowUp<ExchangeConfigChangedJob>,
        };
        return described;
    }
};

// The RpcMethod name is the kind's names entry for Op. Calling kind() here builds the description
// when the first method of the kind is constructed.
template <class Kind, ServerListOp Op>
ServerListMethod<Kind, Op>::ServerListMethod() : RpcMethod(Kind::kind().names[static_cast<int>(Op)]) {}

template <class Kind, ServerListOp Op>
bool ServerListMethod<Kind, Op>::executeImpl(JsonValue& input, JsonValue& output) {
    // Each method forwards to the shared routine with its own compile-time Op.
    return RunServerListMethod(Kind::kind(), Op, input, output);
}

// Instantiates all four operations of a kind, because the template's members are defined only in
// this file.
#define QM_SERVER_LIST_METHODS(Kind)                               \
    template class ServerListMethod<Kind, ServerListOp::Get>;    \
    template class ServerListMethod<Kind, ServerListOp::Update>; \
    template class ServerListMethod<Kind, ServerListOp::Add>;    \
    template class ServerListMethod<Kind, ServerListOp::Remove>;
QM_SERVER_LIST_METHODS(ApplianceList)
QM_SERVER_LIST_METHODS(DCList)
QM_SERVER_LIST_METHODS(TerminalServerList)
QM_SERVER_LIST_METHODS(eDirectoryList)
QM_SERVER_LIST_METHODS(RemoteAgentList)
QM_SERVER_LIST_METHODS(ExchangeServerList)
#undef QM_SERVER_LIST_METHODS
