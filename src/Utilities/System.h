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
constexpr std::uint32_t kTooManyOpenFiles = 4;
constexpr std::uint32_t kNotSameDevice = 17;
constexpr std::uint32_t kWriteProtect = 19;
constexpr std::uint32_t kGenFailure = 31;
constexpr std::uint32_t kSharingViolation = 32;
constexpr std::uint32_t kNotSupported = 50;
constexpr std::uint32_t kDiskFull = 112;
constexpr std::uint32_t kDirNotEmpty = 145;
constexpr std::uint32_t kBusy = 170;
constexpr std::uint32_t kFilenameTooLong = 206;
constexpr std::uint32_t kDirectoryInvalid = 267;
constexpr std::uint32_t kCantResolveFilename = 1921;
// Directory services.
constexpr std::uint32_t kInsufficientBuffer = 122;
constexpr std::uint32_t kNoMoreItems = 259;
constexpr std::uint32_t kFilemarkDetected = 1101;
constexpr std::uint32_t kNoneMapped = 1332;
constexpr std::uint32_t kNoSuchDomain = 1355;
// Service control.
constexpr std::uint32_t kCallNotImplemented = 120;
constexpr std::uint32_t kInvalidName = 123;
constexpr std::uint32_t kInvalidServiceControl = 1052;
constexpr std::uint32_t kServiceRequestTimeout = 1053;
constexpr std::uint32_t kServiceAlreadyRunning = 1056;
constexpr std::uint32_t kServiceDoesNotExist = 1060;
constexpr std::uint32_t kServiceCannotAcceptControl = 1061;
constexpr std::uint32_t kServiceNotActive = 1062;
constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
constexpr std::uint32_t kProcessAborted = 1067;
constexpr std::uint32_t kServiceMarkedForDelete = 1072;
constexpr std::uint32_t kServiceExists = 1073;
constexpr std::uint32_t kServiceNotInExe = 1083;
// Socket codes (Winsock).
constexpr std::uint32_t kWsaInterrupted = 10004;
constexpr std::uint32_t kWsaBadHandle = 10009;
constexpr std::uint32_t kWsaAccess = 10013;
constexpr std::uint32_t kWsaFault = 10014;
constexpr std::uint32_t kWsaInvalid = 10022;
constexpr std::uint32_t kWsaTooManySockets = 10024;
constexpr std::uint32_t kWsaWouldBlock = 10035;
constexpr std::uint32_t kWsaInProgress = 10036;
constexpr std::uint32_t kWsaAlready = 10037;
constexpr std::uint32_t kWsaNotSocket = 10038;
constexpr std::uint32_t kWsaMessageSize = 10040;
constexpr std::uint32_t kWsaNoProtocolOption = 10042;
constexpr std::uint32_t kWsaProtocolNotSupported = 10043;
constexpr std::uint32_t kWsaOperationNotSupported = 10045;
constexpr std::uint32_t kWsaAddressFamilyNotSupported = 10047;
constexpr std::uint32_t kWsaAddressInUse = 10048;
constexpr std::uint32_t kWsaAddressNotAvailable = 10049;
constexpr std::uint32_t kWsaNetworkDown = 10050;
constexpr std::uint32_t kWsaNetworkUnreachable = 10051;
constexpr std::uint32_t kWsaNetworkReset = 10052;
constexpr std::uint32_t kWsaConnectionAborted = 10053;
constexpr std::uint32_t kWsaConnectionReset = 10054;
constexpr std::uint32_t kWsaNoBuffers = 10055;
constexpr std::uint32_t kWsaIsConnected = 10056;
constexpr std::uint32_t kWsaNotConnected = 10057;
constexpr std::uint32_t kWsaShutdown = 10058;
constexpr std::uint32_t kWsaTimedOut = 10060;
constexpr std::uint32_t kWsaConnectionRefused = 10061;
constexpr std::uint32_t kWsaHostDown = 10064;
constexpr std::uint32_t kWsaHostUnreachable = 10065;
constexpr std::uint32_t kWsaHostNotFound = 11001;
constexpr std::uint32_t kWsaTryAgain = 11002;
constexpr std::uint32_t kWsaNoRecovery = 11003;
constexpr std::uint32_t kWsaNoData = 11004;
// An errno value without a Windows counterpart travels as this bit plus the
// errno value; GetErrorMessage gives the system's text for it.
constexpr std::uint32_t kErrnoFlag = 0x20000000;
}  // namespace ErrorCode

namespace System {

// The calling thread's last error, as the platform layer left it.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);
// Sets the last error from an errno value (mapped to the Windows code).
void SetLastErrorFromErrno(int error);
std::uint32_t ErrnoToErrorCode(int error);

// The Windows text of an error code without its trailing CR LF, or
// "errCode(%d)" for a code without one. Message modules do not exist on this
// platform: a module name is accepted and changes nothing.
DualString GetErrorMessage(std::uint32_t code, const DualString& module = DualString());
// GetErrorMessage of the calling thread's last error.
DualString GetLastErrorMessage();

}  // namespace System

// Root of the common application-data folder: QUILLMARK_APPDATA, else /var/lib.
DualString GetCommonDataRoot();
// <root>/Quillmark, where the host and the installation settings live; created
// when missing (a failure to create is left to the first file operation).
DualString GetHostDataFolder();
// <root>/Quillmark/Veldrake, the agent's per-machine data folder; created when missing.
DualString GetDataFolder();

// Session numbers: one process-wide counter; the first call returns 1 and
// the counter wraps after 4,294,967,295.
std::uint32_t NextActivityId();
// Restores the counter (from users.xml): the next number is value + 1.
void SetActivityIdCounter(std::uint32_t value);

namespace System {
using Utilities::GetDataFolder;
using Utilities::GetHostDataFolder;
using Utilities::NextActivityId;
using Utilities::SetActivityIdCounter;
}  // namespace System

}  // namespace Utilities
