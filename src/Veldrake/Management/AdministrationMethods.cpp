/*
 * Implements the administration methods: reading and replacing the excluded user-name list,
 * finding this domain's controllers, restarting the service through a detached helper process, and
 * reading or setting the service logon credential. The setters keep one order. They read the
 * input, collect every complaint in an InputChecks and refuse before anything changes. Only then
 * do they change gVeldrakeConfig under its SyncLock and save it with SaveConfigAfterChange. The
 * list getter copies under the lock and builds its output after releasing it.
 */
#include "Veldrake/Management/AdministrationMethods.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "SSOCore/AgentLog.h"
#include "Utilities/ActiveDirectory.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"
#include "Utilities/Validators.h"
#include "Utilities/Xml.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/MethodChecks.h"
#include "Veldrake/Management/MethodSupport.h"

using Utilities::DualString;
using namespace MethodChecks;
using Utilities::JsonValue;
using Utilities::SyncLock;

// ---------------------------------------------------------------------------
// Administration

bool GetExcludedUserNamesMethod::executeImpl(JsonValue&, JsonValue& output) {
    // The lock is held only for the copy; escaping and building the array happen on the copy
    // outside it.
    std::vector<DualString> names;
    {
        SyncLock lock(gVeldrakeConfig);
        names = gVeldrakeConfig.ExcludedUserNames;
    }
    output.makeArray();
    // Each name is XML-escaped on the way out; indexing at output.size() appends, so the element
    // after two names goes to index 2.
    for (const DualString& name : names) output[output.size()] = Utilities::Xml::Escape(name).str();
    return true;
}

bool SetExcludedUserNamesMethod::executeImpl(JsonValue& input, JsonValue& output) {
    std::vector<DualString> names;
    // Null input stores an empty list; any other kind but an array throws the type mismatch before
    // anything is checked.
    if (input.kind() != JsonValue::kNull) {
        if (input.kind() != JsonValue::kArray) throw Utilities::JsonTypeMismatch();
        for (std::size_t i = 0; i < input.size(); ++i) names.emplace_back(input[i].asCString());
    }
    InputChecks checks;
    // A single name with a control character refuses the whole list, and the stored list stays as
    // it was.
    checks.expect(std::none_of(names.begin(), names.end(), HasControlCharacter),
                  "Excluded User Name should not contain control characters. ");
    if (checks.refuse(output)) return false;
    {
        SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.ExcludedUserNames = std::move(names);
    }
    // When the save fails, the new list is already in memory and the reply says it is lost on
    // restart.
    return SaveConfigAfterChange(output);
}

bool DCAutoDiscoveryMethod::executeImpl(JsonValue&, JsonValue& output) {
    output.makeArray();
    std::unique_ptr<Utilities::DirectoryServices::DomainControllerInfo> answer;
    // A failed lookup or an empty answer gives an empty array and success, not an error.
    if (Utilities::DirectoryServices::GetDcName(DualString(), answer) != 0 || !answer) return true;
    std::vector<DualString> controllers;
    Utilities::ActiveDirectory::GetDomainControllers(std::move(answer), controllers);
    for (const DualString& name : controllers) {
        std::set<DualString> ips;
        // A controller whose addresses cannot be resolved, or that has none, is logged and
        // skipped; the rest are still listed.
        if (!Utilities::Network::GetHostIPs(name, ips)) {
            QLOG_ERROR(gAgentLog.load(), "Failed to get %s's ip", name.c_str());
            continue;
        }
        if (ips.empty()) {
            QLOG_ERROR(gAgentLog.load(), "No valid ipv4 address for hostname(%s)", name.c_str());
            continue;
        }
        JsonValue controller;
        controller["FriendlyName"] = name.str();
        // ips is a std::set, so begin() is the smallest address in its order, not the first one
        // resolved.
        controller["Ip"] = ips.begin()->str();
        output[output.size()] = std::move(controller);
    }
    return true;
}

bool RestartServiceMethod::executeImpl(JsonValue&, JsonValue&) {
    DualString program;
    // If either finding the module path or starting the process fails, the system's last error is
    // logged and the call fails.
    if (!Utilities::System::GetModulePath(program) ||
        !Utilities::System::StartDetachedProcess(program, {"--restart-service"})) {
        QLOG_ERROR(gAgentLog.load(), "::CreateProcess failed, lastError(%d)",
                   static_cast<int>(Utilities::System::GetLastError()));
        return false;
    }
    return true;
}

bool GetServiceLogonCredentialMethod::executeImpl(JsonValue&, JsonValue& output) {
    DualString user, password;
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    output.clear();
    output["ServiceLogonUserName"] = user.str();
    output["ServiceLogonPasswd"] = ShownPassword(password).str();
    return true;
}

bool SetServiceLogonCredentialMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString user = in.text("ServiceLogonUserName");
    DualString password = in.text("ServiceLogonPasswd");
    DualString storedUser, stored;
    gVeldrakeConfig.getServiceLogonCredential(storedUser, stored);
    // The checks below judge the password as KeptPassword returns it from the given and stored
    // values, not the raw input.
    password = KeptPassword(password, stored);

    InputChecks checks;
    DualString message;
    // The validator's own message joins the other complaints, so one refusal reports every bad
    // field.
    if (!Utilities::ValidateDomainUserName(user, message)) checks.append(message);
    checks.expect(!HasControlCharacter(user), kControlInUserName);
    checks.expect(!password.empty(), "Service Logon Password should not be empty. ");
    // The limit counts the bytes of str(), not characters.
    checks.expect(FitsBytes(password, 10240), kTooLongPassword);
    if (checks.refuse(output)) return false;

    {
        SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.ServiceLogonUserName = user;
        gVeldrakeConfig.ServiceLogonPasswd = password;
        // Cleared in the same locked step that stores the new pair.
        gVeldrakeConfig.UnreadServiceLogonPasswd = DualString();
    }
    return SaveConfigAfterChange(output);
}
