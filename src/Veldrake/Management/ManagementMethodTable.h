#pragma once

#include <new>

#include "Rpc/RpcEndPoint.h"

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
