#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Utilities/Path.h"
#include "Utilities/ReparsePoint.h"
#include "Utilities/System.h"

namespace Utilities {

namespace {

// The largest link text taken, as the largest reparse data of the original platform.
constexpr size_t kTargetBufferSize = 16384;

}  // namespace

FileHandle ReparsePointImpl::create() {
    close();
    if (::mkdir(getPath().c_str(), 0755) != 0) {
        System::SetLastErrorFromErrno(errno);
        return kInvalidFileHandle;
    }
    return open(false);
}

FileHandle ReparsePointImpl::open(bool /*readOnly*/) {
    close();
    // O_PATH with O_NOFOLLOW opens a link itself, also one that leads nowhere.
    const int fd = ::open(getPath().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        System::SetLastErrorFromErrno(errno);
        return kInvalidFileHandle;
    }
    handle_ = fd;
    return handle_;
}

FileHandle ReparsePointImpl::openAlways() {
    return kInvalidFileHandle;
}

bool ReparsePointImpl::remove() {
    close();
    const std::string path = getPath().str();
    if (::unlink(path.c_str()) == 0) return true;
    if ((errno == EISDIR || errno == EPERM) && ::rmdir(path.c_str()) == 0) return true;
    System::SetLastErrorFromErrno(errno);
    return false;
}

bool ReparsePointImpl::getTarget(DualString& target, bool& relative) {
    if (open(true) == kInvalidFileHandle) return false;
    std::vector<char> buffer(kTargetBufferSize, '\0');
    const ssize_t length = readlinkat(handle_, "", buffer.data(), buffer.size());
    if (length < 0) {
        System::SetLastErrorFromErrno(errno);
        return false;
    }
    if (static_cast<size_t>(length) >= buffer.size()) {
        System::SetLastError(ErrorCode::kFilenameTooLong);
        return false;
    }
    // A link whose target is missing (or that loops) leads to nothing listable.
    struct stat st {};
    if (::stat(getPath().c_str(), &st) != 0) {
        System::SetLastErrorFromErrno(errno);
        return false;
    }
    const std::string text(buffer.data(), static_cast<size_t>(length));
    relative = text.empty() || text.front() != '/';
    if (relative) {
        target = text;
        return true;
    }
    return Path::Normalize(text, target, '/');
}

bool ReparsePointImpl::volumeToPath(const DualString& /*volumeName*/, DualString& /*path*/) {
    System::SetLastError(ErrorCode::kNotSupported);
    return false;
}

}  // namespace Utilities
