#pragma once

#include <new>

#include "Rpc/RpcEndPoint.h"

// ---------------------------------------------------------------------------
// The method table of the management server, in registration order. A row
// without a factory is a method not built yet: its name finds no method.

struct ManagementMethodEntry {
    const char* name;  // the wire MethodName
    RpcMethod* (*create)();
    // Where its calls run: quick ones at once; those that wait on a remote
    // host (a directory, a workstation, a server under test) as blocking
    // jobs, a bounded number at once; those that wait for static.csv (its
    // lock, a rewrite of a long file) as blocking jobs that take their turn.
    RpcCallKind kind = RpcCallKind::kQuick;
};

template <class Method>
RpcMethod* CreateManagementMethod() {
    return new (std::nothrow) Method;
}

// The busy reply past the bound of calls waiting their turn for static.csv.
inline constexpr const char* kStaticCsvBusyMessage =
    "Too many requests are waiting for static.csv, please try again later";

extern const ManagementMethodEntry kManagementMethods[];
extern const std::size_t kManagementMethodCount;

// The kind of the row with this MethodName; quick for a name not in the table.
RpcCallKind ManagementMethodKind(const char* name);

// Creates the method of every row that has one and registers it, in table
// order; a method the server refuses is dropped and the rest still register.
// Calls refused a turn are told static.csv is what they waited for.
void RegisterManagementMethods(RpcServer& server);
