/*
 * Replaces a file by writing the new contents to a hidden temporary file beside the target and
 * renaming it over the target. It also turns stat data into file versions. prepare resolves links,
 * creates the temporary, sets its mode, writes and syncs it, then records its version. commit
 * renames the temporary and syncs the folder. discard, or the destructor, removes a temporary that
 * was never committed, and a second prepare drops the first one.
 */
#include "Utilities/FileReplacement.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "Utilities/Path.h"
#include "Utilities/System.h"

namespace Utilities {
namespace {

// The Unix epoch expressed in 100-nanosecond ticks counted from 1601, the origin of file times.
constexpr std::uint64_t kFileTimeUnixEpochTicks = 116444736000000000ULL;

bool FailWith(int error) {
    System::SetLastErrorFromErrno(error);
    return false;
}

FileVersion VersionOf(const struct stat& st) {
    FileVersion version;
    // Seconds become 100 ns ticks and nanoseconds are divided by 100: tv_sec 1 with tv_nsec 500
    // gives 10000005 ticks before the epoch offset is added.
    const std::int64_t ticks = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10000000 +
                               st.st_mtim.tv_nsec / 100 + static_cast<std::int64_t>(kFileTimeUnixEpochTicks);
    // Times before the file-time origin clamp to 0.
    version.lastWriteTime = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
    version.size = static_cast<std::uint64_t>(st.st_size);
    // The device number is shifted into the top 16 bits and xor'd with the inode.
    version.fileId = static_cast<std::uint64_t>(st.st_dev) << 48 ^ static_cast<std::uint64_t>(st.st_ino);
    return version;
}

// The file a write to `path` must replace: the path itself, or the end of
// its chain of links. A link that leads nowhere has no file to replace.
bool ResolveTarget(const std::string& path, std::string& target) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // A path that does not exist yet is written in place.
        if (errno != ENOENT) return FailWith(errno);
        target = path;
        return true;
    }
    if (!S_ISLNK(st.st_mode)) {
        target = path;
        return true;
    }
    char resolved[PATH_MAX];
    // realpath follows the whole chain of links, so a dangling link fails here with its errno.
    if (realpath(path.c_str(), resolved) == nullptr) return FailWith(errno);
    target = resolved;
    return true;
}

}  // namespace

bool FileGetVersion(FileHandle handle, FileVersion& version) {
    struct stat st {};
    if (fstat(handle, &st) != 0) return FailWith(errno);
    version = VersionOf(st);
    return true;
}

bool PathGetVersion(const DualString& path, FileVersion& version) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return FailWith(errno);
    version = VersionOf(st);
    return true;
}

FileReplacement::FileReplacement(const DualString& path) : path_(path) {}

FileReplacement::~FileReplacement() {
    discard();
}

void FileReplacement::discard() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool FileReplacement::prepare(const std::string& data, unsigned mode) {
    discard();
    std::string target;
    if (!ResolveTarget(path_.str(), target)) return false;
    target_ = target;
    // The writer's temporary pattern, so a kill leaves nothing the start does not remove.
    std::string pattern =
        JoinPath(Path::GetDirectory(target_), "." + Path::GetFileName(target_).str() + ".XXXXXX").str();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp rewrites the six X's in place, which is why it gets a writable, NUL-terminated
    // copy.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return FailWith(errno);
    temporary_ = name.data();
    struct stat st {};
    // An existing regular target passes on only its owner read and write bits; any other case uses
    // the caller's mode.
    const mode_t finalMode =
        (stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? (st.st_mode & 0600) : static_cast<mode_t>(mode);
    bool ok = fchmod(fd, finalMode) == 0 && FileWrite(fd, data.data(), data.size()) && fsync(fd) == 0;
    // Saved before FileGetVersion can overwrite errno.
    int error = errno;
    // Taken after the last write: the rename keeps time, size and inode.
    ok = ok && FileGetVersion(fd, version_);
    if (!ok) error = errno;
    // A close failure is reported only when nothing failed earlier, so the first error wins.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        discard();
        return FailWith(error);
    }
    return true;
}

bool FileReplacement::commit() {
    // Fails with EINVAL when no prepared temporary is waiting.
    if (temporary_.empty()) return FailWith(EINVAL);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        discard();
        return FailWith(error);
    }
    // Cleared so the destructor does not unlink the file that now sits at the target.
    temporary_.clear();
    const std::string folder = Path::GetDirectory(target_).str();
    // Syncing the folder makes the rename durable; if the folder cannot be opened, the step is
    // skipped.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace Utilities
