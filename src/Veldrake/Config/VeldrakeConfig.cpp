/*
 * Implements VeldrakeConfig's accessors for single settings, its user-name pattern checks and its
 * authentication-server listing. Each method holds the object's recursive lock through SyncLock
 * for its whole run and copies values in or out, so it never sees a field half-changed by a writer
 * holding the same lock. Name checks convert the name and each pattern to UTF-16 before wildcard
 * matching. The server listing skips records that are disabled or whose secret did not decipher.
 */
#include "Veldrake/Config/VeldrakeConfig.h"

#include <array>
#include <tinyxml2.h>
#include <openssl/crypto.h>

#include "Utilities/InstallationSettings.h"
#include "Utilities/Unicode.h"
#include "Utilities/Wildcard.h"
#include "Veldrake/Config/ValueForms.h"

using Utilities::DualString;
using namespace ValueForms;
using Utilities::SyncLock;

namespace {

using Utilities::Unicode::Utf8ToUtf16;

// An empty pattern list matches nothing and skips the conversion; otherwise the name is converted
// once, each pattern is converted in turn, and the loop stops at the first match.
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

VeldrakeConfig::~VeldrakeConfig() = default;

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
    // With "1,2", first is 1 and second is 2; with "3", the missing comma leaves second at 0; with
    // "x,2", the failed first scan skips the rest and nothing is appended.
    if (ScanDigits(text, first) && *text == ',') {
        ++text;
        while (IsBlank(*text)) ++text;
        ScanDigits(text, second);
    }
    // Zero is not passed on as a method, so "0,2" appends only 2.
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
    // Each enabled record appends one entry to each vector together, so the Ip and its type code
    // stay paired at the same position.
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
