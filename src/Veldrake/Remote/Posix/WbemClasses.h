#pragma once

// Classes the WMI stand-in makes from a host's fixture.

#include <initializer_list>
#include <string>
#include <vector>

#include "Veldrake/Remote/Posix/Wbem.h"
#include "Veldrake/Remote/Posix/WbemObjects.h"

namespace WbemStandIn {

// ---- classes made from the host file ----------------------------------------

struct ClassRows {
    std::vector<std::string> properties;
    ObjectList rows;
};

// Defined in WbemClasses.cpp.

WbemObject* EventRecord(const std::string& address, JsonValue& host, const std::string& log,
                        JsonValue& record);

bool InNamespace(const std::string& nameSpace, std::initializer_list<const char*> names);

HRESULT RowsOf(const std::string& address, JsonValue& host, const std::string& nameSpace,
               const std::string& name, ClassRows& out);

}  // namespace WbemStandIn
