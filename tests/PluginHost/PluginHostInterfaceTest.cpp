/*
 * Tests PluginHostInterfaceImpl against a captured log channel, a fixed command line and a sink
 * that records job calls: log levels by name, version and option lookup, id allocation under
 * concurrency, and job calls forwarded to the sink.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../Utilities/CapturedLog.h"
#include "PluginHost/CommandLine.h"
#include "PluginHost/PluginManager.h"
#include "PluginTestSupport.h"

using Utilities::DualString;

namespace {

// The count 5 covers every entry of the array, which needs no terminating null here.
std::unique_ptr<CommandLine> HostCommandLine() {
    const char* arguments[] = {"Tarnhollow", "--test", "--exclude-plugin=a.so", "--exclude-plugin=b.so",
                               "--level=debug"};
    return CommandLine::FromMain(5, arguments);
}

class PluginHostInterfaceTest : public testing::Test {
protected:
    CapturedLog log;  // also saves and restores the host's verbosity
    std::unique_ptr<CommandLine> commandLine = HostCommandLine();
    PluginList plugins;
    RecordingJobSink jobs;
    // Declared last so it is built after the log, command line, plugin list and sink it is given,
    // since members are initialized in declaration order.
    PluginHostInterfaceImpl host{log.channel(), commandLine.get(), plugins, jobs};
};

TEST_F(PluginHostInterfaceTest, SetLogLevelByName) {
    const struct {
        const char* name;
        bool ok;
        std::uint32_t level;
    } cases[] = {
        {"DEBUG", true, 8}, {"info", true, 7},  {"Notice", true, 6},  {"warning", true, 5},
        {"error", true, 4}, {"debug", true, 8}, {"default", true, 5}, {"trace", false, 5},
        {"", false, 5},     {"err", false, 5},  {"errors", false, 5},
    };
    // Names match without regard to case but in full, so 'err' and 'errors' are refused; 'default'
    // sets 5.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host.setLogLevel(c.name), c.ok);
        EXPECT_EQ(Utilities::gLogLevel.load(), c.level);
    }
}

TEST_F(PluginHostInterfaceTest, LogVersionAndOptions) {
    EXPECT_EQ(host.getLog(), log.channel());
    EXPECT_EQ(host.getVersion().str(), "1.0.0");
    const struct {
        const char* option;
        const char* value;
    } cases[] = {
        {"--exclude-plugin", "a.so"},  // the first of several
        {"exclude-plugin", ""},        // dashes belong to the name
        {"--level", "debug"},         {"--LEVEL", ""}, {"--test", ""}, {"--missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(host.getOption(c.option).str(), c.value);
    }
    // With no command line every option reads empty, and with no plugins loaded no interface is
    // found.
    PluginHostInterfaceImpl bare(log.channel(), nullptr, plugins, jobs);
    EXPECT_EQ(bare.getOption("--test").str(), "");
    EXPECT_EQ(bare.getPluginInterface("any"), nullptr);
}

TEST_F(PluginHostInterfaceTest, JobIdsAreDistinctAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kIds = 2000;
    std::vector<std::vector<std::uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIds; ++i) taken[t].push_back(host.nextJobId());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::uint32_t> all;
    for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
    // 4 threads taking 2000 ids each must yield 8000 distinct values, none of them 0.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kIds));
    EXPECT_EQ(all.count(0), 0u);
}

TEST_F(PluginHostInterfaceTest, JobOperationsReachTheDispatcher) {
    // Null jobs are refused before reaching the sink, which records no call.
    EXPECT_FALSE(host.addJob(nullptr));
    EXPECT_FALSE(host.addBlockingJob(nullptr));
    EXPECT_FALSE(host.addDelayJob(nullptr));
    EXPECT_FALSE(host.addIOJob(nullptr));
    EXPECT_TRUE(jobs.calls().empty());

    struct PlainJob : PluginJob {
        PlainJob() : PluginJob(nullptr, 1, "PlainJob", 2) {}
        bool runImpl() override { return true; }
    };
    EXPECT_TRUE(host.addJob(new PlainJob));
    host.setMaxBlockingThreads(3);
    // The removal result is the sink's, and both calls are recorded whatever it returns.
    EXPECT_TRUE(host.removeIOJob(7));
    EXPECT_FALSE(host.removeIOJob(8));
    EXPECT_EQ(jobs.calls(),
              (std::vector<std::string>{"addJob plain", "cap 3", "removeIOJob 7", "removeIOJob 8"}));
}

}  // namespace
