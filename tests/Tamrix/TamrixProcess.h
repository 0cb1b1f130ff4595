#pragma once

// Runs the built Tamrix program with a data root of the test's and gives
// back what it printed, its exit code and its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../Utilities/TempFolder.h"
#include "../support/HangGuard.h"

namespace TamrixTest {

struct ProgramRun {
    std::string output;  // standard output
    int exitCode = -1;   // -1 when it did not end by itself in time
    std::string log;     // Tamrix.log after the run
};

// The records of a log text without time stamps ("TAG_ERROR message").
inline std::vector<std::string> LogLines(const std::string& log) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = log.substr(start, end - start);
        const size_t tag = line.find(" TAG_");
        if (tag != std::string::npos) lines.push_back(line.substr(tag + 1));
    }
    return lines;
}

// Milliseconds of the day of a log line's time stamp.
inline long LogTime(const std::string& line) {
    // "MM/DD/YYYY HH:MM:SS.mmm ..."
    if (line.size() < 23) return -1;
    return ((std::stol(line.substr(11, 2)) * 60 + std::stol(line.substr(14, 2))) * 60 +
            std::stol(line.substr(17, 2))) *
               1000 +
           std::stol(line.substr(20, 3));
}

inline ProgramRun RunTamrix(const std::string& dataRoot, const std::vector<std::string>& arguments) {
    ProgramRun run;
    const std::string logPath = dataRoot + "/Quillmark/Veldrake/Tamrix.log";
    const std::string before = ReadFileBytes(logPath);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::setenv("QUILLMARK_APPDATA", dataRoot.c_str(), 1);
        std::vector<std::string> texts = {QM_TAMRIX_PATH};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    const auto deadline = TestSupport::GuardDeadline();
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{pipeFds[0], POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    const std::string after = ReadFileBytes(logPath);
    run.log = after.substr(std::min(before.size(), after.size()));
    return run;
}

}  // namespace TamrixTest
