#pragma once

#include <cstdint>
#include <string>

#include "Utilities/DualString.h"

namespace Utilities::ProductInfo {

// "major.minor.build" of the product version built into the programs.
bool GetProductVersion(DualString& version);
// Display name of the operating system: a recognised version replaces the
// text, the other parts are appended to it.
bool GetOSName(DualString& name);
// "x86", "x64", "ARM", "IA64" or "unknown"; always true.
bool GetArchitecture(DualString& architecture);

// Processor architecture codes as Windows reports them.
namespace Architecture {
constexpr std::uint16_t kIntel = 0;
constexpr std::uint16_t kArm = 5;
constexpr std::uint16_t kIa64 = 6;
constexpr std::uint16_t kAmd64 = 9;
constexpr std::uint16_t kArm64 = 12;
constexpr std::uint16_t kUnknown = 0xFFFF;
}  // namespace Architecture

// The pieces below are the platform-independent rules behind the three
// operations, kept apart so that every rule can be checked without the
// platform that supplies the data.

// "%d.%d.%d" from the two words of a fixed version: major and minor from the
// most significant word, build from the high half of the least significant.
DualString FormatProductVersion(std::uint32_t mostSignificant, std::uint32_t leastSignificant);

const char* ArchitectureName(std::uint16_t processorArchitecture);

// Architecture code for a kernel machine name ("x86_64", "i686", ...).
std::uint16_t ArchitectureFromMachine(const std::string& machine);

// Windows version data as GetVersionEx, the system information, the
// system metrics and the registry give it.
struct WindowsVersion {
    bool extended = true;  // the extended form of the version information was obtained
    std::uint32_t platformId = 2;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::string servicePack;  // szCSDVersion, UTF-8
    std::uint16_t suiteMask = 0;
    std::uint8_t productType = 1;  // 1 workstation, 2 domain controller, 3 server
    std::uint16_t processorArchitecture = Architecture::kIntel;
    bool serverR2 = false;            // GetSystemMetrics(SM_SERVERR2) != 0
    bool productOptionsRead = false;  // the ProductOptions "ProductType" value could be read
    std::string productOptions;       // that value
    bool hotfixQ246009 = false;       // the Service Pack 6a hot-fix key exists
};

namespace Suite {
constexpr std::uint16_t kEnterprise = 0x0002;
constexpr std::uint16_t kDatacenter = 0x0080;
constexpr std::uint16_t kPersonal = 0x0200;
constexpr std::uint16_t kBlade = 0x0400;
}  // namespace Suite

// The Windows naming rules over version data.
bool WindowsOSName(const WindowsVersion& version, DualString& name);

// Name from the text of an os-release file and the kernel release:
// PRETTY_NAME (else NAME and VERSION, else "Linux") and "(Kernel <release>)".
DualString LinuxOSName(const std::string& osRelease, const std::string& kernelRelease);

}  // namespace Utilities::ProductInfo
