#include "Veldrake/Config/VeldrakeConfig.h"

#include <openssl/crypto.h>
#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <variant>

#include "Utilities/Cipher.h"
#include "Utilities/DateTime.h"
#include "Utilities/File.h"
#include "Utilities/InstallationSettings.h"
#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"
#include "Utilities/Unicode.h"
#include "Utilities/Wildcard.h"

using tinyxml2::XMLElement;
using Utilities::DualString;
using Utilities::SyncLock;

namespace {

namespace Cipher = Utilities::Cipher;
using Utilities::Unicode::Utf16ToUtf8;
using Utilities::Unicode::Utf8ToUtf16;

// ---------------------------------------------------------------------------
// Value forms

bool IsBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The names the host's and the agent's level settings both take.
bool IsLoggingLevelName(const DualString& name) {
    for (const char* known : {"debug", "info", "notice", "warning", "error", "default"})
        if (name.compareNoCase(known) == 0) return true;
    return false;
}

// The digits at `text` as an unsigned 32-bit number; an overlong run wraps
// instead of being undefined as in a formatted scan. False, value untouched,
// when `text` does not start with a digit.
bool ScanDigits(const char*& text, std::uint32_t& value) {
    if (!IsDigit(*text)) return false;
    std::uint32_t result = 0;
    for (; IsDigit(*text); ++text) result = result * 10u + static_cast<std::uint32_t>(*text - '0');
    value = result;
    return true;
}

const char* FindAttribute(const XMLElement* element, const char* name) {
    const char* value = element->Attribute(name);
    if (value == nullptr) ULOG_ERROR("Could not find '%s' attribute", name);
    return value;
}

// Values are converted from the raw attribute text: tinyxml2's own queries
// accept forms the format does not (signs, hexadecimal, "True").
bool readAttribute(const XMLElement* element, const char* name, DualString& value) {
    const char* text = FindAttribute(element, name);
    if (text == nullptr) return false;
    value = text;
    return true;
}

// A number is read as the format says (leading digits, the low bits kept);
// a text that is more than that, or a number past the setting's range, is
// reported, since the value read is then not the one the administrator wrote.
bool ReadNumber(const XMLElement* element, const char* name, std::uint32_t& value, std::uint64_t max) {
    const char* text = FindAttribute(element, name);
    if (text == nullptr) return false;
    const char* cursor = text;
    while (IsBlank(*cursor)) ++cursor;
    std::uint64_t whole = 0;
    for (const char* digit = cursor; IsDigit(*digit) && whole <= max; ++digit)
        whole = whole * 10u + static_cast<std::uint64_t>(*digit - '0');
    const bool scanned = ScanDigits(cursor, value);
    if (!scanned || *cursor != '\0' || whole > max)
        ULOG_WARNING("Attribute '%s' holds '%s', not a number in its range", name,
                     Utilities::LogSafeText(text).c_str());
    return true;
}

bool readAttribute(const XMLElement* element, const char* name, std::uint32_t& value) {
    return ReadNumber(element, name, value, std::numeric_limits<std::uint32_t>::max());
}

bool readAttribute(const XMLElement* element, const char* name, std::uint16_t& value) {
    std::uint32_t wide = value;
    if (!ReadNumber(element, name, wide, std::numeric_limits<std::uint16_t>::max())) return false;
    value = static_cast<std::uint16_t>(wide & 0xFFFFu);
    return true;
}

bool readAttribute(const XMLElement* element, const char* name, bool& value) {
    const char* text = FindAttribute(element, name);
    if (text == nullptr) return false;
    const char* cursor = text;
    while (IsBlank(*cursor)) ++cursor;
    if (*cursor == '+' || *cursor == '-') ++cursor;
    if (IsDigit(*cursor)) {
        // Non-zero as a decimal integer, judged by the digits so that no
        // overlong run can wrap to zero.
        bool nonZero = false;
        for (; IsDigit(*cursor); ++cursor) nonZero = nonZero || *cursor != '0';
        value = nonZero;
    } else if (std::strcmp(text, "true") == 0) {
        value = true;
    } else if (std::strcmp(text, "false") == 0) {
        value = false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Secrets

// The installation's cipher key, read once per load or save and wiped after.
class InstallationKey {
public:
    InstallationKey() : ok_(Utilities::InstallationSettings::GetCipherKey(key_)) {}
    ~InstallationKey() { OPENSSL_cleanse(key_.data(), key_.size()); }
    InstallationKey(const InstallationKey&) = delete;
    InstallationKey& operator=(const InstallationKey&) = delete;

    bool ok() const { return ok_; }
    const std::uint8_t* data() const { return key_.data(); }

private:
    Utilities::InstallationSettings::CipherKey key_{};
    bool ok_;
};

// A secret the agent wrote deciphers to a text that enciphers back to exactly
// the stored form (so its padding is the cipher's own) and is well-formed
// UTF-8. Under another installation's key, or for a text that is no stored
// form, that fails but for a vanishing chance.
bool Decipher(const DualString& stored, const InstallationKey& key, DualString& plain) {
    DualString candidate;
    if (!Cipher::DecryptWithKey(stored.c_str(), key.data(), candidate)) return false;
    if (!(Cipher::EncryptWithKey(candidate.c_str(), key.data()) == stored)) return false;
    if (Utf16ToUtf8(Utf8ToUtf16(candidate.c_str()).c_str()) != candidate.str()) return false;
    plain = candidate;
    return true;
}

// The API key may be typed into the file in plain; one the agent wrote is
// also free of control characters.
bool DecipherApiKey(const DualString& stored, const InstallationKey& key, DualString& plain) {
    DualString candidate;
    if (!Decipher(stored, key, candidate)) return false;
    for (unsigned char c : candidate.str()) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    plain = candidate;
    return true;
}

// Base64 of whole cipher blocks, as every stored form is.
bool HasStoredForm(const DualString& text) {
    DualString scratch;
    return !text.empty() && Cipher::DecryptWithKey(text.c_str(), std::array<std::uint8_t, 16>{}.data(), scratch);
}

// ---------------------------------------------------------------------------
// The format as data: attribute tables in the order of reading and writing.

enum class Secret {
    kNone,
    kAlways,          // always stored enciphered
    kWhenEnciphered,  // a plain hexadecimal shared key typed into the file is kept
    kApiKey,          // plain or enciphered, see DecipherApiKey
};

template <typename Record>
using Member =
    std::variant<DualString Record::*, std::uint32_t Record::*, std::uint16_t Record::*, bool Record::*>;

template <typename Record>
struct Attribute {
    const char* name;
    Member<Record> member;
    Secret secret = Secret::kNone;
    // Where the stored text of a secret that did not decipher is kept.
    DualString Record::*unread = nullptr;
};

template <typename Record>
struct ListFormat {
    const char* listName;
    const char* entryName;
    std::span<const Attribute<Record>> written;
    std::span<const Attribute<Record>> read;
};

using C = VeldrakeConfig;
const Attribute<C> kSettings[] = {
    {"BindIp", &C::BindIp},
    {"Port", &C::Port},
    {"SyncPort", &C::SyncPort},
    {"RpcIp", &C::RpcIp},
    {"RpcPort", &C::RpcPort},
    {"SSOHttpServerPort", &C::SSOHttpServerPort},
    {"CurrentProtocolVersion", &C::CurrentProtocolVersion},
    {"LoggingLevel", &C::LoggingLevel},
    {"ThreadMaxCount", &C::ThreadMaxCount},
    {"CacheDuration", &C::CacheDuration},
    {"SaveUsers", &C::SaveUsers},
    {"ScanUsers", &C::ScanUsers},
    {"ScanUsersInterval", &C::ScanUsersInterval},
    {"UserQueryMethodsOrder", &C::UserQueryMethodsOrder},
    {"PrefixNameType", &C::PrefixNameType},
    {"EventLogSeekBackOffset", &C::EventLogSeekBackOffset},
    {"NetAPIRetry", &C::NetAPIRetry},
    {"InstallationInfoSent", &C::InstallationInfoSent},
    {"ServiceLogonUserName", &C::ServiceLogonUserName},
    {"ServiceLogonPasswd", &C::ServiceLogonPasswd, Secret::kAlways, &C::UnreadServiceLogonPasswd},
    {"SharedAPIKey", &C::SharedAPIKey, Secret::kApiKey, &C::UnreadSharedAPIKey},
    {"EnableDoubleCheck", &C::EnableDoubleCheck},
};

using A = ApplianceInfo;
const Attribute<A> kApplianceAttributes[] = {
    {"Index", &A::Index},
    {"FriendlyName", &A::FriendlyName},
    {"Ip", &A::Ip},
    {"Port", &A::Port},
    {"SharedKey", &A::SharedKey, Secret::kWhenEnciphered, &A::UnreadSecret},
    {"Disabled", &A::Disabled},
};
const ListFormat<A> kAppliances{"Appliances", "Appliance", kApplianceAttributes, kApplianceAttributes};

using D = DCInfo;
const Attribute<D> kDCAttributes[] = {
    {"Index", &D::Index},
    {"Ip", &D::Ip},
    {"FriendlyName", &D::FriendlyName},
    {"UserName", &D::UserName},
    {"Passwd", &D::Passwd, Secret::kAlways, &D::UnreadSecret},
    {"MonitorMethods", &D::MonitorMethods},
    {"EventPollingInterval", &D::EventPollingInterval},
    {"SessionTablePollingInterval", &D::SessionTablePollingInterval},
    {"Disabled", &D::Disabled},
};
const ListFormat<D> kDomainControllers{"DomainControllers", "DomainController", kDCAttributes, kDCAttributes};

using E = eDirectoryInfo;
const Attribute<E> keDirectoryAttributes[] = {
    {"Index", &E::Index},
    {"Ip", &E::Ip},
    {"Port", &E::Port},
    {"UserDN", &E::UserDN},
    {"Passwd", &E::Passwd, Secret::kAlways, &E::UnreadSecret},
    {"BaseDN", &E::BaseDN},
    {"PollingInterval", &E::PollingInterval},
    {"UsingSSL", &E::UsingSSL},
    {"Disabled", &E::Disabled},
};
const ListFormat<E> keDirectories{"eDirectories", "eDirectory", keDirectoryAttributes, keDirectoryAttributes};

using R = RemoteAgentInfo;
const Attribute<R> kRemoteAgentAttributes[] = {
    {"Index", &R::Index}, {"FriendlyName", &R::FriendlyName}, {"Ip", &R::Ip},
    {"Port", &R::Port},   {"Disabled", &R::Disabled},
};
const ListFormat<R> kRemoteAgents{"RemoteAgents", "RemoteAgent", kRemoteAgentAttributes,
                                  kRemoteAgentAttributes};

// Exchange servers are written and read in different orders; both belong to
// the format.
using X = ExchangeServerInfo;
const Attribute<X> kExchangeWritten[] = {
    {"Index", &X::Index},
    {"Ip", &X::Ip},
    {"FriendlyName", &X::FriendlyName},
    {"UserName", &X::UserName},
    {"Passwd", &X::Passwd, Secret::kAlways, &X::UnreadSecret},
    {"MonitorMethod", &X::MonitorMethod},
    {"EventPollingInterval", &X::EventPollingInterval},
    {"Disabled", &X::Disabled},
};
const Attribute<X> kExchangeRead[] = {
    {"Index", &X::Index},
    {"FriendlyName", &X::FriendlyName},
    {"UserName", &X::UserName},
    {"Passwd", &X::Passwd, Secret::kAlways, &X::UnreadSecret},
    {"Ip", &X::Ip},
    {"MonitorMethod", &X::MonitorMethod},
    {"EventPollingInterval", &X::EventPollingInterval},
    {"Disabled", &X::Disabled},
};
const ListFormat<X> kExchangeServers{"ExchangeServers", "ExchangeServer", kExchangeWritten, kExchangeRead};

using T = TerminalServerInfo;
const Attribute<T> kTerminalServerAttributes[] = {
    {"Index", &T::Index},
    {"Ip", &T::Ip},
    {"FriendlyName", &T::FriendlyName},
    {"UserName", &T::UserName},
    {"Passwd", &T::Passwd, Secret::kAlways, &T::UnreadSecret},
    {"MonitorMethods", &T::MonitorMethods},
    {"EventPollingInterval", &T::EventPollingInterval},
    {"Disabled", &T::Disabled},
};
const ListFormat<T> kTerminalServers{"TerminalServers", "TerminalServer", kTerminalServerAttributes,
                                     kTerminalServerAttributes};

constexpr const char* kExcludedUserNames = "ExcludedUserNames";
constexpr const char* kExcludedUserName = "ExcludedUserName";
const char* const kDefaultExcludedUserNames[] = {"IUSR_*",        "IWAM_*",      "SM_*",
                                                 "McAfeeMVSUser", "VMWARE_USER", "VMWAREUSER"};

// ---------------------------------------------------------------------------
// Reading and writing records by table

template <typename Record>
void ReadAttributes(const XMLElement* element, std::span<const Attribute<Record>> table, Record& record) {
    for (const Attribute<Record>& attribute : table) {
        std::visit([&](auto member) { readAttribute(element, attribute.name, record.*member); },
                   attribute.member);
    }
}

// Deciphers the secrets of a record just read from the element. A secret the
// element lacks keeps its value, which is plain already. One that does not
// decipher is never re-enciphered: its stored text is kept for the next save,
// its value is empty, and a record names it. A stored-looking API key is
// taken as typed by hand unless another secret of the file has failed too.
// The number of secrets that failed.
template <typename Record>
int DecipherSecrets(const XMLElement* element, std::span<const Attribute<Record>> table, Record& record,
                    const InstallationKey& key, const std::string& owner, int failedBefore) {
    int failed = 0;
    for (const Attribute<Record>& attribute : table) {
        if (attribute.secret == Secret::kNone || element->Attribute(attribute.name) == nullptr) continue;
        DualString& value = record.*std::get<DualString Record::*>(attribute.member);
        DualString plain;
        bool ok = value.empty();
        switch (attribute.secret) {
            case Secret::kAlways:
                ok = ok || Decipher(value, key, plain);
                break;
            case Secret::kWhenEnciphered:
                if (!Cipher::IsEncrypted(value)) continue;
                ok = ok || Decipher(value, key, plain);
                break;
            case Secret::kApiKey:
                if (ok) continue;
                ok = DecipherApiKey(value, key, plain);
                if (!ok && (failedBefore + failed == 0 || !HasStoredForm(value))) continue;
                break;
            case Secret::kNone:
                break;
        }
        if (ok) {
            value = plain;
            continue;
        }
        ++failed;
        ULOG_ERROR("Could not decipher '%s' of %s with the key of this installation's installation.conf; "
                   "its stored text is kept and %s",
                   attribute.name, owner.c_str(),
                   attribute.secret == Secret::kApiKey ? "every call with an API key is refused"
                                                       : "it is not used");
        if (attribute.unread != nullptr) record.*attribute.unread = value;
        value = DualString();
    }
    return failed;
}

// Who a record is, for the records of the load.
template <typename Record>
std::string Owner(const ListFormat<Record>& format, const Record& record) {
    return std::string(format.entryName) + "(" + Utilities::LogSafeText(record.Ip.c_str()) +
           "), index(" + std::to_string(record.Index) + ")";
}

template <typename Record>
void WriteAttributes(XMLElement* element, std::span<const Attribute<Record>> table, const Record& record,
                     const InstallationKey& key) {
    for (const Attribute<Record>& attribute : table) {
        std::visit(
            [&](auto member) {
                const auto& value = record.*member;
                using Value = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, DualString>) {
                    if (attribute.secret == Secret::kNone) {
                        element->SetAttribute(attribute.name, value.c_str());
                    } else if (attribute.unread != nullptr && !(record.*attribute.unread).empty()) {
                        element->SetAttribute(attribute.name, (record.*attribute.unread).c_str());
                    } else {
                        element->SetAttribute(attribute.name,
                                              Cipher::EncryptWithKey(value.c_str(), key.data()).c_str());
                    }
                } else if constexpr (std::is_same_v<Value, bool>) {
                    element->SetAttribute(attribute.name, value ? "1" : "0");
                } else {
                    element->SetAttribute(attribute.name, std::to_string(value).c_str());
                }
            },
            attribute.member);
    }
}

template <typename Record>
void ReadList(const XMLElement* veldrake, const ListFormat<Record>& format, std::vector<Record>& list,
              const InstallationKey& key, std::uint32_t protocolVersion) {
    const XMLElement* listElement = veldrake->FirstChildElement(format.listName);
    if (listElement == nullptr) return;
    list.clear();
    for (const XMLElement* entry = listElement->FirstChildElement(format.entryName); entry != nullptr;
         entry = entry->NextSiblingElement(format.entryName)) {
        Record record;
        ReadAttributes(entry, format.read, record);
        if (DecipherSecrets(entry, format.read, record, key, Owner(format, record), 0) > 0) {
            record.HealthStatus = 2;
            record.Hint = "Secret cannot be deciphered";
        }
        if (record.Disabled) {
            record.HealthStatus = 2;
            record.Hint = "Disabled";
        }
        if constexpr (std::is_same_v<Record, ApplianceInfo>) record.ProtocolVersion = protocolVersion;
        list.push_back(record);
    }
}

template <typename Record>
void WriteList(XMLElement* veldrake, const ListFormat<Record>& format, const std::vector<Record>& list,
               const InstallationKey& key) {
    XMLElement* listElement = veldrake->InsertNewChildElement(format.listName);
    for (const Record& record : list) {
        WriteAttributes(listElement->InsertNewChildElement(format.entryName), format.written, record, key);
    }
}

std::mutex gDefaultPathMutex;
DualString gDefaultPath;

bool ResolvePath(const DualString& path, DualString& resolved) {
    if (!path.empty()) {
        resolved = path;
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(gDefaultPathMutex);
        if (!gDefaultPath.empty()) {
            resolved = gDefaultPath;
            return true;
        }
    }
    DualString module;
    if (!Utilities::System::GetModulePath(module)) return false;
    resolved = Utilities::Path::GetDirectory(module);
    return Utilities::Path::Append(resolved, kConfigFileName);
}

// The whole file; the result is tinyxml2's error number for what went wrong,
// so that the record reads as the library's own load would report it.
unsigned ReadDocument(const DualString& path, std::string& text) {
    Utilities::FileImpl file(path);
    const Utilities::FileHandle handle = file.open(true);
    if (handle == Utilities::kInvalidFileHandle) return tinyxml2::XML_ERROR_FILE_NOT_FOUND;
    char buffer[65536];
    for (;;) {
        const std::int64_t count = Utilities::FileRead(handle, buffer, sizeof buffer);
        if (count < 0) return tinyxml2::XML_ERROR_FILE_READ_ERROR;
        if (count == 0) return tinyxml2::XML_SUCCESS;
        text.append(buffer, static_cast<size_t>(count));
    }
}

using FileState = std::pair<std::uint64_t, std::uint64_t>;

// The file's last-write time and size; false when it cannot be opened.
bool ReadFileState(const DualString& path, FileState& state) {
    Utilities::FileImpl file(path);
    const Utilities::FileHandle handle = file.open(true);
    return handle != Utilities::kInvalidFileHandle && Utilities::FileGetLastWriteTime(handle, state.first) &&
           Utilities::FileGetSize(handle, state.second);
}

// Copies a config.xml edited by hand to "config.xml.edited-<local time>"
// (0600, never over an earlier copy); `kept` names the copy.
bool KeepEditedCopy(const DualString& path, DualString& kept) {
    std::string text;
    if (ReadDocument(path, text) != tinyxml2::XML_SUCCESS) return false;
    const Utilities::DateTime now = Utilities::DateTime::LocalNow();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u", unsigned(now.year), unsigned(now.month),
                  unsigned(now.day), unsigned(now.hour), unsigned(now.minute), unsigned(now.second));
    const std::string base = path.str() + ".edited-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        kept = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (Utilities::CreateWholeFile(kept, text, 0600)) return true;
        if (Utilities::System::GetLastError() != Utilities::ErrorCode::kAlreadyExists) return false;
    }
    return false;
}

