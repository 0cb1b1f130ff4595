#include "Utilities/System.h"

#include <cerrno>

namespace Utilities::System {
namespace {
thread_local std::uint32_t tLastError = 0;
}  // namespace

std::uint32_t GetLastError() { return tLastError; }

void SetLastError(std::uint32_t code) { tLastError = code; }

std::uint32_t ErrnoToErrorCode(int error) {
    switch (error) {
        case 0:
            return ErrorCode::kSuccess;
        case ENOENT:
            return ErrorCode::kFileNotFound;
        case ENOTDIR:
            return ErrorCode::kPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ErrorCode::kAccessDenied;
        case EBADF:
            return ErrorCode::kInvalidHandle;
        case ENOMEM:
            return ErrorCode::kNotEnoughMemory;
        case EEXIST:
            return ErrorCode::kAlreadyExists;
        case EINVAL:
            return ErrorCode::kInvalidParameter;
        case ETIMEDOUT:
            return ErrorCode::kTimeout;
        default:
            // Unmapped errno values stay visible rather than collapsing into one code.
            return 0x20000000u | static_cast<std::uint32_t>(error);
    }
}

void SetLastErrorFromErrno(int error) { tLastError = ErrnoToErrorCode(error); }

}  // namespace Utilities::System
