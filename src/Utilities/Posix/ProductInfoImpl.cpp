/*
 * Reports the product version, the OS name and the architecture on Linux. The version words come
 * from build macros, the OS name from os-release text plus uname's release, and the architecture
 * from uname's machine. Each getter returns true even when uname fails or no file is readable,
 * passing empty text to the helpers.
 */
#include <sys/utsname.h>

#include <fstream>
#include <iterator>

#include "Utilities/ProductInfo.h"

#ifndef QM_VERSION_MAJOR
#error "the product version comes from the build (src/Utilities/CMakeLists.txt)"
#endif

namespace Utilities::ProductInfo {
namespace {

// The programs carry no version resource here; the build hands every
// deliverable the same fixed version words instead.
constexpr std::uint32_t kVersionMs = (std::uint32_t{QM_VERSION_MAJOR} << 16) | QM_VERSION_MINOR;
// Build in the high 16 bits, revision in the low: build 3 with revision 7 gives 0x00030007.
constexpr std::uint32_t kVersionLs = (std::uint32_t{QM_VERSION_BUILD} << 16) | QM_VERSION_REVISION;

constexpr std::streamsize kOsReleaseLimit = 64 * 1024;

std::string ReadOsRelease() {
    // The first file that opens wins; if neither opens, the result is an empty string.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::string text(static_cast<size_t>(kOsReleaseLimit), '\0');
        in.read(text.data(), kOsReleaseLimit);
        // Shrinks to the bytes actually read, so a file longer than 64 KiB is cut at the limit.
        text.resize(static_cast<size_t>(in.gcount()));
        return text;
    }
    return {};
}

}  // namespace

bool GetProductVersion(DualString& version) {
    version = FormatProductVersion(kVersionMs, kVersionLs);
    return true;
}

bool GetOSName(DualString& name) {
    struct utsname system {};
    const std::string release = uname(&system) == 0 ? system.release : "";
    name = LinuxOSName(ReadOsRelease(), release);
    return true;
}

bool GetArchitecture(DualString& architecture) {
    struct utsname system {};
    const std::string machine = uname(&system) == 0 ? system.machine : "";
    architecture = ArchitectureName(ArchitectureFromMachine(machine));
    return true;
}

}  // namespace Utilities::ProductInfo
