#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../Utilities/TempFolder.h"
#include "../support/HangGuard.h"

namespace SystemTest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary installation (Tarnhollow with its Plugins folder) and data
// root; every process it starts is ended when it goes.
class Installation {
public:
    Installation() {
        fs::create_directories(root_ / "install/Plugins");
        fs::create_directories(root_ / "appdata");
        fs::create_directories(root_ / "fixtures");
        fs::copy_file(QM_TARNHOLLOW_PATH, program());
    }
    ~Installation() {
        for (int pid : started_) {
            if (!ProcessGone(pid)) kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        const int service = servicePid();
        if (service > 0 && !ProcessGone(service) && fs::exists("/proc/" + std::to_string(service) + "/exe") &&
            fs::read_symlink("/proc/" + std::to_string(service) + "/exe") == program()) {
            kill(service, SIGKILL);
            TestSupport::WaitForEvent([service] { return ProcessGone(service); });
        }
    }

    std::string program() const { return root_ / "install/Tarnhollow"; }
    std::string dataFolder() const { return root_ / "appdata/Quillmark"; }
    std::string log() const { return ReadFileBytes(dataFolder() + "/Tarnhollow.log"); }

    std::string installFolder() const { return root_ / "install"; }
    // The host fixtures of every program it starts, the service included.
    std::string fixtureFolder() const { return root_ / "fixtures"; }
    // The agent's data folder and its log files.
    std::string agentFolder() const { return dataFolder() + "/Veldrake"; }
    std::string agentLog(const std::string& file = "Veldrake.log") const {
        return ReadFileBytes(agentFolder() + "/" + file);
    }

#ifdef QM_VELDRAKE_PATH
    // The agent library, as the build lays it out in dist/Plugins.
    void addAgent() {
        fs::copy_file(QM_VELDRAKE_PATH, root_ / "install/Plugins/Veldrake.so");
    }
#endif

    // A file-size limit (bytes) for the programs started from now on; 0: none.
    rlim_t fileSizeLimit = 0;

    void addPlugin(const std::string& file) {
        fs::copy_file(std::string(QM_SYSTEM_PLUGIN_DIR) + "/" + file, root_ / ("install/Plugins/" + file));
    }

    // With an error file, the program's stderr goes there.
    int start(const std::vector<std::string>& arguments, const std::string& errorFile = "") {
        const std::string appData = root_ / "appdata";
        const std::string fixtures = root_ / "fixtures";
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("QUILLMARK_APPDATA", appData.c_str(), 1);
            // No remote Windows host is reached for real: a test that plays one
            // sets its own fixture folder, every other address is unreachable.
            setenv("QUILLMARK_FIXTURES", fixtures.c_str(), 0);
            if (!errorFile.empty()) {
                const int fd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0 || ::dup2(fd, 2) < 0) _exit(126);
            }
            if (fileSizeLimit > 0) {
                // As a service manager's LimitFSIZE would; the signal's default
                // action comes back, so the program must ignore it itself.
                const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
                signal(SIGXFSZ, SIG_DFL);
            }
            std::vector<std::string> texts = {program()};
            texts.insert(texts.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& text : texts) argv.push_back(text.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        started_.push_back(pid);
        return pid;
    }

    // The wait status, or -1 when the process did not end before the hang
    // guard ran out (it is then killed when the installation goes).
    int wait(int pid) {
        int status = 0;
        const bool ended = TestSupport::WaitForEvent([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) return -1;
        std::erase(started_, pid);
        return status;
    }

    // The exit code of a run to its end.
    int run(const std::vector<std::string>& arguments, const std::string& errorFile = "") {
        const int status = wait(start(arguments, errorFile));
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool waitForLog(const std::string& text, int count = 1) {
        return waitForText(dataFolder() + "/Tarnhollow.log", text, count);
    }
    bool waitForAgentLog(const std::string& text, int count = 1) {
        return waitForText(agentFolder() + "/Veldrake.log", text, count);
    }
    // Whether the file comes to hold the text that often before the hang
    // guard runs out. It is read again only once its size has changed.
    static bool waitForText(const std::string& path, const std::string& text, int count = 1) {
        std::uintmax_t readSize = static_cast<std::uintmax_t>(-1);
        return TestSupport::WaitForEvent([&] {
            std::error_code error;
            const std::uintmax_t size = fs::file_size(path, error);
            if (error || size == readSize) return false;
            readSize = size;
            const std::string content = ReadFileBytes(path);
            int found = 0;
            for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
                ++found;
            return found >= count;
        });
    }

    // The service's state as its status file holds it (1 stopped, 4
    // running), or 0 when it has none.
    int serviceState() const {
        const std::string status = ReadFileBytes(dataFolder() + "/Services/tarnhollow.status");
        const size_t at = status.find("state=");
        return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 6);
    }

    int servicePid() const {
        const std::string status = ReadFileBytes(dataFolder() + "/Services/tarnhollow.status");
        const size_t at = status.find("pid=");
        return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 4);
    }

private:
    TempFolder temp_;
    fs::path root_ = temp_.path();
    std::vector<int> started_;
};

// How many sockets the process holds open.
inline int SocketsHeld(int pid) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        if (fs::read_symlink(entry.path(), linkError).string().rfind("socket:", 0) == 0) ++count;
    }
    return count;
}

// The records of the log in order, without time stamps and tags.
inline std::vector<std::string> Records(const std::string& log) {
    std::vector<std::string> records;
    const std::regex line(R"(^\S+ \S+ TAG_\w+ (.*)\r$)");
    std::smatch match;
    size_t start = 0;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string text = log.substr(start, end - start);
        if (std::regex_match(text, match, line)) records.push_back(match[1]);
    }
    return records;
}

// Whether the records hold these in this order (others may come between).
inline bool InOrder(const std::vector<std::string>& records, const std::vector<std::string>& expected) {
    size_t next = 0;
    for (const std::string& record : records) {
        if (next < expected.size() && record == expected[next]) ++next;
    }
    return next == expected.size();
}

}  // namespace SystemTest
