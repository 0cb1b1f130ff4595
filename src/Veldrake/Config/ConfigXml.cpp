#include "Veldrake/Config/VeldrakeConfig.h"

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <tinyxml2.h>
#include <type_traits>
#include <variant>
#include <openssl/crypto.h>

#include "Utilities/Cipher.h"
#include "Utilities/File.h"
#include "Utilities/InstallationSettings.h"
#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"
#include "Utilities/Unicode.h"
#include "Veldrake/Config/ValueForms.h"

using tinyxml2::XMLElement;
using Utilities::DualString;
using namespace ValueForms;
using Utilities::SyncLock;

namespace {

namespace Cipher = Utilities::Cipher;
using Utilities::Unicode::Utf16ToUtf8;
using Utilities::Unicode::Utf8ToUtf16;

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
    InstallationKey() : ok_(Utilities::InstallationSettings::GetCipherKey(key_, failure_)) {}
    ~InstallationKey() { OPENSSL_cleanse(key_.data(), key_.size()); }
    InstallationKey(const InstallationKey&) = delete;
    InstallationKey& operator=(const InstallationKey&) = delete;

    bool ok() const { return ok_; }
    const std::uint8_t* data() const { return key_.data(); }
    // Why not, naming installation.conf and the reason.
    const DualString& failure() const { return failure_; }

private:
    Utilities::InstallationSettings::CipherKey key_{};
    DualString failure_;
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

// Whether an API key stored enciphered reads back as itself: no control
// characters and well-formed UTF-8. A stored text that deciphers to anything
// else is taken as a key typed by hand.
bool IsStorableApiKey(const DualString& key) {
    for (unsigned char c : key.str()) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return Utf16ToUtf8(Utf8ToUtf16(key.c_str()).c_str()) == key.str();
}

// The API key may be typed into the file in plain; one the agent wrote is
// also free of control characters.
bool DecipherApiKey(const DualString& stored, const InstallationKey& key, DualString& plain) {
    DualString candidate;
    if (!Decipher(stored, key, candidate) || !IsStorableApiKey(candidate)) return false;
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
    kApiKey,          // plain or enciphered, see DecideApiKey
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
    {"SharedAPIKey", &C::SharedAPIKey, Secret::kApiKey, &C::KeptSharedAPIKey},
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

void ReportUndeciphered(const char* name, const std::string& owner) {
    ULOG_ERROR("Could not decipher '%s' of %s with the key of this installation's installation.conf; "
               "its stored text is kept and it is not used",
               name, owner.c_str());
}

// Deciphers the secrets of a record just read from the element. A secret the
// element lacks keeps its value, which is plain already. One that does not
// decipher is never re-enciphered: its stored text is kept for the next save,
// its value is empty, and a record names it. The API key is left to
// DecideApiKey, once every secret of the file has been read.
// The number of secrets of the record that failed.
template <typename Record>
int DecipherSecrets(const XMLElement* element, std::span<const Attribute<Record>> table, Record& record,
                    const InstallationKey& key, const std::string& owner) {
    int failed = 0;
    for (const Attribute<Record>& attribute : table) {
        if (attribute.secret == Secret::kNone || attribute.secret == Secret::kApiKey ||
            element->Attribute(attribute.name) == nullptr)
            continue;
        DualString& value = record.*std::get<DualString Record::*>(attribute.member);
        if (value.empty()) continue;
        if (attribute.secret == Secret::kWhenEnciphered && !Cipher::IsEncrypted(value)) continue;
        DualString plain;
        if (Decipher(value, key, plain)) {
            value = plain;
            continue;
        }
        ++failed;
        ReportUndeciphered(attribute.name, owner);
        if (attribute.unread != nullptr) record.*attribute.unread = value;
        value = DualString();
    }
    return failed;
}

// Decided once every other secret of the file has been read, so that its
// record follows theirs whatever the order of the file. The API key may be
// typed into the file by hand. A text that has the form of cipher output and
// does not decipher is either such a key (32 hexadecimal digits are one) or
// another installation's stored key, and nothing in the file tells which:
// it is used as typed, and kept byte for byte, since enciphering it under
// this key would lose the other installation's key for good.
void DecideApiKey(VeldrakeConfig& config, bool present, const InstallationKey& key) {
    if (!present) return;
    config.KeptSharedAPIKey = DualString();
    if (config.SharedAPIKey.empty()) return;
    DualString plain;
    if (DecipherApiKey(config.SharedAPIKey, key, plain)) {
        config.SharedAPIKey = plain;
        return;
    }
    if (!HasStoredForm(config.SharedAPIKey)) {
        // Enciphered at the next save, unless it would not read back so.
        if (!IsStorableApiKey(config.SharedAPIKey)) config.KeptSharedAPIKey = config.SharedAPIKey;
        return;
    }
    ULOG_WARNING("'SharedAPIKey' of the agent settings has the form of a stored secret but does not decipher "
                 "with the key of this installation's installation.conf: it is used as a key typed by hand and "
                 "written back unchanged at every save, as it may also be another installation's stored key. "
                 "To settle it, put back the installation.conf it was enciphered under (it then deciphers), or "
                 "stop the agent and type a new key into config.xml (one not of the stored form is stored "
                 "enciphered at the next save)");
    config.KeptSharedAPIKey = config.SharedAPIKey;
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
        if (DecipherSecrets(entry, format.read, record, key, Owner(format, record)) > 0) {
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

// The whole file with its state from the same descriptor; the result is
// tinyxml2's error number for what went wrong, so that the record reads as the
// library's own load would report it.
unsigned ReadDocument(const DualString& path, std::string& text, Utilities::FileState& state) {
    Utilities::FileImpl file(path);
    const Utilities::FileHandle handle = file.open(true);
    if (handle == Utilities::kInvalidFileHandle) return tinyxml2::XML_ERROR_FILE_NOT_FOUND;
    if (!Utilities::FileGetState(handle, state)) return tinyxml2::XML_ERROR_FILE_READ_ERROR;
    char buffer[65536];
    for (;;) {
        const std::int64_t count = Utilities::FileRead(handle, buffer, sizeof buffer);
        if (count < 0) return tinyxml2::XML_ERROR_FILE_READ_ERROR;
        if (count == 0) return tinyxml2::XML_SUCCESS;
        text.append(buffer, static_cast<size_t>(count));
    }
}

// Copies a config.xml edited by hand to "config.xml.edited-<local time>"
// (0600, never over an earlier copy); `kept` names the copy and `copied` is
// the state of the version copied, from the descriptor it was read from.
// A file that still holds `known`, the text the agent last read or wrote,
// was not edited: nothing is copied and `kept` stays empty.
bool KeepEditedCopy(const DualString& path, const std::string& known, DualString& kept,
                    Utilities::FileState& copied) {
    std::string text;
    if (ReadDocument(path, text, copied) != tinyxml2::XML_SUCCESS) return false;
    return text == known || Utilities::KeepCopyAside(path, kEditedCopyWord, text, 0600, kept);
}

// Copies of one save before it gives up on a file that keeps changing, as
// static.csv's writer gives up after as many tries.
constexpr int kEditedCopiesPerSave = 5;

std::mutex gWriteHookMutex;
std::function<void(VeldrakeConfig::WriteStage)> gWriteHook;

void RunWriteHook(VeldrakeConfig::WriteStage stage) {
    std::function<void(VeldrakeConfig::WriteStage)> hook;
    {
        std::lock_guard<std::mutex> guard(gWriteHookMutex);
        hook = gWriteHook;
    }
    if (hook) hook(stage);
}

}  // namespace

void VeldrakeConfig::setDefaultPath(const DualString& path) {
    std::lock_guard<std::mutex> guard(gDefaultPathMutex);
    gDefaultPath = path;
}

void VeldrakeConfig::setWriteHookForTest(std::function<void(WriteStage)> hook) {
    std::lock_guard<std::mutex> guard(gWriteHookMutex);
    gWriteHook = std::move(hook);
}
// ---------------------------------------------------------------------------
// config.xml

bool VeldrakeConfig::loadFromFile(const DualString& path) {
    DualString failure;
    return loadFromFile(path, failure);
}

bool VeldrakeConfig::loadFromFile(const DualString& path, DualString& failure) {
    SyncLock lock(this);
    DualString resolved;
    if (!ResolvePath(path, resolved)) {
        failure = "could not load config.xml, the program's path is unknown";
        return false;
    }
    std::string document;
    Utilities::FileState state;
    const unsigned error = ReadDocument(resolved, document, state);
    {
        // The state comes from the descriptor the text was read from, taken
        // before the first byte: an edit made meanwhile counts as unread.
        std::lock_guard<std::mutex> guard(files_);
        if (error == tinyxml2::XML_SUCCESS) {
            known_[resolved.str()] = KnownVersion{state, document};
        } else {
            known_.erase(resolved.str());
        }
    }
    if (error != tinyxml2::XML_SUCCESS) {
        const DualString message = Utilities::System::GetLastErrorMessage();
        ULOG_ERROR("Could not load config.xml, errorCode(%u)", error);
        failure = "could not load config.xml, path(" + resolved.str() + "), message(" + message.str() + ")";
        return false;
    }
    bool otherFile = false;
    if (loadFromString(document, failure, otherFile)) return true;
    // A config.xml that is fine is not blamed for installation.conf.
    if (!otherFile) failure = "could not load config.xml, path(" + resolved.str() + "), " + failure.str();
    return false;
}

bool VeldrakeConfig::loadFromString(const std::string& text) {
    DualString failure;
    bool otherFile = false;
    return loadFromString(text, failure, otherFile);
}

bool VeldrakeConfig::loadFromString(const std::string& text, DualString& failure, bool& otherFile) {
    SyncLock lock(this);
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError error = document.Parse(text.data(), text.size());
    if (error != tinyxml2::XML_SUCCESS) {
        ULOG_ERROR("Could not load config.xml, errorCode(%u)", static_cast<unsigned>(error));
        // The number alone does not tell an administrator which line to mend.
        const std::string where = "line(" + std::to_string(document.ErrorLineNum()) +
                                  "): " + Utilities::LogSafeText(document.ErrorStr());
        ULOG_ERROR("config.xml %s", where.c_str());
        failure = where;
        return false;
    }
    const XMLElement* root = document.FirstChildElement();
    const XMLElement* veldrake = root ? root->FirstChildElement("Veldrake") : nullptr;
    if (veldrake == nullptr) {
        ULOG_ERROR("Invalid config.xml");
        failure = "no Veldrake element below the first element";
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
    if (!key.ok()) {
        failure = key.failure();
        otherFile = true;
        return false;
    }
    DecipherSecrets<C>(veldrake, kSettings, *this, key, "the agent settings");
    ReadList(veldrake, kAppliances, Appliances, key, CurrentProtocolVersion);
    ReadList(veldrake, kDomainControllers, DomainControllers, key, CurrentProtocolVersion);
    ReadList(veldrake, keDirectories, eDirectories, key, CurrentProtocolVersion);
    ReadList(veldrake, kRemoteAgents, RemoteAgents, key, CurrentProtocolVersion);
    ReadList(veldrake, kExchangeServers, ExchangeServers, key, CurrentProtocolVersion);
    ReadList(veldrake, kTerminalServers, TerminalServers, key, CurrentProtocolVersion);
    DecideApiKey(*this, veldrake->Attribute("SharedAPIKey") != nullptr, key);
    if (SharedAPIKey.empty() && !Utilities::InstallationSettings::GetDefaultApiKey(SharedAPIKey, failure)) {
        otherFile = true;
        return false;
    }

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

bool VeldrakeConfig::serialize(std::string& text, DualString& failure) {
    // Never store secrets enciphered under no key or as empty values.
    const InstallationKey key;
    if (!key.ok()) {
        failure = key.failure();
        return false;
    }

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
    if (!serialize(text, failure) || !ResolvePath(path, resolved)) return false;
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
        if (!serialize(text, failure)) return false;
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
    const auto found = known_.find(path.str());
    const bool known = found != known_.end();
    const KnownVersion last = known ? found->second : KnownVersion{};
    bool notKept = false;
    // Right before the rename, so that an edit made at any time since the
    // agent last read or wrote the file, the writing of the temporary
    // included, is copied aside before the new text replaces it. A copy takes
    // a while (read, write, flush, rename): the file is looked at again after
    // it, and an edit made meanwhile is copied too.
    const auto keepEdit = [&]() -> bool {
        RunWriteHook(WriteStage::kBeforeRename);
        Utilities::FileState seen = last.state;
        for (int copies = 0;; ++copies) {
            Utilities::FileState now;
            if (!known || !Utilities::GetFileState(path, now) || now == seen) return true;
            if (copies == kEditedCopiesPerSave) {
                failure = "config.xml kept changing while it was saved";
                ULOG_ERROR("config.xml(%s) kept changing while the agent saved it: config.xml is left as it is",
                           path.c_str());
                notKept = true;
                return false;
            }
            DualString kept;
            if (!KeepEditedCopy(path, last.text, kept, seen)) {
                failure = "config.xml was changed by hand and its copy could not be kept (" +
                          Utilities::System::GetLastErrorMessage().str() + ")";
                ULOG_ERROR("config.xml(%s) was changed by hand since the agent read it, and the edited file "
                           "could not be kept aside: config.xml is left as it is, errMsg(%s)",
                           path.c_str(), Utilities::System::GetLastErrorMessage().c_str());
                notKept = true;
                return false;
            }
            if (kept.empty()) continue;
            ULOG_ERROR("config.xml was changed by hand since the agent read it; the edited file is kept as "
                       "'%s' and config.xml is written from the running configuration",
                       kept.c_str());
            RunWriteHook(WriteStage::kCopiedAside);
        }
    };
    Utilities::FileState written;
    bool placed = false;
    if (!saves_.write(ticket, path, text, 0600, keepEdit, written, &placed)) {
        if (!notKept) failure = Utilities::System::GetLastErrorMessage();
        return false;
    }
    RunWriteHook(WriteStage::kRenamed);
    // The state of what the agent wrote, never of whatever the path names now.
    if (placed) known_[path.str()] = KnownVersion{written, text};
    return true;
}
