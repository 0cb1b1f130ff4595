#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utilities/DateTime.h"
#include "Utilities/File.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"

namespace Utilities {
namespace {

FileHandle Fail() {
    System::SetLastErrorFromErrno(errno);
    return kInvalidFileHandle;
}

// Opens a file (never a folder: that is refused as access denied, as the
// file API of the original platform does).
FileHandle OpenFile(const std::string& path, int flags) {
    int fd;
    do {
        // Data files and logs are the owner's alone.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail();
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = error;
        return Fail();
    }
    return fd;
}

// mkdir -p: every missing folder above the path, then the path itself.
bool MakeFolders(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    // FTW_PHYS reports links as FTW_SL: they are unlinked, their targets untouched.
    const int rc = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
    return rc == 0 ? 0 : errno;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        errno = error;
        return false;
    }
    return true;
}

std::uint64_t ToFileTime(const struct timespec& time) {
    // Times before 1601 do not occur on files we read; clamp rather than wrap.
    const std::int64_t ticks = static_cast<std::int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100 +
                               static_cast<std::int64_t>(kFileTimeUnixEpoch);
    return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
}

// Sets an open file's last-write time past `newest` and no earlier than now,
// so that it is the newest of its kind whatever the clock says now or later.
// A file system that keeps coarser times than a tick (whole seconds, or two
// for FAT) gets the next time it can keep.
bool WriteLaterThan(int fd, std::uint64_t newest) {
    const std::uint64_t now = CurrentFileTime();
    for (const std::uint64_t step : {std::uint64_t{1}, std::uint64_t{10000000}, std::uint64_t{20000000}}) {
        if (newest > UINT64_MAX - step) break;
        const std::uint64_t since1970 = std::max(now, newest + step) - kFileTimeUnixEpoch;
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(since1970 / 10000000),
                                           static_cast<long>(since1970 % 10000000 * 100)}};
        struct stat st {};
        if (futimens(fd, times) != 0 || fstat(fd, &st) != 0) {
            Fail();
            return false;
        }
        if (ToFileTime(st.st_mtim) > newest) return true;
    }
    // No later time can be kept (a file of its kind last written at the
    // end of time): the caller's file would not be the newest.
    errno = EOVERFLOW;
    Fail();
    return false;
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

}  // namespace

FileHandle FileImpl::create() {
    close();
    handle_ = OpenFile(getPath().str(), O_WRONLY | O_CREAT | O_TRUNC);
    return handle_;
}

FileHandle FileImpl::openAppend() {
    close();
    // Readable too where allowed, so that a writer can see how the file ends.
    handle_ = OpenFile(getPath().str(), O_RDWR | O_CREAT | O_APPEND);
    if (handle_ == kInvalidFileHandle && System::GetLastError() == ErrorCode::kAccessDenied)
        handle_ = OpenFile(getPath().str(), O_WRONLY | O_CREAT | O_APPEND);
    return handle_;
}

