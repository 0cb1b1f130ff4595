// Feeds arbitrary bytes, read as the JSON input of a sync call from a
// configured peer, to the sync method, which applies the change records to
// the agent's table. Beyond crashes it checks that a failed call names why and
// that every address in the table holds its own record; the table is emptied
// after each input.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "Rpc/RpcEndPoint.h"
#include "Utilities/JsonValue.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::JsonValue;

namespace {

constexpr const char* kPeer = "127.0.0.9";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RemoteAgentInfo peer;
    peer.Ip = kPeer;
    gVeldrakeConfig.addRemoteAgent(peer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    JsonValue input;
    try {
        if (!input.fromString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    } catch (const Utilities::JsonTypeMismatch&) {
        return 0;
    }
    VeldrakeSyncMethod method;
    JsonValue output;
    RpcCallContext context;
    context.peerIp = kPeer;
    if (!method.execute(input, output, context) && context.message.empty()) __builtin_trap();

    UserLookupTable& table = UserLookupTable::getInstance();
    std::deque<UserInfo> users;
    table.getAllUsers(users);
    for (const UserInfo& user : users) {
        UserInfo removed;
        if (!table.extractUser(user.Ip, removed, false)) __builtin_trap();
    }
    return 0;
}
