/*
 * Checks the service layer end to end. It covers install, start, stop, uninstall and controls of a
 * test service binary through ServiceControl and the ServiceManager calls, plus the stored
 * configuration and status files, stop waiting, refusals with their log records, and the
 * NamedMutex lock. The fixture points the data root at a fresh folder and the global log at a
 * channel that collects message texts, so tests can compare what a failed call logged. Some tests
 * hand-write a status file or install a poll hook to drive the stop waiter step by step. Cases
 * inside one test often rely on the state the previous case left.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/HangGuard.h"
#include "TempFolder.h"
#include "Utilities/File.h"
#include "Utilities/Log.h"
#include "Utilities/Posix/ServiceManager.h"
#include "Utilities/Posix/ServiceManagerStore.h"
#include "Utilities/Service.h"
#include "Utilities/System.h"

using Utilities::DualString;
using Utilities::LogRecord;
namespace SM = Utilities::ServiceManager;
namespace ServiceControl = Utilities::ServiceControl;
using namespace std::chrono_literals;

namespace {

// Installed under this mixed-case name, while the status file and status lookups use the
// lower-case "qmtestservice".
constexpr const char* kName = "QmTestService";

// Keeps only the message text of each record, appended to a vector the fixture owns.
class CapturingStorage : public Utilities::LogStorage {
public:
    explicit CapturingStorage(std::vector<std::string>* messages) : messages_(messages) {}
    bool write(const LogRecord& record) override {
        messages_->push_back(record.getMessage().str());
        return true;
    }

private:
    std::vector<std::string>* messages_;
};

// The system text for an error code, as the failure records embed it.
std::string Message(std::uint32_t code) {
    return Utilities::System::GetErrorMessage(code).str();
}

// Every test gets its own data root, so the database and the processes of
// parallel tests never meet; whatever a test started is killed at the end.
class ServiceTest : public ::testing::Test {
protected:
    // Points the global log at this fixture's channel for one test; TearDown clears gLog before
    // log_ is destroyed.
    void SetUp() override {
        log_.addStorage(new CapturingStorage(&messages));
        Utilities::gLog.store(&log_);
    }

    void TearDown() override {
        Utilities::gLog.store(nullptr);
        SM::Store::Status status;
        // The stored start time must still match the pid, so a pid reused by an unrelated process
        // is not killed.
        if (SM::Store::LoadStatus("qmtestservice", status) &&
            SM::Store::ProcessAlive(status.pid, status.startTime)) {
            kill(status.pid, SIGKILL);
            // Waits at most 500 polls of 2 ms, about a second, for the killed process to go.
            for (int i = 0; i < 500 && !ProcessGone(status.pid); ++i) std::this_thread::sleep_for(2ms);
        }
        if (dummyPid > 0) {
            kill(dummyPid, SIGKILL);
            // Reaping the forked dummy keeps it from lingering as a zombie.
            waitpid(dummyPid, nullptr, 0);
        }
    }

    // Lies under the data root that appData sets for this test.
    std::string servicesFolder() const { return root.path() + "/Quillmark/Services"; }
    std::string statusPath() const { return servicesFolder() + "/qmtestservice.status"; }

    int servicePid() const {
        SM::Store::Status status;
        // Gives 0 when no status has been stored.
        return SM::Store::LoadStatus("qmtestservice", status) ? status.pid : 0;
    }

    bool install() {
        return ServiceControl::Install(kName, "Quillmark test service", "Test", QM_TEST_SERVICE_PATH);
    }

    // Opens the manager and the service afresh on each call. A missing service gives a zeroed
    // status as well as a failed expectation, and both handles are closed even when an open
    // failed.
    SM::ServiceStatus query() {
        SM::ServiceStatus status{};
        SM::ScHandle manager = SM::OpenSCManagerW(nullptr, nullptr, SM::kScManagerAllAccess);
        SM::ScHandle service = SM::OpenServiceW(manager, u"QmTestService", SM::kServiceAllAccess);
        EXPECT_NE(service, nullptr);
        if (service != nullptr) {
            EXPECT_TRUE(SM::QueryServiceStatus(service, &status));
        }
        SM::CloseServiceHandle(service);
        SM::CloseServiceHandle(manager);
        return status;
    }

    bool waitForState(std::uint32_t state) {
        // Polls until the status shows the wanted state or WaitForEvent gives up.
        return TestSupport::WaitForEvent([&] { return query().currentState == state; });
    }

    // A hand-written status: a stop-pending service whose process is a live
    // child of the test. Renamed into place without a flush to disk, so a
    // busy disk holds up no writer.
    void writePendingStatus(std::uint32_t checkPoint, std::uint32_t waitHint, std::uint32_t state = 3) {
        // Writes the key=value lines the status store reads. The pid is the dummy child, so the
        // store finds a live process behind the state. The default state 3 is what the stop tests
        // read back as kServiceStopPending.
        const std::string text = "state=" + std::to_string(state) +
                                 "\ncontrolsAccepted=1\npid=" + std::to_string(dummyPid) +
                                 "\ncheckPoint=" + std::to_string(checkPoint) +
                                 "\nwaitHint=" + std::to_string(waitHint) + "\ncheckedIn=1\n";
        const std::string temporary = statusPath() + ".test";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
            // An ASSERT here returns only from this helper; the calling test goes on.
            ASSERT_TRUE(out.flush()) << temporary;
        }
        // rename replaces the old status in one step, so a reader sees either the old text or the
        // new one.
        ASSERT_EQ(std::rename(temporary.c_str(), statusPath().c_str()), 0) << statusPath();
    }

    void startDummy() {
        dummyPid = fork();
        if (dummyPid == 0) {
            // The child only waits until teardown kills it, and _exit ends it without running the
            // exit handlers or destructors it inherited from the test process.
            pause();
            _exit(0);
        }
        ASSERT_GT(dummyPid, 0);
    }

    bool logged(const std::string& message) const {
        for (const std::string& m : messages) {
            if (m == message) return true;
        }
        return false;
    }

    // Declared before appData, which reads root.path() while it is being built, so the member
    // order keeps that valid.
    TempFolder root;
    ScopedEnv appData{"QUILLMARK_APPDATA", root.path()};
    Utilities::Log log_{8};
    std::vector<std::string> messages;
    // 0 means no dummy was started, and TearDown then leaves it alone.
    int dummyPid = 0;
};

TEST_F(ServiceTest, InstallStartStopUninstallCycle) {
    ASSERT_TRUE(install());
    EXPECT_EQ(query().currentState, SM::kServiceStopped);
    // The stored configuration must quote the binary path and hold the description and the service
    // type.
    const std::string config = ReadFileBytes(servicesFolder() + "/qmtestservice.conf");
    EXPECT_NE(config.find(std::string("binaryPath=\"") + QM_TEST_SERVICE_PATH + "\""), std::string::npos);
    EXPECT_NE(config.find("description=Test\n"), std::string::npos);
    EXPECT_NE(config.find("serviceType=272\n"), std::string::npos);

    ASSERT_TRUE(ServiceControl::Start(kName));
    ASSERT_TRUE(waitForState(SM::kServiceRunning));
    const SM::ServiceStatus running = query();
    EXPECT_EQ(running.controlsAccepted, SM::kServiceAcceptStop);
    // Once running, the service accepts only stop and reports a wait hint of 1000.
    EXPECT_EQ(running.waitHint, 1000u);
    const int pid = servicePid();
    ASSERT_GT(pid, 0);

    EXPECT_TRUE(ServiceControl::StopAndWait(kName));
    EXPECT_EQ(query().currentState, SM::kServiceStopped);
    EXPECT_TRUE(TestSupport::WaitForEvent([&] { return ProcessGone(pid); }))
        << "the service process ends after its stop";
    EXPECT_TRUE(ServiceControl::StopAndWait(kName)) << "a stopped service stops at once";

    EXPECT_TRUE(ServiceControl::Uninstall(kName));
    EXPECT_FALSE(std::filesystem::exists(servicesFolder() + "/qmtestservice.conf"));
    // Uninstall removes the configuration file, and no step of the cycle logs a record.
    EXPECT_TRUE(messages.empty()) << messages.front();
}

// The database keeps what a service needs of the installer's environment,
// and only its owner may read it.
TEST_F(ServiceTest, TheDatabaseIsPrivateAndKeepsOnlyTheServicesVariables) {
    // The token variable must not reach the stored configuration, while PATH, LC_ALL and the
    // data-root variable must.
    ScopedEnv token{"DEPLOY_API_TOKEN", "s3cr3t-token"};
    ScopedEnv locale{"LC_ALL", "C.UTF-8"};
    ASSERT_TRUE(install());
    const std::string config = ReadFileBytes(servicesFolder() + "/qmtestservice.conf");
    EXPECT_EQ(config.find("s3cr3t-token"), std::string::npos) << config;
    EXPECT_EQ(config.find("DEPLOY_API_TOKEN"), std::string::npos);
    EXPECT_NE(config.find("env=PATH="), std::string::npos) << config;
    EXPECT_NE(config.find("env=LC_ALL=C.UTF-8\n"), std::string::npos) << config;
    EXPECT_NE(config.find("env=QUILLMARK_APPDATA="), std::string::npos) << config;
    // Every regular file in the services folder must be readable and writable only by its owner,
    // and the folder itself must be 0700.
    for (const auto& entry : std::filesystem::directory_iterator(servicesFolder())) {
        if (!entry.is_regular_file()) continue;
        struct stat st {};
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    }
    struct stat folder {};
    ASSERT_EQ(stat(servicesFolder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(ServiceControl::Uninstall(kName));
}

// Each case must fail and log exactly one record naming the failed call and the system text. The
// cases run in order on one service: the first three find nothing installed, "install twice"
// leaves it installed, and "start running" leaves it started, which the lines after the loop then
// stop.
TEST_F(ServiceTest, FailuresLogTheCallAndTheSystemText) {
    struct Case {
        const char* what;
        std::function<bool()> call;
        std::string record;
    };
    // All three calls on a service that is not installed must log this same record.
    const std::string missing = "OpenServiceW failed, message(" + Message(1060) + ")";
    const std::vector<Case> cases = {
        {"uninstall missing", [] { return ServiceControl::Uninstall(kName); }, missing},
        {"start missing", [] { return ServiceControl::Start(kName); }, missing},
        {"stop missing", [] { return ServiceControl::StopAndWait(kName); }, missing},
        {"install twice", [this] { return install() && install(); },
         "CreateServiceW failed, message(" + Message(1073) + ")"},
        {"start running", [] { return ServiceControl::Start(kName) && ServiceControl::Start(kName); },
         "StartServiceW failed, message(" + Message(1056) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        EXPECT_FALSE(c.call());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], c.record);
    }
    // Start returns once the process has checked in, still start-pending and
    // accepting no controls: a stop sent then is refused.
    ASSERT_TRUE(waitForState(SM::kServiceRunning));
    EXPECT_TRUE(ServiceControl::StopAndWait(kName));
}

// Names with path separators or "..", or longer than 256 characters, are refused with one record
// for code 123. An image path with a quote, or one that is not absolute, gets one record for code
// 87. An empty name or path is refused without any record.
TEST_F(ServiceTest, BadNamesAndImagePathsAreRefused) {
    struct Case {
        std::string name;
        std::string imagePath;
        std::uint32_t error;  // 0: refused without a record
    };
    const std::vector<Case> cases = {
        {"a/b", "/bin/true", 123},
        {"a\\b", "/bin/true", 123},
        {"..", "/bin/true", 123},
        {"x..y", "/bin/true", 123},
        {std::string(257, 'n'), "/bin/true", 123},
        {"ok", "/bin/tr\"ue", 87},
        {"ok", "relative/path", 87},
        {"", "/bin/true", 0},
        {"ok", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 8) + " " + c.imagePath);
        messages.clear();
        EXPECT_FALSE(ServiceControl::Install(c.name, "", "", c.imagePath));
        if (c.error == 0) {
            EXPECT_TRUE(messages.empty());
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], "CreateServiceW failed, message(" + Message(c.error) + ")");
        }
    }
    // Exactly 256 characters is the longest name accepted.
    EXPECT_TRUE(ServiceControl::Install(std::string(256, 'n'), "", "", "/bin/true"))
        << "256 characters are fine";
}

// The service is opened under the lower-case name.
TEST_F(ServiceTest, ControlsRunTheHandlerOfTheService) {
    ASSERT_TRUE(install());
    ASSERT_TRUE(ServiceControl::Start(kName));
    ASSERT_TRUE(waitForState(SM::kServiceRunning));
    SM::ScHandle manager = SM::OpenSCManagerW(nullptr, nullptr, SM::kScManagerAllAccess);
    SM::ScHandle service = SM::OpenServiceW(manager, u"qmtestservice", SM::kServiceAllAccess);
    ASSERT_NE(service, nullptr) << "names compare without regard to case";
    SM::ServiceStatus status{};
    // A control number the service does not know fails with kCallNotImplemented. Pause is refused
    // with kInvalidServiceControl, since the running service accepts only stop.
    EXPECT_FALSE(SM::ControlService(service, 128, &status));
    EXPECT_EQ(Utilities::System::GetLastError(), Utilities::ErrorCode::kCallNotImplemented);
    EXPECT_TRUE(SM::ControlService(service, SM::kServiceControlInterrogate, &status));
    EXPECT_EQ(status.currentState, SM::kServiceRunning);
    EXPECT_FALSE(SM::ControlService(service, SM::kServiceControlPause, &status));
    EXPECT_EQ(Utilities::System::GetLastError(), Utilities::ErrorCode::kInvalidServiceControl);
    SM::CloseServiceHandle(service);
    SM::CloseServiceHandle(manager);
    EXPECT_TRUE(ServiceControl::StopAndWait(kName));
}

// The status claims stop-pending at checkpoint 7 with a 20 ms hint, backed by the live dummy, and
// it never changes. So the waiter must give up, and the status is still stop-pending afterwards.
TEST_F(ServiceTest, StopAndWaitGivesUpWhenTheCheckpointStandsStill) {
    ASSERT_TRUE(install());
    startDummy();
    writePendingStatus(7, 20);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ServiceControl::StopAndWait(kName));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms) << "more than wait-hint polls of 1 ms";
    EXPECT_TRUE(messages.empty())
        << "no control is sent to a stop-pending service, and the give-up is silent";
    EXPECT_EQ(query().currentState, SM::kServiceStopPending);
}

// The checkpoint moves on after every quarter of the wait hint's polls, from
// the waiter's own polls, so no stretch without progress comes near the hint
// however the machine runs the waiter, while the polls without progress add
// up to more than twice the hint: a waiter that counted them from its start
// would give up.
TEST_F(ServiceTest, StopAndWaitWaitsWhileTheCheckpointMoves) {
    // With kHint 40, each move takes 40 / 4 = 10 polls, and kMoves is 2 * 40 / (10 - 1) + 1 = 80 /
    // 9 + 1 = 9 in integer division. Nine stretches of nine polls without a change make 81, just
    // over twice the hint.
    constexpr std::uint32_t kHint = 40;
    constexpr std::uint32_t kPollsPerMove = kHint / 4;
    constexpr std::uint32_t kMoves = 2 * kHint / (kPollsPerMove - 1) + 1;
    ASSERT_TRUE(install());
    startDummy();
    writePendingStatus(0, kHint);
    std::uint32_t polls = 0;
    std::uint32_t moves = 0;
    // Runs on each poll of the waiter. Every tenth poll writes the next checkpoint, and once the
    // ninth move is written, the next tenth poll writes the stopped state.
    ServiceControl::SetStopPollHookForTest([&] {
        if (++polls % kPollsPerMove != 0) return;
        if (moves < kMoves) {
            writePendingStatus(++moves, kHint);
        } else {
            writePendingStatus(0, kHint, SM::kServiceStopped);
        }
    });
    // A shared_ptr holding null with a deleter still calls the deleter on destruction, so the hook
    // is cleared when the test leaves, even through a failed assertion.
    const std::shared_ptr<void> clearHook(nullptr,
                                          [](void*) { ServiceControl::SetStopPollHookForTest(nullptr); });
    EXPECT_TRUE(ServiceControl::StopAndWait(kName));
    EXPECT_EQ(moves, kMoves) << "the waiter read the status all along";
    // Nine moves plus the final stop, each after 10 polls, make 100 polls in all.
    EXPECT_EQ(polls, (kMoves + 1) * kPollsPerMove) << "it stopped waiting once the service had stopped";
}

// A service whose stop control returns at once while it reports stopped only
// later, as the host does once its job threads have ended, is followed to
// the end: its wait hint's polls span far more than the 1,000 ms the count
// reads as. One that never stops is still given up on.
TEST_F(ServiceTest, StopAndWaitFollowsAStopThatEndsLaterAndGivesUpOnOneThatNeverDoes) {
    struct Case {
        const char* mode;
        bool stops;
    };
    // Each case installs and uninstalls, so the next one starts with no service. The mode variable
    // chooses how the test binary behaves on stop.
    for (const Case& c : {Case{"late", true}, Case{"never", false}}) {
        SCOPED_TRACE(c.mode);
        const ScopedEnv mode("QUILLMARK_TEST_SERVICE_STOP", c.mode);
        ASSERT_TRUE(install());
        ASSERT_TRUE(ServiceControl::Start(kName));
        ASSERT_TRUE(waitForState(SM::kServiceRunning));
        const int pid = servicePid();
        messages.clear();
        EXPECT_EQ(ServiceControl::StopAndWait(kName), c.stops);
        EXPECT_TRUE(messages.empty()) << messages.front();
        if (c.stops) {
            EXPECT_EQ(query().currentState, SM::kServiceStopped);
            EXPECT_TRUE(TestSupport::WaitForEvent([pid] { return ProcessGone(pid); }));
        } else {
            EXPECT_EQ(query().currentState, SM::kServiceRunning) << "still under way";
            EXPECT_FALSE(ProcessGone(pid));
            // The process that never stops is killed by hand and waited for before the uninstall.
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            ASSERT_TRUE(TestSupport::WaitForEvent([pid] { return ProcessGone(pid); }));
        }
        ASSERT_TRUE(ServiceControl::Uninstall(kName));
    }
}

// A process that took the stop and works on past the give-up without a
// checkpoint, as a host still restoring its users does, is followed to its
// stop; one that took it and then froze (no processor time) is still given
// up on. The waiter's own polls say when the work ends and when it froze.
TEST_F(ServiceTest, StopAndWaitFollowsAProcessThatWorksOnAndGivesUpOnOneThatFreezes) {
    constexpr std::uint32_t kHint = 40;
    struct Case {
        const char* name;
        bool freezes;
    };
    for (const Case& c : {Case{"works on", false}, Case{"freezes", true}}) {
        SCOPED_TRACE(c.name);
        // Removing the release file first keeps the previous case's file from letting this one
        // finish at once.
        const std::string release = root.path() + "/release";
        std::remove(release.c_str());
        const ScopedEnv mode("QUILLMARK_TEST_SERVICE_STOP", "busy");
        const ScopedEnv releaseFile("QUILLMARK_TEST_SERVICE_RELEASE", release);
        ASSERT_TRUE(install());
        ASSERT_TRUE(ServiceControl::Start(kName));
        ASSERT_TRUE(waitForState(SM::kServiceRunning));
        const int pid = servicePid();
        std::uint32_t polls = 0;
        ServiceControl::SetStopPollHookForTest([&] {
            ++polls;
            // SIGSTOP on the first poll freezes the process.
            if (c.freezes && polls == 1) kill(pid, SIGSTOP);
            // Three times the polls that would give up on it.
            if (!c.freezes && polls == 3 * kHint) std::ofstream(release).put('x');
        });
        const std::shared_ptr<void> clearHook(nullptr,
                                              [](void*) { ServiceControl::SetStopPollHookForTest(nullptr); });
        messages.clear();
        EXPECT_EQ(ServiceControl::StopAndWait(kName), !c.freezes);
        EXPECT_TRUE(messages.empty()) << messages.front();
        if (c.freezes) {
            EXPECT_LT(polls, 3 * kHint) << "given up within a few limits";
            EXPECT_EQ(query().currentState, SM::kServiceRunning);
            // SIGKILL also ends a stopped process, so the frozen one goes without being continued
            // first.
            ASSERT_EQ(kill(pid, SIGKILL), 0);
        } else {
            EXPECT_GE(polls, 3 * kHint);
            EXPECT_EQ(query().currentState, SM::kServiceStopped);
        }
        ASSERT_TRUE(TestSupport::WaitForEvent([pid] { return ProcessGone(pid); }));
        ASSERT_TRUE(ServiceControl::Uninstall(kName));
    }
}

TEST_F(ServiceTest, AKilledServiceIsReportedStoppedAndStartsAgain) {
    ASSERT_TRUE(install());
    ASSERT_TRUE(ServiceControl::Start(kName));
    ASSERT_TRUE(waitForState(SM::kServiceRunning));
    const int pid = servicePid();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(TestSupport::WaitForEvent([&] { return ProcessGone(pid); }));
    const SM::ServiceStatus status = query();
    EXPECT_EQ(status.currentState, SM::kServiceStopped);
    // A process that ended without reporting shows as stopped, with kProcessAborted as its exit
    // code.
    EXPECT_EQ(status.win32ExitCode, Utilities::ErrorCode::kProcessAborted);

    ASSERT_TRUE(ServiceControl::Start(kName)) << "nothing the dead process left blocks a new start";
    // The new start runs a different process.
    EXPECT_NE(servicePid(), pid);
    EXPECT_TRUE(waitForState(SM::kServiceRunning));
    EXPECT_TRUE(ServiceControl::StopAndWait(kName));
}

TEST_F(ServiceTest, UninstallOfARunningServiceCompletesWhenItStops) {
    ASSERT_TRUE(install());
    ASSERT_TRUE(ServiceControl::Start(kName));
    ASSERT_TRUE(waitForState(SM::kServiceRunning));
    // Uninstall succeeds at once, but the running service keeps going and its name stays taken: a
    // new install fails with code 1072. Once the stop completes, the name is gone and free again.
    EXPECT_TRUE(ServiceControl::Uninstall(kName));
    EXPECT_EQ(query().currentState, SM::kServiceRunning);
    messages.clear();
    EXPECT_FALSE(install());
    EXPECT_EQ(messages.at(0), "CreateServiceW failed, message(" + Message(1072) + ")");
    EXPECT_TRUE(ServiceControl::StopAndWait(kName));
    messages.clear();
    EXPECT_FALSE(ServiceControl::Start(kName));
    EXPECT_EQ(messages.at(0), "OpenServiceW failed, message(" + Message(1060) + ")");
    EXPECT_TRUE(install()) << "the name is free again";
}

TEST_F(ServiceTest, AProgramStartedByHandCannotBecomeTheService) {
    ASSERT_TRUE(install());
    // Runs the service binary directly, once with no service variables and once with a made-up
    // token. Both runs must end normally with exit status 63.
    for (const char* token : {static_cast<const char*>(nullptr), "forged"}) {
        SCOPED_TRACE(token ? token : "no launch");
        const pid_t child = fork();
        if (child == 0) {
            if (token) {
                setenv("QUILLMARK_SERVICE_NAME", kName, 1);
                setenv("QUILLMARK_SERVICE_TOKEN", token, 1);
            }
            // Exit status 127 marks an exec that did not happen, which differs from the expected
            // status.
            execl(QM_TEST_SERVICE_PATH, QM_TEST_SERVICE_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // WIFEXITED fails the case if a signal ended the child.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 63) << "1063 at once";
    }
}

TEST(NamedMutexTest, OneOwnerPerNameAcrossHolders) {
    TempFolder root;
    ScopedEnv appData("QUILLMARK_APPDATA", root.path());
    // The first holder of a name owns it. A second holder of the same name gets an object but not
    // ownership, and the last error is kAlreadyExists.
    auto first = SM::NamedMutex::Create("Global\\{Name}");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isOwner());
    auto second = SM::NamedMutex::Create("Global\\{Name}");
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->isOwner());
    EXPECT_EQ(Utilities::System::GetLastError(), Utilities::ErrorCode::kAlreadyExists);
    // A different name is owned on its own; this temporary holder is released at the end of the
    // statement.
    EXPECT_TRUE(SM::NamedMutex::Create("Global\\{Other}")->isOwner());
    // Only after both holders are released can a new holder own the name again.
    first.reset();
    second.reset();
    EXPECT_TRUE(SM::NamedMutex::Create("Global\\{Name}")->isOwner());
}

// A data root that cannot hold the lock is no other holder: Create fails and
// names the lock's file and the system's reason.
TEST(NamedMutexTest, ALockThatCannotBeCreatedNamesItsPathAndReason) {
    TempFolder temp;
    // The data root is a regular file, so making the lock's folders beneath it fails with ENOTDIR.
    const std::string root = temp.path() + "/file";
    WriteFileBytes(root, "");
    ScopedEnv appData("QUILLMARK_APPDATA", root);
    SM::NamedMutex::Failure failure;
    EXPECT_EQ(SM::NamedMutex::Create("Global\\{Name}", &failure), nullptr);
    // The backslash in the mutex name becomes an underscore in the lock file's name under the
    // services folder.
    EXPECT_EQ(failure.path.str(), root + "/Quillmark/Services/Global_{Name}.mutex");
    EXPECT_EQ(failure.error, ENOTDIR);
}

}  // namespace
