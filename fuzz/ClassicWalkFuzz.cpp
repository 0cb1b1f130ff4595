// Feeds arbitrary bytes, as a buffer of classic event-log records, to the
// record walker for both generations of the log's layout (run with a maximum
// length of the agent's read buffer). Beyond crashes it checks that every
// record handed on carries the buffer's server.
#include <cstddef>
#include <cstdint>

#include "Veldrake/Sources/EventLog.h"

namespace {

constexpr const char* kServer = "10.0.0.1";

struct Checker : EventHandler {
    void handle(const EventLogEntry& entry) override {
        if (!(entry.SourceIp == kServer)) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    Checker checker;
    for (const std::uint32_t major : {5u, 6u}) {
        std::uint32_t last = 0;
        WalkEventLogRecords(data, static_cast<std::uint32_t>(size), kServer, 3, last, major, 0, &checker);
    }
    return 0;
}