// ---------------------------------------------------------------------------
// List operations shared by the six kinds

// An entry whose secret did not decipher is not used: every copy handed out
// reads as disabled (the stored flag is untouched, so the file keeps it).
template <typename Record>
bool IsUnusable(const Record& record) {
    if constexpr (requires { record.UnreadSecret; }) return !record.UnreadSecret.empty();
    return false;
}

template <typename Record>
bool IsEnabled(const Record& record) {
    return !record.Disabled && !IsUnusable(record);
}

template <typename Record>
void CopyOut(const Record& record, Record& info) {
    info = record;
    if (IsUnusable(record)) info.Disabled = true;
}

template <typename Record>
std::uint32_t CountOf(const std::vector<Record>& list, bool enabledOnly) {
    std::uint32_t count = 0;
    for (const Record& record : list) {
        if (!enabledOnly || IsEnabled(record)) ++count;
    }
    return count;
}

template <typename Record>
bool CopyAt(const std::vector<Record>& list, std::uint32_t position, Record& info) {
    if (position >= list.size()) return false;
    CopyOut(list[position], info);
    return true;
}

template <typename Record, typename Predicate>
Record* FindFirst(std::vector<Record>& list, Predicate predicate) {
    for (Record& record : list) {
        if (predicate(record)) return &record;
    }
    return nullptr;
}

