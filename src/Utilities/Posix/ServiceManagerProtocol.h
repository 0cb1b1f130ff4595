#pragma once

#include <cstdint>

#include "Utilities/Posix/ServiceManager.h"

// What the manager and a service process exchange.
namespace Utilities::ServiceManager {

// Environment of a launched service: its name and the token of the launch,
// which the status file holds while that launch lives.
constexpr const char* kEnvServiceName = "QUILLMARK_SERVICE_NAME";
constexpr const char* kEnvServiceToken = "QUILLMARK_SERVICE_TOKEN";

constexpr std::uint32_t kControlMagic = 0x51534331;  // "QSC1"

// One control per connection: the request, then the answer.
struct ControlRequest {
    std::uint32_t magic;
    std::uint32_t control;
};

struct ControlReply {
    std::uint32_t magic;
    // 0, or the Windows error of the control.
    std::uint32_t error;
    ServiceStatus status;
};

}  // namespace Utilities::ServiceManager
