/*
 * Builds the rows a WMI class query returns for one host from that host's JSON fixture. FactRows
 * maps a fixed set of classes in ROOT\CIMV2 and ROOT\RSOP\COMPUTER to rows built from named
 * fixture members. For each class it fills ClassRows with both the column list and one WbemObject
 * per row. RowsOf calls it first and then lets raw rows under the host's "wmi" "classes" member
 * replace those rows. Every row is created with one reference, which AddRow hands to the Var in
 * the list, so the list owns the objects.
 */
#include "Veldrake/Remote/Posix/WbemClasses.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "Utilities/Log.h"
#include "Utilities/Posix/HostFixtures.h"
#include "Veldrake/Remote/Posix/Wbem.h"
#include "Veldrake/Remote/Posix/WbemObjects.h"

using namespace WbemStandIn;

using Utilities::JsonValue;
namespace Fixtures = Utilities::HostFixtures;

namespace WbemStandIn {

// The Var takes over the single reference a new WbemObject starts with, so callers must not
// Release the row afterwards.
void AddRow(ClassRows& out, WbemObject* row) {
    out.rows.push_back(Var::Object(row));
}

// Win32_NTLogEvent of one record of the host's "eventLogs".
WbemObject* EventRecord(const std::string& address, JsonValue& host, const std::string& log,
                        JsonValue& record) {
    // Missing members fall back: SourceName to the log's own name, Type to "Audit Success",
    // EventCode and RecordNumber to 0, and the text members to VT_NULL. ComputerName comes from
    // the host, not the record.
    auto* event = new WbemObject(address, "Win32_NTLogEvent");
    event->set("LogFile", Var::Text(log));
    JsonValue& source = record["sourceName"];
    event->set("SourceName", Var::Text(source.kind() == JsonValue::kNull ? log : source.asCString()));
    JsonValue& type = record["type"];
    event->set("Type", Var::Text(type.kind() == JsonValue::kNull ? "Audit Success" : type.asCString()));
    event->set("EventCode", Var::Int(Fixtures::NumberOf(record["eventCode"], 0)));
    event->set("RecordNumber", Var::Int(Fixtures::NumberOf(record["recordNumber"], 0)));
    event->set("TimeGenerated", TextOrNull(record["timeGenerated"]));
    event->set("Message", TextOrNull(record["message"]));
    event->set("ComputerName", TextOrNull(host["computerName"]));
    event->set("InsertionStrings", ValueOf(record["insertionStrings"]));
    return event;
}

// Matches case-insensitively, so "root\\cimv2" counts as "ROOT\\CIMV2"; an empty list never
// matches.
bool InNamespace(const std::string& nameSpace, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (SameText(nameSpace, name)) return true;
    return false;
}

// The rows of a class made from the host's facts; WBEM_E_INVALID_CLASS for
// a class the namespace does not have.
HRESULT FactRows(const std::string& address, JsonValue& host, const std::string& nameSpace,
                 const std::string& name, ClassRows& out) {
    // Each branch sets out.properties, the column list, before appending its rows.
    const bool cimv2 = InNamespace(nameSpace, {"ROOT\\CIMV2"});
    if (cimv2 && SameText(name, "Win32_ComputerSystem")) {
        out.properties = {"Name", "UserName", "DomainRole", "Domain"};
        auto* row = new WbemObject(address, "Win32_ComputerSystem");
        row->set("Name", TextOrNull(host["computerName"]));
        row->set("UserName", TextOrNull(host["consoleUser"]));
        // A host without "domainRole" reports 1.
        row->set("DomainRole", Var::Int(Fixtures::NumberOf(host["domainRole"], 1)));
        row->set("Domain", TextOrNull(host["domain"]));
        AddRow(out, row);
    } else if (cimv2 && SameText(name, "Win32_OperatingSystem")) {
        out.properties = {"Version"};
        auto* row = new WbemObject(address, "Win32_OperatingSystem");
        row->set("Version", TextOrNull(host["osVersion"]));
        AddRow(out, row);
    } else if (cimv2 && SameText(name, "Win32_Process")) {
        out.properties = {"Name", "ProcessId", "Handle", "SessionId", "CSName"};
        JsonValue& processes = host["processes"];
        for (size_t i = 0; i < processes.size(); ++i) {
            JsonValue& process = processes[i];
            const std::int32_t id = Fixtures::NumberOf(process["processId"], 0);
            auto* row = new WbemObject(address, "Win32_Process");
            row->set("Name", TextOrNull(process["name"]));
            row->set("ProcessId", Var::Int(id));
            // Handle is the decimal text of the id, e.g. processId 4 gives "4"; a missing id gives
            // 0 and "0".
            row->set("Handle", Var::Text(std::to_string(id)));
            row->set("SessionId", Var::Int(Fixtures::NumberOf(process["sessionId"], 0)));
            row->set("CSName", TextOrNull(host["computerName"]));
            AddRow(out, row);
        }
    } else if (cimv2 && SameText(name, "Win32_NTLogEvent")) {
        out.properties = {"LogFile",       "SourceName", "Type",         "EventCode",       "RecordNumber",
                          "TimeGenerated", "Message",    "ComputerName", "InsertionStrings"};
        JsonValue& logs = host["eventLogs"];
        // One row per record, walking each log name under "eventLogs" in the order keys() gives;
        // LogFile tells the logs apart.
        for (const std::string& log : logs.keys()) {
            JsonValue& records = logs[log.c_str()];
            for (size_t i = 0; i < records.size(); ++i)
                AddRow(out, EventRecord(address, host, log, records[i]));
        }
    } else if (InNamespace(nameSpace, {"ROOT\\CIMV2", "ROOT\\DEFAULT"}) && SameText(name, "StdRegProv")) {
        // A provider class without instances.
    } else if (InNamespace(nameSpace, {"ROOT\\RSOP\\COMPUTER"}) && SameText(name, "RSOP_GPO")) {
        out.properties = {"id", "name"};
        JsonValue& gpos = host["gpos"];
        for (size_t i = 0; i < gpos.size(); ++i) {
            auto* row = new WbemObject(address, "RSOP_GPO");
            row->set("id", TextOrNull(gpos[i]["id"]));
            row->set("name", TextOrNull(gpos[i]["name"]));
            AddRow(out, row);
        }
    } else if (InNamespace(nameSpace, {"ROOT\\RSOP\\COMPUTER"}) && SameText(name, "RSOP_AuditPolicy")) {
        out.properties = {"Category", "GPOID", "Success", "Failure"};
        JsonValue& policies = host["auditPolicy"];
        for (size_t i = 0; i < policies.size(); ++i) {
            JsonValue& policy = policies[i];
            auto* row = new WbemObject(address, "RSOP_AuditPolicy");
            row->set("Category", TextOrNull(policy["category"]));
            row->set("GPOID", TextOrNull(policy["gpoId"]));
            // Success and Failure are false, not VT_NULL, when the member is null.
            row->set("Success",
                     Var::Bool(policy["success"].kind() != JsonValue::kNull && policy["success"].asBool()));
            row->set("Failure",
                     Var::Bool(policy["failure"].kind() != JsonValue::kNull && policy["failure"].asBool()));
            AddRow(out, row);
        }
    } else {
        // Nothing has been added to out on this path, so RowsOf can still serve the class from raw
        // rows.
        return WBEM_E_INVALID_CLASS;
    }
    return S_OK;
}

// The rows of a class in a namespace. Raw rows of the host's "wmi" "classes"
// member replace the ones made from its facts, in any namespace.
HRESULT RowsOf(const std::string& address, JsonValue& host, const std::string& nameSpace,
               const std::string& name, ClassRows& out) {
    // Fact rows come first so their column list survives even when raw rows replace the rows
    // themselves.
    const HRESULT status = FactRows(address, host, nameSpace, name, out);
    JsonValue& raw = host["wmi"]["classes"];
    for (const std::string& key : raw.keys()) {
        // Class names match case-insensitively, and only the first matching key is used because
        // the loop returns after it.
        if (!SameText(key, name)) continue;
        // Raw rows replace fact rows entirely; an empty raw list leaves the class with no rows but
        // still succeeds.
        out.rows.clear();
        JsonValue& list = raw[key.c_str()];
        for (size_t i = 0; i < list.size(); ++i) {
            // Each raw row carries only the members its JSON object has, under the key's spelling
            // of the class name.
            auto* row = new WbemObject(address, key);
            for (const std::string& property : list[i].keys()) {
                row->set(property, ValueOf(list[i][property.c_str()]));
                // New property names are appended once, case-insensitively; e.g. Win32_Process's
                // five fact columns plus a raw "Priority" member give six columns.
                if (std::none_of(out.properties.begin(), out.properties.end(),
                                 [&](const std::string& known) { return SameText(known, property); }))
                    out.properties.push_back(property);
            }
            AddRow(out, row);
        }
        // A raw class succeeds even where FactRows returned WBEM_E_INVALID_CLASS, so a raw class
        // exists in any namespace.
        return S_OK;
    }
    return status;
}

}  // namespace WbemStandIn