template <typename Record, typename Predicate>
bool CopyFirst(std::vector<Record>& list, Predicate predicate, Record& info) {
    const Record* found = FindFirst(list, predicate);
    if (found == nullptr) return false;
    CopyOut(*found, info);
    return true;
}

template <typename Record>
bool CopyByIndex(std::vector<Record>& list, std::uint32_t index, Record& info) {
    return CopyFirst(
        list, [&](const Record& r) { return r.Index == index; }, info);
}

template <typename Record>
bool CopyByIp(std::vector<Record>& list, const DualString& ip, Record& info) {
    return CopyFirst(
        list, [&](const Record& r) { return r.Ip == ip; }, info);
}

template <typename Record>
bool CopyByDomainName(std::vector<Record>& list, const DualString& name, Record& info) {
    return CopyFirst(
        list, [&](const Record& r) { return r.DomainName.compareNoCase(name) == 0; }, info);
}

template <typename Record>
bool CopyByNetBIOSName(std::vector<Record>& list, const DualString& name, Record& info) {
    return CopyFirst(
        list, [&](const Record& r) { return r.NetBIOSName.compareNoCase(name) == 0; }, info);
}

template <typename Record>
bool Append(std::vector<Record>& list, Record& info) {
    std::uint32_t highest = 0;
    for (const Record& record : list) highest = std::max(highest, record.Index);
    // A list that already holds the largest Index has no next one; wrapping to
    // 0 would give two entries the same identity.
    if (!list.empty() && highest == std::numeric_limits<std::uint32_t>::max()) return false;
    info.Index = list.empty() ? 1 : highest + 1;
    list.push_back(info);
    return true;
}

