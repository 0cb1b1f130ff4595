/*
 * Builds a loadable test module whose exported factory hands the caller a new blocking or plain
 * job.
 */
#include "Plugin/PluginJob.h"

namespace {

class TestBlockingJob : public PluginBlockingJob {
public:
    TestBlockingJob() : PluginBlockingJob(nullptr, 1, "TestBlockingJob", 2) {}
    // Succeeds only if run while the job's state is kStateBlocking.
    bool doWork() override { return state == kStateBlocking; }
};

class TestPlainJob : public PluginJob {
public:
    TestPlainJob() : PluginJob(nullptr, 2, "TestPlainJob", 2) {}
    bool runImpl() override { return true; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PluginJob* MakeTestJob(bool blocking) {
    if (blocking) return new TestBlockingJob;
    return new TestPlainJob;
}
