#include <unistd.h>

#include <cerrno>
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

}  // namespace Utilities::System