template <typename Record>
bool RemoveByIndex(std::vector<Record>& list, std::uint32_t index) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->Index == index) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

template <typename Value>
void MergeField(Value& stored, const Value& oldValue, const Value& newValue) {
    if (!(newValue == oldValue)) stored = newValue;
}

#define QM_MERGE(field) MergeField(stored.field, oldInfo.field, newInfo.field)

void Merge(ApplianceInfo& stored, const ApplianceInfo& oldInfo, const ApplianceInfo& newInfo) {
    QM_MERGE(FriendlyName), QM_MERGE(Ip), QM_MERGE(Port), QM_MERGE(SharedKey), QM_MERGE(ProtocolVersion);
    QM_MERGE(SourceCount), QM_MERGE(VerifyId), QM_MERGE(SerialNumber), QM_MERGE(HealthStatus);
    QM_MERGE(Hint), QM_MERGE(Disabled);
    if (!(newInfo.SharedKey == oldInfo.SharedKey)) stored.UnreadSecret = DualString();
}

void Merge(DCInfo& stored, const DCInfo& oldInfo, const DCInfo& newInfo) {
    QM_MERGE(Ip), QM_MERGE(FriendlyName), QM_MERGE(DomainName), QM_MERGE(NetBIOSName), QM_MERGE(UserName);
    QM_MERGE(Passwd), QM_MERGE(MonitorMethods), QM_MERGE(EventPollingInterval);
    QM_MERGE(SessionTablePollingInterval), QM_MERGE(HealthStatus), QM_MERGE(Hint), QM_MERGE(Disabled);
    if (!(newInfo.Passwd == oldInfo.Passwd)) stored.UnreadSecret = DualString();
}

