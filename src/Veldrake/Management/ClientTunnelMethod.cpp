#include "Veldrake/Management/ClientTunnelMethod.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Rpc/RpcEndPoint.h"
#include "Utilities/Base64.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/ManagementMethodTable.h"
#include "Veldrake/Management/MethodSupport.h"
#include "Veldrake/Sync/VeldrakeSync.h"

using Utilities::DualString;
using Utilities::JsonValue;
using Utilities::SyncLock;

bool SameKey(const std::string& given, const std::string& expected) {
    // Every byte of the given text is looked at, whatever matched before.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < given.size(); ++i) {
        const unsigned char want = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0u;
        difference |= static_cast<unsigned char>(given[i]) ^ want;
    }
    return difference == 0;
}

namespace {

RpcMethod* CreateManagementRow(const char* name) {
    for (std::size_t i = 0; i < kManagementMethodCount; ++i) {
        const ManagementMethodEntry& entry = kManagementMethods[i];
        if (std::string_view(entry.name) == name) return entry.create != nullptr ? entry.create() : nullptr;
    }
    return nullptr;
}

// The four methods the client may call, in the order they are matched; the
// management ones are made from their rows of the method table.
struct TunnelMethod {
    const char* name;
    RpcMethod* (*create)();
};
const TunnelMethod kTunnelMethods[] = {
    {"AddStaticUser", [] { return CreateManagementRow("AddStaticUser"); }},
    {"RemoveUsers", [] { return CreateManagementRow("RemoveUsers"); }},
    {"GetSSOVersion", [] { return CreateManagementRow("GetSSOVersion"); }},
    {"VeldrakeSyncPing", &CreateManagementMethod<VeldrakeSyncPingMethod>},
};

// The inner request of an APIInput text; throws the type mismatch for one
// that is not a JSON object.
JsonValue ReadInner(const std::string& apiInput) {
    std::vector<std::uint8_t> bytes;
    Utilities::Base64::Decode(apiInput, bytes);
    JsonValue inner;
    inner.fromString(std::string(bytes.begin(), bytes.end()));
    if (inner.kind() != JsonValue::kObject) throw Utilities::JsonTypeMismatch();
    return inner;
}

// Whether the key is the agent's SharedAPIKey; no key at all admits nobody.
bool KeyAdmits(const std::string& key) {
    std::string expected;
    {
        SyncLock lock(gVeldrakeConfig);
        expected = gVeldrakeConfig.SharedAPIKey.str();
    }
    return !expected.empty() && SameKey(key, expected);
}

// The client's envelopes are a few hundred bytes; a larger one is no
// client's and is not decoded on the thread that reads requests.
constexpr std::size_t kLookedIntoBytes = 64 * 1024;

}  // namespace

RpcCallKind ForwardTamrixMethod::kindOf(JsonValue& input) const {
    // The inner method decides: a call of a static-user method takes its
    // turn for static.csv; the others answer at once, as does an envelope
    // that will be refused, a wrong key included.
    try {
        if (input.kind() != JsonValue::kObject) return RpcCallKind::kQuick;
        JsonValue& apiInput = input["APIInput"];
        if (apiInput.kind() != JsonValue::kString) return RpcCallKind::kQuick;
        const std::string text = apiInput.asCString();
        // Not looked into: it may carry a static-user call.
        if (text.size() > kLookedIntoBytes) return RpcCallKind::kTurn;
        JsonValue inner = ReadInner(text);
        JsonValue& key = inner["SharedAPIKey"];
        if (key.kind() != JsonValue::kString || !KeyAdmits(key.asCString())) return RpcCallKind::kQuick;
        JsonValue& name = inner["MethodName"];
        if (name.kind() != JsonValue::kString) return RpcCallKind::kQuick;
        const std::string methodName = name.asCString();
        for (const TunnelMethod& candidate : kTunnelMethods) {
            if (methodName == candidate.name) return ManagementMethodKind(candidate.name);
        }
    } catch (...) {
        // Refused as the type mismatch, at once.
    }
    return RpcCallKind::kQuick;
}

bool ForwardTamrixMethod::executeImpl(JsonValue& input, JsonValue& output) {
    JsonValue inner = ReadInner(input["APIInput"].asCString());

    if (!KeyAdmits(inner["SharedAPIKey"].asCString())) {
        setMessage("Invalid API key");
        return false;
    }

    const std::string methodName = inner["MethodName"].asCString();
    std::unique_ptr<RpcMethod> method;
    for (const TunnelMethod& candidate : kTunnelMethods) {
        if (methodName == candidate.name) {
            method.reset(candidate.create());
            break;
        }
    }
    if (method == nullptr) {
        setMessage("Unsupported API");
        return false;
    }

    JsonValue innerOutput;
    const bool result = method->execute(inner["MethodInput"], innerOutput);
    const DualString message = method->getMessage();
    method.reset();

    std::string text;
    innerOutput.toString(text);
    output.clear();
    output["APIOutput"] =
        Utilities::Base64::Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    setMessage(message);
    return result;
}
