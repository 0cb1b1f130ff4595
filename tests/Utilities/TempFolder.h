#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../support/HangGuard.h"

// A fresh folder under the system's temporary folder, removed with its contents.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qmtest.XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
inline bool ProcessGone(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Writes a file as a user's editor does: readable by all (0644), whatever
// the umask of the machine that runs the test.
inline void WriteUsersFile(const std::string& path, const std::string& bytes) {
    WriteFileBytes(path, bytes);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

// Writes a file as the agent writes its own: owner-only.
inline void WriteOwnerOnlyFile(const std::string& path, const std::string& bytes) {
    WriteFileBytes(path, bytes);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Rewrites a file in place with text of its size and puts its last-write
// time back, as touch -r or cp -p of a backup does; false when it could
// not. Only the change time, which the system sets, tells such an edit
// from the version before. A file clock ticks coarsely on some systems and
// an edit within one tick of the version before cannot be told by any
// time: the time is put back until the change time has moved on.
inline bool EditKeepingSizeAndTime(const std::string& path, const std::string& text) {
    struct stat before {};
    if (stat(path.c_str(), &before) != 0 || static_cast<size_t>(before.st_size) != text.size()) return false;
    WriteFileBytes(path, text);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    return TestSupport::WaitForEvent([&] {
        struct stat now {};
        return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && stat(path.c_str(), &now) == 0 &&
               now.st_ino == before.st_ino &&
               (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
    });
}

// Moves the last-write times of the folder's files whose names start with
// `prefix` by `shift`, each by the same amount: moved back, it is the clock
// moved on past them (a clock set ahead and put right, then time passing),
// with nothing waited for; moved on, it is the clock set back.
inline void ShiftLastWriteTimes(const std::string& folder, const std::string& prefix,
                                std::chrono::seconds shift) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0 || entry.is_symlink()) continue;
        std::filesystem::last_write_time(entry.path(), std::filesystem::last_write_time(entry.path()) + shift);
    }
}

// Sets an environment variable for one scope and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) {
            old_ = old;
            hadOld_ = true;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (hadOld_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string old_;
    bool hadOld_ = false;
};