void Merge(TerminalServerInfo& stored, const TerminalServerInfo& oldInfo, const TerminalServerInfo& newInfo) {
    QM_MERGE(Ip), QM_MERGE(FriendlyName), QM_MERGE(DomainName), QM_MERGE(NetBIOSName), QM_MERGE(ComputerName);
    QM_MERGE(UserName), QM_MERGE(Passwd), QM_MERGE(MonitorMethods), QM_MERGE(EventPollingInterval);
    QM_MERGE(HealthStatus), QM_MERGE(Hint), QM_MERGE(Disabled);
    if (!(newInfo.Passwd == oldInfo.Passwd)) stored.UnreadSecret = DualString();
}

void Merge(ExchangeServerInfo& stored, const ExchangeServerInfo& oldInfo, const ExchangeServerInfo& newInfo) {
    QM_MERGE(FriendlyName), QM_MERGE(Ip), QM_MERGE(DomainName), QM_MERGE(NetBIOSName), QM_MERGE(UserName);
    QM_MERGE(Passwd), QM_MERGE(MonitorMethod), QM_MERGE(EventPollingInterval), QM_MERGE(HealthStatus);
    QM_MERGE(Hint), QM_MERGE(Disabled);
    if (!(newInfo.Passwd == oldInfo.Passwd)) stored.UnreadSecret = DualString();
}

void Merge(eDirectoryInfo& stored, const eDirectoryInfo& oldInfo, const eDirectoryInfo& newInfo) {
    QM_MERGE(Ip), QM_MERGE(Port), QM_MERGE(UserDN), QM_MERGE(Passwd), QM_MERGE(BaseDN);
    QM_MERGE(PollingInterval), QM_MERGE(UsingSSL), QM_MERGE(HealthStatus), QM_MERGE(Hint), QM_MERGE(Disabled);
    if (!(newInfo.Passwd == oldInfo.Passwd)) stored.UnreadSecret = DualString();
}

void Merge(RemoteAgentInfo& stored, const RemoteAgentInfo& oldInfo, const RemoteAgentInfo& newInfo) {
    QM_MERGE(Ip), QM_MERGE(Port), QM_MERGE(FriendlyName), QM_MERGE(HealthStatus), QM_MERGE(Hint);
    QM_MERGE(PeerStartTime), QM_MERGE(Disabled);
}

#undef QM_MERGE

template <typename Record>
bool Update(std::vector<Record>& list, const Record& oldInfo, const Record& newInfo) {
    Record* stored = FindFirst(list, [&](const Record& r) { return r.Index == oldInfo.Index; });
    if (stored == nullptr) return false;
    Merge(*stored, oldInfo, newInfo);
    return true;
}

bool MatchesAny(const std::vector<DualString>& patterns, const DualString& name) {
    if (patterns.empty()) return false;
    const std::u16string wideName = Utf8ToUtf16(name.c_str());
    for (const DualString& pattern : patterns) {
        if (Utilities::MatchSpec(wideName, Utf8ToUtf16(pattern.c_str()))) return true;
    }
    return false;
}

}  // namespace

VeldrakeConfig::VeldrakeConfig() {
    Utilities::InstallationSettings::GetDefaultApiKey(SharedAPIKey);
}

VeldrakeConfig::VeldrakeConfig(BuiltInOnly) {}

void VeldrakeConfig::setDefaultPath(const DualString& path) {
    std::lock_guard<std::mutex> guard(gDefaultPathMutex);
    gDefaultPath = path;
}

VeldrakeConfig::~VeldrakeConfig() = default;

// ---------------------------------------------------------------------------
// config.xml

bool VeldrakeConfig::loadFromFile(const DualString& path) {
    SyncLock lock(this);
    DualString resolved;
    if (!ResolvePath(path, resolved)) return false;
    // Taken before the text: an edit in between then counts as unread.
    noteFileState(resolved);
    std::string document;
    const unsigned error = ReadDocument(resolved, document);
    if (error != tinyxml2::XML_SUCCESS) {
        ULOG_ERROR("Could not load config.xml, errorCode(%u)", error);
        return false;
    }
    return loadFromString(document);
}

bool VeldrakeConfig::loadFromString(const std::string& text) {
    SyncLock lock(this);
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError error = document.Parse(text.data(), text.size());
    if (error != tinyxml2::XML_SUCCESS) {
        ULOG_ERROR("Could not load config.xml, errorCode(%u)", static_cast<unsigned>(error));
        // The number alone does not tell an administrator which line to mend.
        ULOG_ERROR("config.xml line(%d): %s", document.ErrorLineNum(),
                   Utilities::LogSafeText(document.ErrorStr()).c_str());
        return false;
    }
    const XMLElement* root = document.FirstChildElement();
    const XMLElement* veldrake = root ? root->FirstChildElement("Veldrake") : nullptr;
    if (veldrake == nullptr) {
        ULOG_ERROR("Invalid config.xml");
        return false;
    }
    ReadAttributes<C>(veldrake, kSettings, *this);
    const VeldrakeConfig builtIn{BuiltInOnly{}};
    // A level name the agent does not know would leave the verbosity where
    // it was, silently.
    if (!IsLoggingLevelName(LoggingLevel)) {
        ULOG_WARNING("Attribute 'LoggingLevel' holds '%s', not a level name; the default '%s' is used",
                     Utilities::LogSafeText(LoggingLevel.str()).c_str(), builtIn.LoggingLevel.c_str());
        LoggingLevel = builtIn.LoggingLevel;
    }
    // Values that would silently stop the agent: no blocking job would ever
    // run (no user query answered, no sync), or the users would be scanned
    // every second.
    struct Required {
        const char* name;
        std::uint32_t C::*setting;
    };
    for (const Required& r : {Required{"ThreadMaxCount", &C::ThreadMaxCount},
                              Required{"ScanUsersInterval", &C::ScanUsersInterval}}) {
        if (this->*r.setting != 0) continue;
        this->*r.setting = builtIn.*r.setting;
        ULOG_ERROR("Setting '%s' of 0 is not usable, the default %u is used", r.name,
                   unsigned(this->*r.setting));
    }

    // Without the installation key the secrets cannot be read; going on would
    // run with empty passwords (the key reader has logged why).
    const InstallationKey key;
    if (!key.ok()) return false;
    DecipherSecrets<C>(veldrake, kSettings, *this, key, "the agent settings", 0);
    // A key that did not decipher stays unusable: the default would let in
    // callers that the stored key refuses.
    if (SharedAPIKey.empty() && UnreadSharedAPIKey.empty() &&
        !Utilities::InstallationSettings::GetDefaultApiKey(SharedAPIKey))
        return false;

    ReadList(veldrake, kAppliances, Appliances, key, CurrentProtocolVersion);
    ReadList(veldrake, kDomainControllers, DomainControllers, key, CurrentProtocolVersion);
    ReadList(veldrake, keDirectories, eDirectories, key, CurrentProtocolVersion);
    ReadList(veldrake, kRemoteAgents, RemoteAgents, key, CurrentProtocolVersion);
    ReadList(veldrake, kExchangeServers, ExchangeServers, key, CurrentProtocolVersion);
    ReadList(veldrake, kTerminalServers, TerminalServers, key, CurrentProtocolVersion);

    if (const XMLElement* excluded = veldrake->FirstChildElement(kExcludedUserNames)) {
        ExcludedUserNames.clear();
        for (const XMLElement* entry = excluded->FirstChildElement(kExcludedUserName); entry != nullptr;
             entry = entry->NextSiblingElement(kExcludedUserName)) {
            // An element without text is skipped: an empty pattern matches no name.
            if (const char* pattern = entry->GetText()) ExcludedUserNames.emplace_back(pattern);
        }
    } else {
        for (const char* pattern : kDefaultExcludedUserNames) ExcludedUserNames.emplace_back(pattern);
    }
    return true;
}

