/*
 * Runs the Tarnhollow host program through an Installation and checks what each run leaves: its
 * exit status, the one line it writes to stderr, and the records in the shared log. Covered are
 * the service switches (install, start, restart, stop, uninstall), test mode and its
 * single-instance rule, the ending signals, plug-ins that throw or stall in their stop, and the
 * crash reports. Control runs and service processes write into one log, so most checks use InOrder
 * over Records(host.log()) rather than equality. kStopRecords is the tail a clean stop writes. The
 * last test calls CrashDumpFileName and WriteMiniDump directly, without a running host.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Installation.h"
#include "PluginHost/CrashDump.h"
#include "Utilities/System.h"

namespace fs = std::filesystem;
using namespace SystemTest;
using namespace std::chrono_literals;

namespace {

// The log text for a numeric system error code, as GetErrorMessage gives it, so that expected
// records follow the host's own formatting instead of a fixed string.
std::string Message(std::uint32_t code) {
    return Utilities::System::GetErrorMessage(code).str();
}

// Records a clean stop writes, in this order. Tests that stop plug-ins start from begin() + 1 and
// put the plug-in records between "Stoping service..." and the thread records.
const std::vector<std::string> kStopRecords = {
    "Stoping service...",
    "Finish stopping nonblocking job threads",
    "Finish stopping delay job threads",
    "Finish stopping blocking job threads",
    "Finish stopping IO job threads",
};

TEST(TarnhollowTest, InstallsStartsRestartsStopsAndUninstallsItsService) {
    Installation host;
    // The switches run in their fixed order whatever the command line's.
    ASSERT_EQ(host.run({"--start-service=now", "--install-service"}), 0) << host.log();
    // The service must have logged that it runs before servicePid is read, or the pid may not be
    // there yet.
    ASSERT_TRUE(host.waitForLog("Service is running..."));
    const int first = host.servicePid();
    EXPECT_FALSE(ProcessGone(first));

    ASSERT_EQ(host.run({"--restart-service"}), 0) << host.log();
    const int second = host.servicePid();
    EXPECT_NE(second, first);
    // The old process reports stopped just before it exits.
    EXPECT_TRUE(TestSupport::WaitForEvent([first] { return ProcessGone(first); }));
    EXPECT_TRUE(host.waitForLog("Service is running...", 2));

    ASSERT_EQ(host.run({"--stop-service", "--uninstall-service"}), 0) << host.log();
    EXPECT_TRUE(TestSupport::WaitForEvent([second] { return ProcessGone(second); }));
    // Uninstalling removes the service's definition file under the data folder's Services folder.
    EXPECT_FALSE(fs::exists(host.dataFolder() + "/Services/tarnhollow.conf"));

    // The control runs and the service processes write one log; only the
    // orders that one process or a completed wait fixes are checked.
    const std::vector<std::string> records = Records(host.log());
    const std::vector<std::string> control = {
        "Succeeded in installing service, imagePath(" + host.program() + ")",
        "Succeeded in starting service, serviceName(Tarnhollow)",
        "Succeeded in restart service, serviceName(Tarnhollow)",
        "Succeeded in stopping service, serviceName(Tarnhollow)",
        "Succeeded in uninstalling service, serviceName(Tarnhollow)",
    };
    EXPECT_TRUE(InOrder(records, control)) << host.log();
    // Two service lives, each a start record followed by the full stop tail: first the original,
    // then the restarted process.
    std::vector<std::string> service = {"Service is running..."};
    service.insert(service.end(), kStopRecords.begin(), kStopRecords.end());
    service.push_back("Service is running...");
    service.insert(service.end(), kStopRecords.begin(), kStopRecords.end());
    EXPECT_TRUE(InOrder(records, service)) << host.log();
    // A stop is waited for: its records come before the control's success.
    std::vector<std::string> stops(kStopRecords.begin(), kStopRecords.end());
    stops.push_back("Succeeded in restart service, serviceName(Tarnhollow)");
    stops.insert(stops.end(), kStopRecords.begin(), kStopRecords.end());
    stops.push_back("Succeeded in stopping service, serviceName(Tarnhollow)");
    EXPECT_TRUE(InOrder(records, stops)) << host.log();
}

// A service start beside a test run on the same data root fails, every
// time, and says so; the test run goes on untouched.
TEST(TarnhollowTest, AServiceStartBesideAnotherInstanceFails) {
    Installation host;
    // start launches the test-mode instance without waiting for it. waitForLog then makes sure it
    // holds the data root before any service start is tried.
    const int running = host.start({"--test"});
    ASSERT_TRUE(host.waitForLog("Searching plugin store location")) << host.log();
    // Installing still succeeds while the other instance runs; only the start is refused.
    ASSERT_EQ(host.run({"--install-service"}), 0) << host.log();
    const std::string errorFile = host.installFolder() + "/../stderr.txt";
    constexpr int kTries = 20;
    for (int i = 0; i < kTries; ++i) {
        SCOPED_TRACE(i);
        // 255 is the low 8 bits of an exit status of -1. Each of the 20 tries must fail the same
        // way.
        ASSERT_EQ(host.run({"--start-service"}, errorFile), 255) << host.log();
        EXPECT_EQ(ReadFileBytes(errorFile),
                  "Tarnhollow: failed to start the service; the log is " + host.dataFolder() + "/Tarnhollow.log\n");
        // A serviceState of 1 is what the expectation's own message calls stopped.
        EXPECT_EQ(host.serviceState(), 1) << "stopped";
    }
    const std::vector<std::string> records = Records(host.log());
    // Each try writes exactly one failure record and one "Another instance" record, so the count
    // of each equals kTries.
    EXPECT_EQ(std::ranges::count(records, "Failed to start service, serviceName(Tarnhollow)"), kTries);
    EXPECT_EQ(std::ranges::count(records, "Another instance is already running"), kTries);
    EXPECT_FALSE(ProcessGone(running));
    // The test-mode instance survived all 20 tries and still exits with 0 on SIGTERM.
    ASSERT_EQ(kill(running, SIGTERM), 0);
    const int status = host.wait(running);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TarnhollowTest, AFailedSwitchEndsTheRunWithMinusOne) {
    // The record logged when OpenServiceW fails, carrying the host's text for code 1060.
    const std::string missing = "OpenServiceW failed, message(" + Message(1060) + ")";
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> runs;  // the last one fails
        std::vector<std::string> records;
        std::string said;  // on stderr, before "; the log is <path>"
    };
    // In the restart case both the stop and the start are tried, each failing at OpenServiceW. In
    // the install-twice case the failing run also carries --start-service, yet no start record is
    // expected: the run ends at the failed install.
    const std::vector<Case> cases = {
        {"uninstall when not installed",
         {{"--uninstall-service"}},
         {missing, "Failed to uninstall service, serviceName(Tarnhollow)"},
         "failed to uninstall the service"},
        {"restart when not installed: the start is still tried",
         {{"--restart-service"}},
         {missing, "Failed to stop service, serviceName(Tarnhollow)", missing,
          "Failed to start service, serviceName(Tarnhollow)"},
         "failed to restart the service"},
        {"install twice",
         {{"--install-service"}, {"--install-service", "--start-service"}},
         {"CreateServiceW failed, message(" + Message(1073) + ")",
          "Failed to install service, imagePath(%s)"},
         "failed to install the service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation host;
        // Every run but the last is setup and must succeed. For the single-run cases this loop
        // does nothing.
        for (size_t i = 0; i + 1 < c.runs.size(); ++i) ASSERT_EQ(host.run(c.runs[i]), 0);
        const size_t before = Records(host.log()).size();
        const std::string errorFile = host.installFolder() + "/../stderr.txt";
        EXPECT_EQ(host.run(c.runs.back(), errorFile), 255) << "-1 as the exit status";
        // One line where the user typed the command, naming the log.
        EXPECT_EQ(ReadFileBytes(errorFile),
                  "Tarnhollow: " + c.said + "; the log is " + host.dataFolder() + "/Tarnhollow.log\n");
        std::vector<std::string> records = Records(host.log());
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
        std::vector<std::string> expected = c.records;
        // The image path is only known once the Installation exists, so the first "%s" in an
        // expected record is replaced by host.program().
        for (std::string& record : expected) {
            const size_t at = record.find("%s");
            if (at != std::string::npos) record.replace(at, 2, host.program());
        }
        EXPECT_EQ(records, expected);
        // A pid of 0 means no service process was left behind by any failing run.
        EXPECT_EQ(host.servicePid(), 0) << "nothing was started";
    }
}

TEST(TarnhollowTest, WithoutASwitchItEndsAtOnceOutsideTheServiceManager) {
    Installation host;
    EXPECT_EQ(host.run({}), 0);
    EXPECT_EQ(host.run({"--no-such-option", "positional"}), 0);
    EXPECT_EQ(host.log().find("Service is running..."), std::string::npos) << host.log();
}

TEST(TarnhollowTest, TestModeRunsWithoutPluginsAndASecondInstanceLeaves) {
    Installation host;
    const int first = host.start({"--test"});
    ASSERT_TRUE(host.waitForLog("Searching plugin store location")) << host.log();
    // Main, signal watcher, at least two non-blocking, one delay, two IO.
    size_t threads = 0;
    // Each entry under /proc/<pid>/task is one thread of the process. The minimum of 7 is the sum
    // from the comment above: 1 + 1 + 2 + 1 + 2.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(first) + "/task")) {
        (void)entry;
        ++threads;
    }
    EXPECT_GE(threads, 7u);

    const std::string errorFile = host.installFolder() + "/../stderr.txt";
    // A second --test instance on the same data root exits with 255 and leaves the first one
    // running.
    EXPECT_EQ(host.run({"--test"}, errorFile), 255) << "a start that did not run is no success";
    EXPECT_TRUE(host.waitForLog("Another instance is already running"));
    EXPECT_EQ(ReadFileBytes(errorFile), "Tarnhollow: another instance is already running on this data root; the log is " +
                                            host.dataFolder() + "/Tarnhollow.log\n");
    EXPECT_FALSE(ProcessGone(first));

    ASSERT_EQ(kill(first, SIGTERM), 0);
    const int status = host.wait(first);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "stops on SIGTERM by itself";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The log's records begin with one equal to the switch text "--test", before the running
    // record.
    std::vector<std::string> expected = {"--test", "Service is running..."};
    expected.insert(expected.end(), kStopRecords.begin(), kStopRecords.end());
    EXPECT_TRUE(InOrder(Records(host.log()), expected)) << host.log();
}

TEST(TarnhollowTest, APluginThatThrowsFromItsStopDoesNotKeepTheOthersRunning) {
    Installation host;
    // The plug-ins are stopped in the order they were added, so A_Throw's exception is logged
    // before B_Quiet's stop record. That order is what proves one throwing stop does not prevent
    // the others.
    host.addPlugin("A_Throw.so");
    host.addPlugin("B_Quiet.so");
    const int pid = host.start({"--test"});
    ASSERT_TRUE(host.waitForLog("Succeed in loading the plugin, pluginName(B_Quiet.so)")) << host.log();
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const int status = host.wait(pid);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << host.log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> expected = {
        "Stoping service...",
        "Test plugin stopping, name(A_Throw)",
        "Exception during stopping plugin, pluginName(A_Throw), e(stop failed)",
        "Test plugin stopping, name(B_Quiet)",
    };
    // The plug-in records sit between "Stoping service..." and the thread records, hence the tail
    // starts at begin() + 1.
    expected.insert(expected.end(), kStopRecords.begin() + 1, kStopRecords.end());
    EXPECT_TRUE(InOrder(Records(host.log()), expected)) << host.log();
}

TEST(TarnhollowTest, TestModeStopsCleanlyOnEachEndingSignal) {
    // Each of SIGINT, SIGTERM and SIGHUP gets a fresh Installation, so one signal's log cannot
    // satisfy another's check.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Installation host;
        host.addPlugin("B_Quiet.so");
        const int pid = host.start({"--test"});
        ASSERT_TRUE(host.waitForLog("Succeed in loading the plugin, pluginName(B_Quiet.so)")) << host.log();
        ASSERT_EQ(kill(pid, signal), 0);
        const int status = host.wait(pid);
        ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << host.log();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::vector<std::string> expected = {"Stoping service...", "Test plugin stopping, name(B_Quiet)"};
        expected.insert(expected.end(), kStopRecords.begin() + 1, kStopRecords.end());
        EXPECT_TRUE(InOrder(Records(host.log()), expected)) << host.log();
    }
}

TEST(TarnhollowTest, ASecondSignalDuringTheStopEndsTheHostAtOnce) {
    Installation host;
    host.addPlugin("Slow.so");  // its stop takes ten minutes
    const int pid = host.start({"--test"});
    ASSERT_TRUE(host.waitForLog("Succeed in loading the plugin, pluginName(Slow.so)")) << host.log();
    ASSERT_EQ(kill(pid, SIGINT), 0);
    ASSERT_TRUE(host.waitForLog("Test plugin stopping, name(Slow)")) << host.log();
    // The second signal is sent only after Slow's stop record, so it lands while the plug-in's
    // stop is sleeping.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Had the stop gone on, the host would end with 0 once the plug-in's
    // stop returned: the status tells which came first.
    const int status = host.wait(pid);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << host.log();
    // 128 + SIGTERM is 143 on Linux. An exit of 0 would mean the plug-in's stop returned first.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << "ended before the plug-in's stop returned";
}

// In a job thread too, even after its stack overflowed.
TEST(TarnhollowTest, ACrashWritesAReportIntoTheHostDataFolder) {
    for (const char* plugin : {"Crash.so", "CrashInJob.so"}) {
        SCOPED_TRACE(plugin);
        Installation host;
        host.addPlugin(plugin);
        // The host is started and waited for in one step: the crashing plug-in ends it without any
        // signal from the test.
        const int status = host.wait(host.start({"--test"}));
        ASSERT_TRUE(status >= 0 && WIFSIGNALED(status)) << "the default action ends the process";
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        std::vector<fs::path> reports;
        for (const auto& entry : fs::directory_iterator(host.dataFolder())) {
            if (entry.path().extension() == ".dmp") reports.push_back(entry.path());
        }
        // Exactly one report per crash, in the data folder itself rather than in a subfolder.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(std::regex_match(reports[0].filename().string(),
                                     std::regex(R"(Tarnhollow_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.dmp)")))
            << reports[0];
        struct stat info {};
        ASSERT_EQ(stat(reports[0].c_str(), &info), 0);
        // The report is readable and writable by its owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const std::string report = ReadFileBytes(reports[0]);
        EXPECT_NE(report.find("signal: 11 (SIGSEGV)"), std::string::npos) << report;
        EXPECT_NE(report.find("memory map:"), std::string::npos);
        // A signal a thread sent itself carries a negative code (SI_TKILL).
        if (std::string(plugin) == "Crash.so") {
            EXPECT_NE(report.find("\ncode: -6\n"), std::string::npos) << report;
        }
    }
}

TEST(CrashDumpTest, FileNameAndReplacedReport) {
    Utilities::DateTime time;
    time.year = 2026, time.month = 12, time.day = 13, time.hour = 9, time.minute = 5, time.second = 7;
    // Every date and time field is zero-padded, so 9:05:07 becomes "09-05-07".
    EXPECT_EQ(CrashDumpFileName("Tarnhollow.exe", time).str(), "Tarnhollow.exe_2026-12-13_09-05-07.dmp");
    // A 300-character program name is cut so that the whole name is 255 characters, one byte short
    // of the 256-byte buffer.
    EXPECT_EQ(CrashDumpFileName(std::string(300, 'x'), time).size(), 255u) << "a 256-byte buffer";

    TempFolder dir;
    const std::string path = dir / "report.dmp";
    // A pre-existing file with 100000 'o' bytes and mode 0644. After the write, neither its
    // content nor its mode may remain.
    WriteFileBytes(path, std::string(100000, 'o'));
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(WriteMiniDump({path, kMiniDumpFilterMemory}, nullptr));
    const std::string report = ReadFileBytes(path);
    EXPECT_EQ(report.find("oooo"), std::string::npos) << "an existing file is replaced";
    // The report records the number of the dump type it was asked for.
    EXPECT_NE(report.find("dump type: 8"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A report path inside a folder that does not exist gives false.
    EXPECT_FALSE(WriteMiniDump({dir / "missing/report.dmp", kMiniDumpFilterMemory}, nullptr));
}

}  // namespace
