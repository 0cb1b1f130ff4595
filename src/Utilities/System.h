#pragma once

#include <cstdint>

#include "Utilities/DualString.h"

namespace Utilities {

// Windows error codes that the platform layer reports through the calling
// thread's last-error value.
namespace ErrorCode {
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kBadNetPath = 53;
constexpr std::uint32_t kFileExists = 80;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kAlreadyExists = 183;
constexpr std::uint32_t kTimeout = 1460;
}  // namespace ErrorCode

namespace System {

// The calling thread's last error, as the platform layer left it.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);
// Sets the last error from an errno value (mapped to the Windows code).
void SetLastErrorFromErrno(int error);
std::uint32_t ErrnoToErrorCode(int error);

}  // namespace System

}  // namespace Utilities
