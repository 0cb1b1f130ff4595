// A minimal service built on the wrapper: runs until it is told to stop.
// QUILLMARK_TEST_SERVICE_STOP makes its stop slow: "late" returns from the
// stop control at once and reports stopped 3 s later, as a host that waits
// for its job threads does; "never" returns from the control and never
// stops, with a short wait hint so that a waiter gives up soon; "busy"
// returns from the control and works on, as a host still restoring its
// users does, until the file QUILLMARK_TEST_SERVICE_RELEASE names exists,
// then stops, with that short wait hint too.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Utilities/Service.h"
#include "Utilities/Sync.h"
#include "Utilities/System.h"

namespace {

class TestService : public Utilities::Service {
public:
    TestService() : Service("Quillmark test service", "QmTestService", "Runs until stopped") {
        const char* mode = std::getenv("QUILLMARK_TEST_SERVICE_STOP");
        late_ = mode != nullptr && std::strcmp(mode, "late") == 0;
        never_ = mode != nullptr && std::strcmp(mode, "never") == 0;
        busy_ = mode != nullptr && std::strcmp(mode, "busy") == 0;
        if (never_ || busy_) status.waitHint = 40;
        if (const char* release = std::getenv("QUILLMARK_TEST_SERVICE_RELEASE")) release_ = release;
    }
    std::uint32_t run() override {
        stopped_.wait();
        if (late_) std::this_thread::sleep_for(std::chrono::seconds(3));
        if (never_) Utilities::Event().wait();
        if (busy_) workUntilReleased();
        return 0;
    }
    std::uint32_t stop() override {
        stopped_.signal();
        return 0;
    }

private:
    // Processor time in every stretch, as work under way shows.
    void workUntilReleased() const {
        struct stat info {};
        while (::stat(release_.c_str(), &info) != 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            while (std::chrono::steady_clock::now() < until) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }

    Utilities::Event stopped_;
    std::string release_;
    bool busy_ = false;
    bool late_ = false;
    bool never_ = false;
};

}  // namespace

// Exit codes: 0 after a served run, 63 when not started by the manager.
int main() {
    TestService service;
    if (service.runDispatcher()) return 0;
    return Utilities::System::GetLastError() == Utilities::ErrorCode::kFailedServiceControllerConnect ? 63
                                                                                                      : 1;
}
