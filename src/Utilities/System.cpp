/*
 * Keeps a per-thread last-error code in the Windows numbering and maps errno values onto it. It
 * turns codes into text from a fixed table, from the C library's errno text, or as an errCode(n)
 * fallback. Platform failures call SetLastErrorFromErrno, which runs ErrnoToErrorCode; callers
 * later read the code with GetLastError and render it with GetErrorMessage or GetLastErrorMessage.
 * The rest of the file builds the application-data folders under a root chosen by an environment
 * variable, and hands out session numbers from one atomic counter shared by the whole process.
 */
#include "Utilities/System.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Utilities/File.h"
#include "Utilities/Path.h"

namespace Utilities {
namespace System {
namespace {
// One value per thread, starting at kSuccess (0). A code set on one thread is never seen by
// another, so it must be read on the thread that failed.
thread_local std::uint32_t tLastError = 0;

// Pairs a code with its text for the lookup in FindMessage.
struct Message {
    std::uint32_t code;
    const char* text;
};

// The system's English texts of every code this platform layer reports.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {14, "Not enough memory resources are available to complete this operation."},
    {17, "The system cannot move the file to a different disk drive."},
    {19, "The media is write protected."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {64, "The specified network name is no longer available."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {997, "Overlapped I/O operation is in progress."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1067, "The process terminated unexpectedly."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1083, "The executable program that this service is configured to run in does not implement the service."},
    {1101, "A tape access reached a filemark."},
    {1168, "Element not found."},
    {1225, "The remote computer refused the network connection."},
    {1231,
     "The network location cannot be reached. For information about network troubleshooting, see Windows "
     "Help."},
    {1232,
     "The network location cannot be reached. For information about network troubleshooting, see Windows "
     "Help."},
    {1236, "The network connection was aborted by the local system."},
    {1311, "There are currently no logon servers available to service the logon request."},
    {1326, "The user name or password is incorrect."},
    {1332, "No mapping between account names and security IDs was done."},
    {1355, "The specified domain either does not exist or could not be contacted."},
    {1460, "This operation returned because the timeout period expired."},
    {1722, "The RPC server is unavailable."},
    {1726, "The remote procedure call failed."},
    {1727, "The remote procedure call failed and did not execute."},
    {1921, "The name of the file cannot be resolved by the system."},
    {2114, "The Server service is not started."},
    {2138, "The Workstation service has not been started."},
    {2221, "The user name could not be found."},
    {2312, "A session does not exist with that computer name."},
    {2351, "This computer name is invalid."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014,
     "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10040,
     "A message sent on a datagram socket was larger than the internal message buffer or some other "
     "network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10042,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt "
     "call."},
    {10043,
     "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052,
     "The connection has been broken due to keep-alive activity detecting a failure while the operation "
     "was in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space "
     "or because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057,
     "A request to send or receive data was disallowed because the socket is not connected and (when "
     "sending on a datagram socket using a sendto call) no address was supplied."},
    {10058,
     "A request to send or receive data was disallowed because the socket had already been shut down in "
     "that direction with a previous shutdown call."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a period of "
     "time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {11001, "No such host is known."},
    {11002,
     "This is usually a temporary error during hostname resolution and means that the local server did "
     "not receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
    {15001, "The specified query is invalid."},
    {15007, "The specified channel could not be found."},
};

// Scans kMessages in order and returns the text of the first entry whose code matches, so for a
// repeated code only the earlier text is ever returned. A code absent from the table gives
// nullptr, which sends GetErrorMessage on to its errno and errCode branches.
const char* FindMessage(std::uint32_t code) {
    for (const Message& message : kMessages) {
        if (message.code == code) return message.text;
    }
    return nullptr;
}

}  // namespace

// Reads only the calling thread's copy. Nothing here clears it, so it keeps the last value until
// SetLastError or SetLastErrorFromErrno runs again on that thread.
std::uint32_t GetLastError() {
    return tLastError;
}

void SetLastError(std::uint32_t code) {
    tLastError = code;
}

// Maps each errno to one Windows code, but several errno values share a code, so the mapping
// cannot be reversed. EACCES, EPERM and EISDIR all give kAccessDenied; EMFILE and ENFILE give
// kTooManyOpenFiles; ENOSPC and EDQUOT give kDiskFull.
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
        case EMFILE:
        case ENFILE:
            return ErrorCode::kTooManyOpenFiles;
        case EXDEV:
            return ErrorCode::kNotSameDevice;
        case EROFS:
            return ErrorCode::kWriteProtect;
        case EIO:
            return ErrorCode::kGenFailure;
        case ETXTBSY:
            return ErrorCode::kSharingViolation;
        case EBUSY:
            return ErrorCode::kBusy;
        case ENOTSUP:
            return ErrorCode::kNotSupported;
        case ENOSPC:
        case EDQUOT:
            return ErrorCode::kDiskFull;
        case ENOTEMPTY:
            return ErrorCode::kDirNotEmpty;
        case ENAMETOOLONG:
            return ErrorCode::kFilenameTooLong;
        case ELOOP:
            return ErrorCode::kCantResolveFilename;
        // Example: an errno of 42 that matches none of the cases becomes 0x20000000 | 42 =
        // 0x2000002A. Only values below 4096 fit the low 12 bits that GetErrorMessage unpacks. A
        // larger or negative errno spills into the higher bits and later prints as errCode(n); for
        // instance -1 becomes 0xFFFFFFFF.
        default:
            // Unmapped errno values stay visible rather than collapsing into one code.
            return ErrorCode::kErrnoFlag | static_cast<std::uint32_t>(error);
    }
}

// Stores the mapped code, not the raw errno. The raw value can be read back only for unmapped
// errno values, from the low bits under kErrnoFlag.
void SetLastErrorFromErrno(int error) {
    tLastError = ErrnoToErrorCode(error);
}

// Tries three sources in order. First comes the fixed table. Next, for a code whose bits from 12
// up equal kErrnoFlag exactly, comes the C library's text for the errno held in the low 12 bits.
// Last comes the number itself.
DualString GetErrorMessage(std::uint32_t code, const DualString& /*module*/) {
    std::string text;
    if (const char* message = FindMessage(code)) {
        text = message;
    } else if ((code & 0xFFFFF000u) == ErrorCode::kErrnoFlag &&
               strerrorname_np(static_cast<int>(code & 0xFFFu))) {
        // A null from strerrorname_np marks the errno as unknown to the C library, so such a code
        // falls through to the errCode form instead of getting a generic unknown-error text.
        char buffer[256];
        text = strerror_r(static_cast<int>(code & 0xFFFu), buffer, sizeof buffer);
    } else {
        // Example: code 99999 is absent from the table and lacks the flag, so it gives
        // "errCode(99999)". Because of the cast to int, codes above 2,147,483,647 print as
        // negative numbers.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "errCode(%d)", static_cast<int>(code));
        text = buffer;
    }
    // Only the first CR LF pair is removed, wherever it sits; for example "Done.\r\n" becomes
    // "Done.". None of the table texts here contain one.
    const size_t crlf = text.find("\r\n");
    if (crlf != std::string::npos) text.erase(crlf, 2);
    return DualString(std::move(text));
}

// Reads the calling thread's code, so it must run on the thread that recorded the failure, before
// another SetLastError there replaces it.
DualString GetLastErrorMessage() {
    return GetErrorMessage(GetLastError());
}

}  // namespace System

namespace {
// Process-wide session counter. It starts at 0 so that the first NextActivityId returns 1, and it
// is atomic so that concurrent callers never get the same number until it wraps.
std::atomic<std::uint32_t> gActivityId{0};

// Takes the path by value so it can return it unchanged. The result of create() is not looked at,
// so the path comes back whether or not the folder exists afterwards.
DualString CreateFolder(DualString path) {
    Folder folder(path);
    folder->create();
    return path;
}
}  // namespace

// Reads the variable on every call. An unset value and an empty value both fall back to /var/lib,
// so QUILLMARK_APPDATA="" gives /var/lib rather than an empty root.
DualString GetCommonDataRoot() {
    const char* root = std::getenv("QUILLMARK_APPDATA");
    return DualString(root != nullptr && *root != '\0' ? root : "/var/lib");
}

// Each call rebuilds the path from the current root and runs the create step again.
DualString GetHostDataFolder() {
    return CreateFolder(JoinPath(GetCommonDataRoot(), "Quillmark"));
}

// Joins both levels first and then runs a single create step on the inner folder. The root follows
// the same fallback rules as GetCommonDataRoot.
DualString GetDataFolder() {
    return CreateFolder(JoinPath(JoinPath(GetCommonDataRoot(), "Quillmark"), "Veldrake"));
}

// fetch_add returns the value from before the increment, hence the + 1: from 0, the first caller
// gets 1 and leaves 1 stored. From 4,294,967,295, the add wraps the stored value to 0 and this
// call returns 0.
std::uint32_t NextActivityId() {
    return gActivityId.fetch_add(1) + 1;
}

// Stores the value as given; after storing 41, the next NextActivityId returns 42.
void SetActivityIdCounter(std::uint32_t value) {
    gActivityId.store(value);
}

}  // namespace Utilities
