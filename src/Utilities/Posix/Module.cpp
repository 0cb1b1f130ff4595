#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Path.h"
#include "Utilities/System.h"

namespace Utilities::System {

// /proc/self/exe names the executable of the process, so a plug-in library
// gets the host's path. Long paths are obtained whole with a larger buffer.
bool GetModulePath(DualString& path) {
    std::vector<char> buffer(256);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            path = std::string(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 4);
    }
    SetLastError(ErrorCode::kFilenameTooLong);
    return false;
}

bool StartDetachedProcess(const DualString& path, const std::vector<DualString>& arguments) {
    std::vector<std::string> texts{path.str()};
    for (const DualString& argument : arguments) texts.push_back(argument.str());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // A session of its own, so that the new program outlives a stop of this
    // one; our descriptors are close-on-exec, so it holds none of our ports.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        SetLastErrorFromErrno(error);
        return false;
    }
    // Reaped when it ends, should this process still run then.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}

}  // namespace Utilities::System
