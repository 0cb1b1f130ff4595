// A minimal service built on the wrapper: runs until it is told to stop.
#include "Utilities/Service.h"
#include "Utilities/Sync.h"
#include "Utilities/System.h"

namespace {

class TestService : public Utilities::Service {
public:
    TestService() : Service("Quillmark test service", "QmTestService", "Runs until stopped") {}
    std::uint32_t run() override {
        stopped_.wait();
        return 0;
    }
    std::uint32_t stop() override {
        stopped_.signal();
        return 0;
    }

private:
    Utilities::Event stopped_;
};

}  // namespace

// Exit codes: 0 after a served run, 63 when not started by the manager.
int main() {
    TestService service;
    if (service.runDispatcher()) return 0;
    return Utilities::System::GetLastError() == Utilities::ErrorCode::kFailedServiceControllerConnect ? 63
                                                                                                      : 1;
}