bool FileImpl::lock() {
    if (handle_ == kInvalidFileHandle) return false;
    int rc;
    do {
        rc = ::flock(handle_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    Fail();
    return false;
}

void FileImpl::unlock() {
    if (handle_ != kInvalidFileHandle) ::flock(handle_, LOCK_UN);
}

bool FileImpl::isCurrent() const {
    struct stat held {};
    struct stat named {};
    return handle_ != kInvalidFileHandle && fstat(handle_, &held) == 0 && stat(getPath().c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

FileHandle FileImpl::open(bool readOnly) {
    close();
    handle_ = OpenFile(getPath().str(), readOnly ? O_RDONLY : O_RDWR);
    return handle_;
}

FileHandle FileImpl::openAlways() {
    close();
    handle_ = OpenFile(getPath().str(), O_RDWR | O_CREAT);
    return handle_;
}

bool FileImpl::remove() {
    close();
    if (::unlink(getPath().c_str()) == 0) return true;
    Fail();
    return false;
}

bool FileImpl::rename(const DualString& newName) {
    close();
    // Within the folder; a bare name stays relative instead of landing in "/".
    const std::string prefix = folder_.empty() ? std::string() : folder_.str() + "/";
    if (RenameNoReplace(prefix + name_.str(), prefix + newName.str())) return true;
    Fail();
    return false;
}

void FileImpl::close() {
    if (handle_ == kInvalidFileHandle) return;
    ::close(handle_);
    handle_ = kInvalidFileHandle;
}

FileHandle FolderImpl::create() {
    close();
    if (MakeFolders(getPath().str())) return open(false);
    // The reason the folder could not be made ("Read-only file system"),
    // not only that it is missing.
    const int error = errno;
    if (open(false) != kInvalidFileHandle) return handle_;
    errno = error;
    return Fail();
}

FileHandle FolderImpl::open(bool /*readOnly*/) {
    close();
    const int fd = ::open(getPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail();
    handle_ = fd;
    return handle_;
}

FileHandle FolderImpl::openAlways() {
    return kInvalidFileHandle;
}

bool FolderImpl::remove() {
    close();
    const int rc = nftw(getPath().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (rc == 0) return true;
    if (rc > 0) errno = rc;
    Fail();
    return false;
}

std::int64_t FileSeek(FileHandle handle, std::int64_t distance, SeekOrigin origin) {
    const int whence = origin == SeekOrigin::kBegin     ? SEEK_SET
                       : origin == SeekOrigin::kCurrent ? SEEK_CUR
                                                        : SEEK_END;
    const off_t position = lseek(handle, static_cast<off_t>(distance), whence);
    if (position < 0) Fail();
    return position;
}

std::int64_t FileRead(FileHandle handle, void* buffer, size_t size) {
    ssize_t count;
    do {
        count = ::read(handle, buffer, size);
    } while (count < 0 && errno == EINTR);
    if (count < 0) Fail();
    return count;
}

bool FileWrite(FileHandle handle, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t count = ::write(handle, bytes, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            Fail();
            return false;
        }
        if (count == 0) {
            errno = EIO;
            Fail();
            return false;
        }
        bytes += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

std::int64_t FileReadAt(FileHandle handle, std::uint64_t offset, void* buffer, size_t size) {
    ssize_t count;
    do {
        count = ::pread(handle, buffer, size, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    if (count < 0) Fail();
    return count;
}

bool FileTruncate(FileHandle handle, std::uint64_t size) {
    int rc;
    do {
        rc = ::ftruncate(handle, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    Fail();
    return false;
}

bool FileGetSize(FileHandle handle, std::uint64_t& size) {
    struct stat st {};
    if (fstat(handle, &st) != 0) {
        Fail();
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool FileGetLastWriteTime(FileHandle handle, std::uint64_t& fileTime) {
    struct stat st {};
    if (fstat(handle, &st) != 0) {
        Fail();
        return false;
    }
    fileTime = ToFileTime(st.st_mtim);
    return true;
}

namespace {

// A new file of the temporary shape of `path`, its name in `name`; -1 on failure.
int CreateTemporary(const DualString& path, std::vector<char>& name) {
    const DualString temp = JoinPath(Path::GetDirectory(path),
                                     "." + Path::GetFileName(path).str() + "." + kTemporaryMark + "XXXXXX");
    name.assign(temp.str().begin(), temp.str().end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) Fail();
    return fd;
}

enum class Placement { kReplace, kNoReplace, kLeaveTemporary };

// A descriptor closed when it goes out of scope.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The file a path names once every symbolic link is followed, also when the
// last link dangles (the save then creates its target).
bool FollowLinks(const std::string& path, std::string& target) {
    target = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length < 0 || static_cast<size_t>(length) >= link.size()) {
            if (length >= 0) errno = ENAMETOOLONG;
            return false;
        }
        std::string next(link.data(), static_cast<size_t>(length));
        if (next.empty()) {
            errno = ENOENT;
            return false;
        }
        if (next.front() != '/') next = JoinPath(Path::GetDirectory(target), next).str();
        target = next;
    }
    errno = ELOOP;
    return false;
}

struct Placing {
    Placement placement = Placement::kReplace;
    const std::function<bool()>* beforeRename = nullptr;
    FileState* written = nullptr;
    DualString* temporary = nullptr;
    // The latest last-write time of the file's kind, to be passed.
    std::optional<std::uint64_t> newest = std::nullopt;
};

bool PlaceWholeFile(const DualString& path, const std::string& data, unsigned mode, const Placing& how) {
    const Placement placement = how.placement;
    std::string target = path.str();
    // A new name must stay new, link or not; a replacement goes through links.
    if (placement == Placement::kReplace && !FollowLinks(path.str(), target)) {
        Fail();
        return false;
    }
    const std::string folder = Path::GetDirectory(target).str();
    std::vector<char> name;
    const int fd = CreateTemporary(target, name);
    if (fd < 0) return false;
    struct stat st {};
    // A looser mode found on the old file is not carried over.
    const mode_t finalMode = (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                                 ? (st.st_mode & 0600)
                                 : static_cast<mode_t>(mode);
    const bool leave = placement == Placement::kLeaveTemporary;
    // A file left for one reader needs no flush: a crash makes it useless anyway.
    // Its time is set before it takes its name: no one ever sees it older.
    bool ok = fchmod(fd, finalMode) == 0 && FileWrite(fd, data.data(), data.size()) &&
              (!how.newest || WriteLaterThan(fd, *how.newest)) && (leave || fsync(fd) == 0);
    FileState state;
    // The new file's state is looked at again after the rename, which sets
    // its change time: through a descriptor of its own, never the path.
    Descriptor held;
    if (ok && how.written != nullptr) {
        held.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        ok = held.fd >= 0 && FileGetState(fd, state);
    }
    ok = (::close(fd) == 0) && ok;
    if (ok && how.beforeRename != nullptr && !(*how.beforeRename)()) {
        const int error = errno;
        ::unlink(name.data());
        errno = error;
        return false;
    }
    if (ok && !leave) {
        ok = placement == Placement::kReplace ? ::rename(name.data(), target.c_str()) == 0
                                              : RenameNoReplace(name.data(), target);
    }
    if (!ok) {
        const int error = errno;
        ::unlink(name.data());
        errno = error;
        Fail();
        return false;
    }
    if (how.written != nullptr) {
        // Only the change time may differ, which the rename set; anything
        // more is a change by someone else and keeps the state from before.
        FileState renamed;
        if (FileGetState(held.fd, renamed)) {
            FileState expected = renamed;
            expected.changeSeconds = state.changeSeconds;
            expected.changeNanoseconds = state.changeNanoseconds;
            if (expected == state) state = renamed;
        }
        *how.written = state;
    }
    if (leave) {
        *how.temporary = name.data();
    } else {
        SyncFolder(folder);
    }
    return true;
}

}  // namespace

bool FileGetState(FileHandle handle, FileState& state) {
    struct stat st {};
    if (fstat(handle, &st) != 0) {
        Fail();
        return false;
    }
    state.lastWriteTime = ToFileTime(st.st_mtim);
    state.size = static_cast<std::uint64_t>(st.st_size);
    state.inode = static_cast<std::uint64_t>(st.st_ino);
    state.device = static_cast<std::uint64_t>(st.st_dev);
    state.changeSeconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    state.changeNanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    return true;
}

bool GetFileState(const DualString& path, FileState& state) {
    FileImpl file(path);
    const FileHandle handle = file.open(true);
    return handle != kInvalidFileHandle && FileGetState(handle, state);
}

bool ReadWholeFile(const DualString& path, std::string& text, FileState& state) {
    FileImpl file(path);
    const FileHandle handle = file.open(true);
    if (handle == kInvalidFileHandle || !FileGetState(handle, state)) return false;
    text.clear();
    char buffer[65536];
    for (;;) {
        const std::int64_t count = FileRead(handle, buffer, sizeof buffer);
        if (count < 0) return false;
        if (count == 0) return true;
        text.append(buffer, static_cast<size_t>(count));
    }
}

bool WriteWholeFile(const DualString& path, const std::string& data, unsigned mode) {
    return PlaceWholeFile(path, data, mode, Placing{});
}

bool ReplaceWholeFile(const DualString& path, const std::string& data, unsigned mode,
                      const std::function<bool()>& beforeRename, FileState& written) {
    return PlaceWholeFile(path, data, mode, Placing{Placement::kReplace, &beforeRename, &written});
}

bool CreateWholeFile(const DualString& path, const std::string& data, unsigned mode) {
    return PlaceWholeFile(path, data, mode, Placing{Placement::kNoReplace});
}

bool CreateNewestFile(const DualString& path, const std::string& data, unsigned mode, std::uint64_t newest) {
    return PlaceWholeFile(path, data, mode, Placing{Placement::kNoReplace, nullptr, nullptr, nullptr, newest});
}

bool MoveFileNoReplace(const DualString& from, const DualString& to) {
    if (RenameNoReplace(from.str(), to.str())) return true;
    if (errno != EXDEV) {
        Fail();
        return false;
    }
    std::string data;
    FileState state;
    if (!ReadWholeFile(from, data, state) || !CreateWholeFile(to, data, 0600)) return false;
    if (::unlink(from.c_str()) == 0) return true;
    // Not moved after all: one file, not two.
    const int error = errno;
    ::unlink(to.c_str());
    errno = error;
    Fail();
    return false;
}

bool WriteTemporaryFile(const DualString& path, const std::string& data, unsigned mode, DualString& written) {
    return PlaceWholeFile(path, data, mode, Placing{Placement::kLeaveTemporary, nullptr, nullptr, &written});
}

namespace {

// Calls `visit` with the folder's descriptor and each name in it but "." and "..".
bool ForEachEntry(const DualString& folder, const std::function<void(int, const std::string&)>& visit) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        Fail();
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") visit(dirfd(dir), name);
    }
    ::closedir(dir);
    return true;
}

// A file with a second link is a user's (`ln`), whatever its name: its times
// and its names are what the user keeps under the other one.
bool IsAgentsFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The folder's descriptor when it is a real folder of this process's user,
// its own name no link; -1 otherwise.
int OpenOwnFolder(const std::string& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// The agent's file at `path` (IsAgentsFile, its own name no link), open for
// reading in `file`; false for anything else, which is left as it is.
bool OpenAgentsFile(const DualString& path, Descriptor& file, struct stat& st) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        Fail();
        return false;
    }
    if (IsAgentsFile(st)) return true;
    System::SetLastError(ErrorCode::kAccessDenied);
    return false;
}

}  // namespace

void RemoveStaleTemporaries(const DualString& path, SweepReport& report) {
    // Saves through a link leave their temporaries beside its target.
    std::string target;
    if (!FollowLinks(path.str(), target)) target = path.str();
    const DualString folder = Path::GetDirectory(target);
    const std::string fileName = Path::GetFileName(target).str();
    std::vector<DualString> names;
    if (!ListFolder(folder, names)) return;
    std::vector<DualString> temporaries;
    for (const DualString& name : names) {
        std::string_view file;
        const TemporaryShape shape = ReadTemporaryName(name.str(), file);
        if (shape == TemporaryShape::kNone || file != fileName) continue;
        if (shape == TemporaryShape::kMarked) {
            temporaries.push_back(name);
        } else {
            report.left.push_back(JoinPath(folder, name));
        }
    }
    RemoveAgentsFiles(folder, temporaries, report);
}

bool MakeNewest(const DualString& path, std::uint64_t newest) {
    Descriptor file;
    struct stat st {};
    return OpenAgentsFile(path, file, st) && WriteLaterThan(file.fd, newest);
}

bool RenewIfHolds(const DualString& path, const std::string& data, std::uint64_t newest) {
    Descriptor file;
    struct stat st {};
    if (!OpenAgentsFile(path, file, st) || static_cast<std::uint64_t>(st.st_size) != data.size()) return false;
    std::string text;
    char buffer[65536];
    for (;;) {
        const std::int64_t count = FileRead(file.fd, buffer, sizeof buffer);
        if (count < 0) return false;
        if (count == 0) break;
        text.append(buffer, static_cast<size_t>(count));
        if (text.size() > data.size()) return false;
    }
    return text == data && WriteLaterThan(file.fd, newest);
}

bool ListFolderEntries(const DualString& folder, std::vector<FolderEntry>& entries) {
    return ForEachEntry(folder, [&entries](int dirFd, const std::string& name) {
        struct stat st {};
        // Gone meanwhile: not listed.
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        FolderEntry item;
        item.name = name;
        item.agentsFile = IsAgentsFile(st);
        item.lastWriteTime = ToFileTime(st.st_mtim);
        item.size = static_cast<std::uint64_t>(st.st_size);
        entries.push_back(std::move(item));
    });
}

void RemoveAgentsFiles(const DualString& folder, const std::vector<DualString>& names, SweepReport& report) {
    if (names.empty()) return;
    // Every look and every removal through this descriptor: a folder or an
    // entry swapped for a link meanwhile is never followed.
    const int fd = OpenOwnFolder(folder.str());
    for (const DualString& name : names) {
        struct stat st {};
        if (fd >= 0 && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
        if (fd >= 0 && IsAgentsFile(st) && unlinkat(fd, name.c_str(), 0) == 0) {
            ++report.removed;
        } else {
            report.left.push_back(JoinPath(folder, name));
        }
    }
    if (fd >= 0) ::close(fd);
}

bool MakeOwnFolder(const DualString& path, DualString& why) {
    const std::string folder = path.str();
    const std::string above = Path::GetDirectory(path).str();
    bool made = (above.empty() || MakeFolders(above)) && (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
    struct stat st {};
    if (made && lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        System::SetLastError(ErrorCode::kAccessDenied);
        why = "The folder is a symbolic link, not one of the agent's own.";
        return false;
    }
    const int fd = made ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    made = fd >= 0 && fstat(fd, &st) == 0;
    if (!made) {
        Fail();
        why = System::GetLastErrorMessage();
    } else if (st.st_uid != geteuid()) {
        System::SetLastError(ErrorCode::kAccessDenied);
        why = "The folder belongs to another user.";
        made = false;
    } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        Fail();
        why = System::GetLastErrorMessage();
        made = false;
    }
    if (fd >= 0) ::close(fd);
    return made;
}

DualString JoinPath(const DualString& folder, const DualString& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    std::string path = folder.str();
    if (path.back() != '/') path += '/';
    path += name.str();
    return DualString(path);
}

bool ListFolder(const DualString& folder, std::vector<DualString>& names) {
    return ForEachEntry(folder, [&names](int, const std::string& name) { names.emplace_back(name); });
}

}  // namespace Utilities
