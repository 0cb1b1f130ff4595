/*
 * Tests the PluginJob base classes through a fixture that swaps gLog for a capturing channel and
 * turns debug on. The tests cover the order in which run calls the before, main and after steps,
 * how thrown values become error records, and the states reached: 4 on success and 5 on failure.
 * They also check that debug records and the description appear only at debug level, and how
 * blocking and IO jobs set their states. Start-up jobs are tested for routing to the host and
 * freeing what they hold. A final case confirms the blocking kind is recognised for a job built in
 * a separately loaded library.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Plugin/PluginJob.h"

namespace {

using Utilities::DualString;

// The parts of one log record that the tests compare.
struct Captured {
    int level;
    std::string message;
    std::string source;
    int line;
};

class CapturingStorage : public Utilities::LogStorage {
public:
    explicit CapturingStorage(std::vector<Captured>& records) : records_(records) {}
    bool write(const Utilities::LogRecord& record) override {
        records_.push_back(
            {record.getLevel(), record.getMessage().str(), record.getSourceFile().str(), record.getLine()});
        return true;
    }

private:
    std::vector<Captured>& records_;
};

// Points gLog at a capturing channel with debug records on, and restores it.
class PluginJobTest : public ::testing::Test {
protected:
    // exchange returns the previous values, so TearDown can put them back. Level 8 turns debug
    // records on.
    void SetUp() override {
        log_.addStorage(new CapturingStorage(records));
        savedLog_ = Utilities::gLog.exchange(&log_);
        savedLevel_ = Utilities::gLogLevel.exchange(8);
    }
    void TearDown() override {
        Utilities::gLog = savedLog_;
        Utilities::gLogLevel = savedLevel_;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& record : records) out.push_back(record.message);
        return out;
    }

    std::vector<Captured> records;

private:
    Utilities::Log log_{8};
    Utilities::Log* savedLog_ = nullptr;
    std::uint32_t savedLevel_ = 7;
};

// Each Step makes Perform return true or false, or throw a std exception, a C string or an int.
enum class Step { kTrue, kFalse, kThrowStd, kThrowText, kThrowInt };

bool Perform(Step step) {
    switch (step) {
        case Step::kTrue:
            return true;
        case Step::kFalse:
            return false;
        case Step::kThrowStd:
            throw std::runtime_error("broken");
        case Step::kThrowText:
            throw "text thrown";
        case Step::kThrowInt:
            throw 42;
    }
    return false;
}

class ScriptedJob : public PluginJob {
public:
    ScriptedJob(Step before, Step impl, Step after, const char* text)
        : PluginJob(nullptr, 7, "ScriptedJob", 2), before_(before), impl_(impl), after_(after), text_(text) {}

    bool runImplBefore() override {
        trace += "B";
        return Perform(before_);
    }
    bool runImpl() override {
        trace += "I";
        return Perform(impl_);
    }
    bool runImplAfter(bool result) override {
        trace += result ? "A1" : "A0";
        return Perform(after_);
    }
    DualString description() override {
        ++descriptionCalls;
        return text_;
    }

    std::string trace;
    int descriptionCalls = 0;

private:
    Step before_, impl_, after_;
    const char* text_;
};

// The table shows that a false or throwing before step stops after B with no end record. A false
// or throwing runImpl still runs the after step with A0. The after step's result never changes
// run's result. A non-empty description is joined to the start record after ", ". Thrown std
// exceptions and strings appear in parentheses, and an int appears bare.
TEST_F(PluginJobTest, RunDrivesStepsAndContainsWhatTheyThrow) {
    struct Case {
        const char* name;
        Step before, impl, after;
        const char* description;
        std::string trace;
        std::vector<std::string> records;
        std::uint32_t state;
        bool result;
    };
    const char* kStart = "ScriptedJob(7) starts";
    const char* kEnd = "ScriptedJob(7) ends";
    const std::vector<Case> cases = {
        {"all true with a description",
         Step::kTrue,
         Step::kTrue,
         Step::kTrue,
         "socket(5)",
         "BIA1",
         {"ScriptedJob(7) starts, socket(5)", kEnd},
         4,
         true},
        {"runImpl false", Step::kTrue, Step::kFalse, Step::kTrue, "", "BIA0", {kStart, kEnd}, 5, false},
        {"before refuses", Step::kFalse, Step::kTrue, Step::kTrue, "", "B", {kStart}, 5, false},
        {"before throws std",
         Step::kThrowStd,
         Step::kTrue,
         Step::kTrue,
         "",
         "B",
         {kStart, "runImplBefore exception(broken)"},
         5,
         false},
        {"before throws text",
         Step::kThrowText,
         Step::kTrue,
         Step::kTrue,
         "",
         "B",
         {kStart, "runImplBefore exception(text thrown)"},
         5,
         false},
        {"before throws int",
         Step::kThrowInt,
         Step::kTrue,
         Step::kTrue,
         "",
         "B",
         {kStart, "runImplBefore exception"},
         5,
         false},
        {"runImpl throws text",
         Step::kTrue,
         Step::kThrowText,
         Step::kTrue,
         "",
         "BIA0",
         {kStart, "runImpl exception(text thrown)", kEnd},
         5,
         false},
        {"runImpl throws int",
         Step::kTrue,
         Step::kThrowInt,
         Step::kTrue,
         "",
         "BIA0",
         {kStart, "runImpl exception", kEnd},
         5,
         false},
        {"after false is ignored",
         Step::kTrue,
         Step::kTrue,
         Step::kFalse,
         "",
         "BIA1",
         {kStart, kEnd},
         4,
         true},
        {"after throws",
         Step::kTrue,
         Step::kTrue,
         Step::kThrowStd,
         "",
         "BIA1",
         {kStart, "runImplAfter exception(broken)", kEnd},
         4,
         true},
    };
    // records is cleared per case because the fixture's channel is shared by the whole loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        ScriptedJob job(c.before, c.impl, c.after, c.description);
        EXPECT_EQ(job.state, 0u);
        EXPECT_EQ(job.run(), c.result);
        EXPECT_EQ(job.trace, c.trace);
        EXPECT_EQ(messages(), c.records);
        EXPECT_EQ(job.state, c.state);
        // Error records carry a source file and a positive line, while debug records carry
        // neither.
        for (const Captured& record : records) {
            if (record.level == Utilities::kLogError) {
                EXPECT_EQ(record.source, "..\\..\\..\\src\\Plugin\\PluginJob");
                EXPECT_GT(record.line, 0);
            } else {
                EXPECT_EQ(record.level, Utilities::kLogDebug);
                EXPECT_EQ(record.source, "");
                EXPECT_EQ(record.line, 0);
            }
        }
    }
}

// At level 7 the description is never asked for, and only the error record for the thrown
// exception is written.
TEST_F(PluginJobTest, DebugOffSkipsDescriptionAndDebugRecords) {
    Utilities::gLogLevel = 7;
    ScriptedJob job(Step::kTrue, Step::kThrowStd, Step::kTrue, "x(1)");
    EXPECT_FALSE(job.run());
    EXPECT_EQ(job.descriptionCalls, 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{"runImpl exception(broken)"}));
}

// The before step refuses, so the start record is the only one. Its 10000-character description is
// cut to kLogMessageSize - 1 characters.
TEST_F(PluginJobTest, LongDescriptionIsCutToTheBuffer) {
    const std::string text(10000, 'd');
    ScriptedJob job(Step::kFalse, Step::kTrue, Step::kTrue, text.c_str());
    job.run();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message.size(), Utilities::kLogMessageSize - 1);
    EXPECT_TRUE(records[0].message.starts_with("ScriptedJob(7) starts, ddd"));
}

// Records the state seen by doWork and by runImplAfter; the test expects 3 and then 2.
class StateBlockingJob : public PluginBlockingJob {
public:
    StateBlockingJob() : PluginBlockingJob(nullptr, 1, "StateBlockingJob", 2) {}
    bool doWork() override {
        seen.push_back(state);
        return true;
    }
    bool runImplAfter(bool) override {
        seen.push_back(state);
        return true;
    }
    std::vector<std::uint32_t> seen;
};

class StateIOJob : public PluginIOJob {
public:
    // socketEntry keeps the given entry; the test reads back socket 9.
    StateIOJob() : PluginIOJob(nullptr, 2, "StateIOJob", 1, SocketEventEntry{9, 1, 0, nullptr}) {}
    bool runImpl() override {
        seen.push_back(state);
        // True only on the first run, so a second run of the same object fails.
        return seen.size() == 1;
    }
    std::vector<std::uint32_t> seen;
};

TEST_F(PluginJobTest, BlockingAndIOJobStates) {
    StateBlockingJob blocking;
    EXPECT_TRUE(blocking.run());
    EXPECT_EQ(blocking.seen, (std::vector<std::uint32_t>{3, 2}));
    EXPECT_EQ(blocking.state, 4u);

    StateIOJob io;
    EXPECT_EQ(io.socketEntry.socket, 9u);
    // Both runs see state 2 inside runImpl. The state then becomes 4 after the first run and 5
    // after the second.
    EXPECT_TRUE(io.run());
    EXPECT_EQ(io.state, 4u);
    EXPECT_FALSE(io.run());
    EXPECT_EQ(io.seen, (std::vector<std::uint32_t>{2, 2}));
    EXPECT_EQ(io.state, 5u);
}

// Every add call is recorded and accepted. The other host calls return fixed values.
class RecordingHost : public PluginHostInterface {
public:
    bool setLogLevel(const DualString&) override { return false; }
    Utilities::Log* getLog() override { return nullptr; }
    DualString getVersion() override { return "1.0.0"; }
    DualString getOption(const DualString&) override { return DualString(); }
    void* getPluginInterface(const DualString&) override { return nullptr; }
    std::uint32_t nextJobId() override { return 1; }
    void setMaxBlockingThreads(std::uint32_t) override {}
    bool addJob(PluginJob* job) override { return record("addJob", job); }
    bool addBlockingJob(PluginJob* job) override { return record("addBlockingJob", job); }
    bool addDelayJob(PluginJob* job) override { return record("addDelayJob", job); }
    bool addIOJob(PluginJob* job) override { return record("addIOJob", job); }
    bool removeIOJob(std::uint32_t) override { return false; }

    std::vector<std::pair<std::string, PluginJob*>> calls;

private:
    bool record(const char* operation, PluginJob* job) {
        calls.emplace_back(operation, job);
        return true;
    }
};

class TestPlugin : public Plugin {
public:
    explicit TestPlugin(PluginHostInterface* host) : Plugin(nullptr, "/plugins/Test.so", host) {}
    void* getInterface() override { return nullptr; }
    DualString getName() override { return "Test"; }
    DualString getVersion() override { return "1.0.0"; }
    bool start() override { return true; }
    bool stop() override { return true; }
};

// A blocking job goes to addBlockingJob and any other job to addJob. With no job, run returns
// false and the host is never called. The jobs live on the stack, so the start-up job must not
// delete a job it handed over.
TEST_F(PluginJobTest, StartupJobRoutesByKindAndNeverDeletes) {
    RecordingHost host;
    TestPlugin plugin(&host);
    EXPECT_EQ(plugin.getHostInterface(), &host);
    EXPECT_EQ(plugin.path, "/plugins/Test.so");

    StateBlockingJob blocking;
    StateIOJob plain;
    struct Case {
        PluginJob* job;
        const char* operation;
    };
    for (const Case& c :
         {Case{&blocking, "addBlockingJob"}, Case{&plain, "addJob"}, Case{nullptr, nullptr}}) {
        SCOPED_TRACE(c.operation ? c.operation : "no job");
        host.calls.clear();
        PluginJobStartupJob startup(&plugin, 3, 5, c.job);
        EXPECT_EQ(startup.name, "PluginJobStartupJob");
        EXPECT_EQ(startup.priority, 1u);
        EXPECT_EQ(startup.delay, 5u);
        EXPECT_EQ(startup.elapsed, 0u);
        EXPECT_EQ(startup.run(), c.job != nullptr);
        if (c.job == nullptr) {
            EXPECT_TRUE(host.calls.empty());
        } else {
            ASSERT_EQ(host.calls.size(), 1u);
            EXPECT_EQ(host.calls[0].first, c.operation);
            EXPECT_EQ(host.calls[0].second, c.job);
        }
    }
}

// Until the host takes the held job it is the start-up job's: a stop that
// deletes the start-up job unrun, or a host that refuses, frees it.
TEST_F(PluginJobTest, AStartupJobFreesTheJobItNeverHandedOver) {
    // gone_ counts destructions, so a job freed twice or never shows up in the count.
    class Counted : public PluginJob {
    public:
        explicit Counted(int& gone) : PluginJob(nullptr, 9, "Counted", 1), gone_(gone) {}
        ~Counted() override { ++gone_; }
        bool runImpl() override { return true; }

    private:
        int& gone_;
    };
    class RefusingHost : public RecordingHost {
    public:
        bool addJob(PluginJob*) override { return false; }
    };
    int gone = 0;
    RecordingHost host;
    TestPlugin plugin(&host);
    // Deleted without ever running, the start-up job still frees the job it holds.
    delete new PluginJobStartupJob(&plugin, 3, 5, new Counted(gone));
    EXPECT_EQ(gone, 1) << "deleted unrun";

    RefusingHost refusing;
    TestPlugin refused(&refusing);
    {
        // The refusing host makes run return false, and the job is already freed before the scope
        // ends.
        PluginJobStartupJob startup(&refused, 3, 5, new Counted(gone));
        EXPECT_FALSE(startup.run());
        EXPECT_EQ(gone, 2) << "refused";
    }
    EXPECT_EQ(gone, 2) << "freed once";
}

// A plug-in built as its own library, with hidden symbols and its own copy of
// the framework, hands out jobs; the host side must still tell them apart.
TEST_F(PluginJobTest, BlockingJobIsRecognisedAcrossTheLibraryBoundary) {
    // RTLD_LOCAL keeps the plug-in's symbols out of the global namespace, so its own copy of the
    // framework classes stays separate.
    void* library = dlopen(QM_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using MakeJob = PluginJob* (*)(bool blocking);
    auto makeJob = reinterpret_cast<MakeJob>(dlsym(library, "MakeTestJob"));
    ASSERT_NE(makeJob, nullptr);

    PluginJob* blocking = makeJob(true);
    PluginJob* plain = makeJob(false);
    // The cast must still tell the kinds apart across the two copies of the framework.
    EXPECT_NE(dynamic_cast<PluginBlockingJob*>(blocking), nullptr);
    EXPECT_EQ(dynamic_cast<PluginBlockingJob*>(plain), nullptr);
    EXPECT_TRUE(blocking->run());
    EXPECT_EQ(blocking->state, 4u);
    // The plug-in writes through its own log pointer, not the host's.
    EXPECT_TRUE(records.empty());
    // The destructors run in the plug-in's code, which stays loaded.
    delete blocking;
    delete plain;
    // Plug-in libraries are never unloaded by the host; the test does the same.
}

}  // namespace