bool VeldrakeConfig::serialize(std::string& text) {
    // Never store secrets enciphered under no key or as empty values.
    const InstallationKey key;
    if (!key.ok()) return false;

    tinyxml2::XMLDocument document;
    XMLElement* root = document.NewElement("Quillmark");
    document.InsertEndChild(root);
    XMLElement* veldrake = root->InsertNewChildElement("Veldrake");
    WriteAttributes<C>(veldrake, kSettings, *this, key);
    WriteList(veldrake, kAppliances, Appliances, key);
    WriteList(veldrake, kDomainControllers, DomainControllers, key);
    WriteList(veldrake, keDirectories, eDirectories, key);
    WriteList(veldrake, kRemoteAgents, RemoteAgents, key);
    WriteList(veldrake, kExchangeServers, ExchangeServers, key);
    XMLElement* excluded = veldrake->InsertNewChildElement(kExcludedUserNames);
    for (const DualString& pattern : ExcludedUserNames) {
        excluded->InsertNewChildElement(kExcludedUserName)->SetText(pattern.c_str());
    }
    WriteList(veldrake, kTerminalServers, TerminalServers, key);

    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    text.assign(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
    return true;
}

bool VeldrakeConfig::saveToFile(const DualString& path) {
    SyncLock lock(this);
    std::string text;
    DualString resolved, failure;
    if (!serialize(text) || !ResolvePath(path, resolved)) return false;
    return writeFile(saves_.ticket(), resolved, text, failure);
}

bool VeldrakeConfig::save(const DualString& path) {
    DualString failure;
    return save(path, failure);
}

bool VeldrakeConfig::save(const DualString& path, DualString& failure) {
    std::string text;
    std::uint64_t ticket = 0;
    {
        SyncLock lock(this);
        if (!serialize(text)) {
            failure = "the installation settings (installation.conf) cannot be read";
            return false;
        }
        ticket = saves_.ticket();
    }
    DualString resolved;
    if (!ResolvePath(path, resolved)) {
        failure = "the program's folder is unknown";
        return false;
    }
    return writeFile(ticket, resolved, text, failure);
}

bool VeldrakeConfig::writeFile(std::uint64_t ticket, const DualString& path, const std::string& text,
                               DualString& failure) {
    std::lock_guard<std::mutex> guard(files_);
    const auto known = fileStates_.find(path.str());
    FileState now;
    if (known != fileStates_.end() && ReadFileState(path, now) && now != known->second) {
        DualString kept;
        if (!KeepEditedCopy(path, kept)) {
            failure = "config.xml was changed by hand and its copy could not be kept (" +
                      Utilities::System::GetLastErrorMessage().str() + ")";
            ULOG_ERROR("config.xml(%s) was changed by hand since the agent read it, and the edited file "
                       "could not be kept aside: config.xml is left as it is, errMsg(%s)",
                       path.c_str(), Utilities::System::GetLastErrorMessage().c_str());
            return false;
        }
        ULOG_ERROR("config.xml was changed by hand since the agent read it; the edited file is kept as "
                   "'%s' and config.xml is written from the running configuration",
                   kept.c_str());
    }
    if (!saves_.write(ticket, path, text, 0600)) {
        failure = Utilities::System::GetLastErrorMessage();
        return false;
    }
    if (ReadFileState(path, now)) fileStates_[path.str()] = now;
    return true;
}

void VeldrakeConfig::noteFileState(const DualString& path) {
    std::lock_guard<std::mutex> guard(files_);
    FileState now;
    if (ReadFileState(path, now)) {
        fileStates_[path.str()] = now;
    } else {
        fileStates_.erase(path.str());
    }
}

// ---------------------------------------------------------------------------
// Single settings

DualString VeldrakeConfig::getBindIp() {
    SyncLock lock(this);
    return BindIp;
}

DualString VeldrakeConfig::getLoggingLevel() {
    SyncLock lock(this);
    return LoggingLevel;
}

bool VeldrakeConfig::getSaveUsers() {
    SyncLock lock(this);
    return SaveUsers;
}

bool VeldrakeConfig::getScanUsers() {
    SyncLock lock(this);
    return ScanUsers;
}

void VeldrakeConfig::getUserQueryMethods(std::vector<std::uint32_t>& methods) {
    SyncLock lock(this);
    // "%u,%u": the second number is read only after the first and a comma.
    const char* text = UserQueryMethodsOrder.c_str();
    std::uint32_t first = 0, second = 0;
    if (ScanDigits(text, first) && *text == ',') {
        ++text;
        while (IsBlank(*text)) ++text;
        ScanDigits(text, second);
    }
    if (first != 0) methods.push_back(first);
    if (second != 0) methods.push_back(second);
}

DualString VeldrakeConfig::getUserQueryMethodsOrder() {
    SyncLock lock(this);
    return UserQueryMethodsOrder;
}

DualString VeldrakeConfig::setUserQueryMethodsOrder(const DualString& order) {
    SyncLock lock(this);
    DualString previous = UserQueryMethodsOrder;
    UserQueryMethodsOrder = order;
    return previous;
}

void VeldrakeConfig::getPrefixNameType(std::uint32_t& type) {
    SyncLock lock(this);
    type = PrefixNameType;
}

void VeldrakeConfig::setInstallationInfoSent() {
    SyncLock lock(this);
    InstallationInfoSent = true;
}

void VeldrakeConfig::getServiceLogonCredential(DualString& userName, DualString& password) {
    SyncLock lock(this);
    userName = ServiceLogonUserName;
    password = ServiceLogonPasswd;
}

void VeldrakeConfig::getEnableDoubleCheck(bool& enabled) {
    SyncLock lock(this);
    enabled = EnableDoubleCheck;
}

bool VeldrakeConfig::isServiceUserName(const DualString& name) {
    SyncLock lock(this);
    return MatchesAny(ServiceUserNames, name);
}

bool VeldrakeConfig::isExcludedUserName(const DualString& name) {
    SyncLock lock(this);
    return MatchesAny(ExcludedUserNames, name);
}

void VeldrakeConfig::getAuthenticationServers(std::vector<DualString>& ips,
                                              std::vector<std::uint32_t>& types) {
    SyncLock lock(this);
    auto collect = [&](const auto& list, std::uint32_t type) {
        for (const auto& record : list) {
            if (!IsEnabled(record)) continue;
            ips.push_back(record.Ip);
            types.push_back(type);
        }
    };
    collect(DomainControllers, 4);
    collect(eDirectories, 8);
    collect(ExchangeServers, 16);
    collect(TerminalServers, 32);
}

// ---------------------------------------------------------------------------
// Appliances

std::uint32_t VeldrakeConfig::getApplianceCount() {
    SyncLock lock(this);
    return CountOf(Appliances, false);
}

bool VeldrakeConfig::getApplianceAt(std::uint32_t position, ApplianceInfo& info) {
    SyncLock lock(this);
    return CopyAt(Appliances, position, info);
}

bool VeldrakeConfig::getApplianceByIndex(std::uint32_t index, ApplianceInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(Appliances, index, info);
}

bool VeldrakeConfig::getApplianceByIp(const DualString& ip, ApplianceInfo& info) {
    SyncLock lock(this);
    return CopyByIp(Appliances, ip, info);
}

bool VeldrakeConfig::isApplianceIp(const DualString& ip) {
    SyncLock lock(this);
    return FindFirst(Appliances, [&](const ApplianceInfo& r) { return r.Ip == ip; }) != nullptr;
}

bool VeldrakeConfig::addAppliance(ApplianceInfo& info) {
    if (info.Ip.empty() || info.Port == 0 || info.SharedKey.empty()) return false;
    SyncLock lock(this);
    return Append(Appliances, info);
}

bool VeldrakeConfig::removeAppliance(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(Appliances, index);
}

bool VeldrakeConfig::updateAppliance(const ApplianceInfo& oldInfo, const ApplianceInfo& newInfo) {
    SyncLock lock(this);
    return Update(Appliances, oldInfo, newInfo);
}

bool VeldrakeConfig::getNextVerifyId(const DualString& ip, std::uint32_t& after, std::uint32_t& before) {
    SyncLock lock(this);
    ApplianceInfo* appliance = FindFirst(Appliances, [&](const ApplianceInfo& r) { return r.Ip == ip; });
    if (appliance == nullptr) return false;
    before = appliance->VerifyId;
    after = ++appliance->VerifyId;
    return true;
}

bool VeldrakeConfig::resetVerifyId(const DualString& ip) {
    SyncLock lock(this);
    ApplianceInfo* appliance = FindFirst(Appliances, [&](const ApplianceInfo& r) { return r.Ip == ip; });
    if (appliance == nullptr) return false;
    appliance->VerifyId = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Domain controllers

std::uint32_t VeldrakeConfig::getDCCount(bool enabledOnly) {
    SyncLock lock(this);
    return CountOf(DomainControllers, enabledOnly);
}

bool VeldrakeConfig::getDCAt(std::uint32_t position, DCInfo& info) {
    SyncLock lock(this);
    return CopyAt(DomainControllers, position, info);
}

bool VeldrakeConfig::getDCByIndex(std::uint32_t index, DCInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(DomainControllers, index, info);
}

bool VeldrakeConfig::getDCByIp(const DualString& ip, DCInfo& info) {
    SyncLock lock(this);
    return CopyByIp(DomainControllers, ip, info);
}

bool VeldrakeConfig::getDCByDomainName(const DualString& name, DCInfo& info) {
    SyncLock lock(this);
    return CopyByDomainName(DomainControllers, name, info);
}

bool VeldrakeConfig::getDCByNetBIOSName(const DualString& name, DCInfo& info) {
    SyncLock lock(this);
    return CopyByNetBIOSName(DomainControllers, name, info);
}

bool VeldrakeConfig::addDC(DCInfo& info) {
    SyncLock lock(this);
    return Append(DomainControllers, info);
}

bool VeldrakeConfig::removeDC(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(DomainControllers, index);
}

bool VeldrakeConfig::updateDC(const DCInfo& oldInfo, const DCInfo& newInfo) {
    SyncLock lock(this);
    return Update(DomainControllers, oldInfo, newInfo);
}

// ---------------------------------------------------------------------------
// Terminal servers

std::uint32_t VeldrakeConfig::getTerminalServerCount(bool enabledOnly) {
    SyncLock lock(this);
    return CountOf(TerminalServers, enabledOnly);
}

bool VeldrakeConfig::getTerminalServerAt(std::uint32_t position, TerminalServerInfo& info) {
    SyncLock lock(this);
    return CopyAt(TerminalServers, position, info);
}

bool VeldrakeConfig::getTerminalServerByIndex(std::uint32_t index, TerminalServerInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(TerminalServers, index, info);
}

bool VeldrakeConfig::getTerminalServerByIp(const DualString& ip, TerminalServerInfo& info) {
    SyncLock lock(this);
    return CopyByIp(TerminalServers, ip, info);
}

bool VeldrakeConfig::getTerminalServerByDomainName(const DualString& name, TerminalServerInfo& info) {
    SyncLock lock(this);
    return CopyByDomainName(TerminalServers, name, info);
}

bool VeldrakeConfig::getTerminalServerByNetBIOSName(const DualString& name, TerminalServerInfo& info) {
    SyncLock lock(this);
    return CopyByNetBIOSName(TerminalServers, name, info);
}

bool VeldrakeConfig::addTerminalServer(TerminalServerInfo& info) {
    SyncLock lock(this);
    return Append(TerminalServers, info);
}

bool VeldrakeConfig::removeTerminalServer(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(TerminalServers, index);
}

bool VeldrakeConfig::updateTerminalServer(const TerminalServerInfo& oldInfo,
                                          const TerminalServerInfo& newInfo) {
    SyncLock lock(this);
    return Update(TerminalServers, oldInfo, newInfo);
}

bool VeldrakeConfig::isTerminalServerIp(const DualString& ip) {
    TerminalServerInfo scratch;
    return getTerminalServerByIp(ip, scratch);
}

// ---------------------------------------------------------------------------
// eDirectory servers

std::uint32_t VeldrakeConfig::geteDirectoryCount(bool enabledOnly) {
    SyncLock lock(this);
    return CountOf(eDirectories, enabledOnly);
}

bool VeldrakeConfig::geteDirectoryAt(std::uint32_t position, eDirectoryInfo& info) {
    SyncLock lock(this);
    return CopyAt(eDirectories, position, info);
}

bool VeldrakeConfig::geteDirectoryByIndex(std::uint32_t index, eDirectoryInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(eDirectories, index, info);
}

bool VeldrakeConfig::geteDirectoryByIp(const DualString& ip, eDirectoryInfo& info) {
    SyncLock lock(this);
    return CopyByIp(eDirectories, ip, info);
}

bool VeldrakeConfig::addeDirectory(eDirectoryInfo& info) {
    SyncLock lock(this);
    return Append(eDirectories, info);
}

bool VeldrakeConfig::removeeDirectory(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(eDirectories, index);
}

bool VeldrakeConfig::updateeDirectory(const eDirectoryInfo& oldInfo, const eDirectoryInfo& newInfo) {
    SyncLock lock(this);
    return Update(eDirectories, oldInfo, newInfo);
}

// ---------------------------------------------------------------------------
// Remote agents

std::uint32_t VeldrakeConfig::getRemoteAgentCount(bool enabledOnly) {
    SyncLock lock(this);
    return CountOf(RemoteAgents, enabledOnly);
}

bool VeldrakeConfig::getRemoteAgentAt(std::uint32_t position, RemoteAgentInfo& info) {
    SyncLock lock(this);
    return CopyAt(RemoteAgents, position, info);
}

bool VeldrakeConfig::getRemoteAgentByIndex(std::uint32_t index, RemoteAgentInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(RemoteAgents, index, info);
}

bool VeldrakeConfig::getRemoteAgentByIp(const DualString& ip, RemoteAgentInfo& info) {
    SyncLock lock(this);
    return CopyByIp(RemoteAgents, ip, info);
}

bool VeldrakeConfig::addRemoteAgent(RemoteAgentInfo& info) {
    SyncLock lock(this);
    return Append(RemoteAgents, info);
}

bool VeldrakeConfig::removeRemoteAgent(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(RemoteAgents, index);
}

bool VeldrakeConfig::updateRemoteAgent(const RemoteAgentInfo& oldInfo, const RemoteAgentInfo& newInfo) {
    SyncLock lock(this);
    return Update(RemoteAgents, oldInfo, newInfo);
}

// ---------------------------------------------------------------------------
// Exchange servers

std::uint32_t VeldrakeConfig::getExchangeServerCount(bool enabledOnly) {
    SyncLock lock(this);
    return CountOf(ExchangeServers, enabledOnly);
}

bool VeldrakeConfig::getExchangeServerAt(std::uint32_t position, ExchangeServerInfo& info) {
    SyncLock lock(this);
    return CopyAt(ExchangeServers, position, info);
}

bool VeldrakeConfig::getExchangeServerByIndex(std::uint32_t index, ExchangeServerInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(ExchangeServers, index, info);
}

bool VeldrakeConfig::getExchangeServerByIp(const DualString& ip, ExchangeServerInfo& info) {
    SyncLock lock(this);
    return CopyByIp(ExchangeServers, ip, info);
}

bool VeldrakeConfig::getExchangeServerByDomainName(const DualString& name, ExchangeServerInfo& info) {
    SyncLock lock(this);
    return CopyByDomainName(ExchangeServers, name, info);
}

bool VeldrakeConfig::getExchangeServerByNetBIOSName(const DualString& name, ExchangeServerInfo& info) {
    SyncLock lock(this);
    return CopyByNetBIOSName(ExchangeServers, name, info);
}

bool VeldrakeConfig::addExchangeServer(ExchangeServerInfo& info) {
    SyncLock lock(this);
    return Append(ExchangeServers, info);
}

bool VeldrakeConfig::removeExchangeServer(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(ExchangeServers, index);
}

bool VeldrakeConfig::updateExchangeServer(const ExchangeServerInfo& oldInfo,
                                          const ExchangeServerInfo& newInfo) {
    SyncLock lock(this);
    return Update(ExchangeServers, oldInfo, newInfo);
}

bool IsExcludedAccount(VeldrakeConfig& config, const DualString& name) {
    if (!name.empty() && name.str().back() == '$') return true;
    if (name.compareNoCase("SYSTEM") == 0 || name.compareNoCase("ANONYMOUS LOGON") == 0) return true;
    return config.isExcludedUserName(name) || config.isServiceUserName(name);
}
