/*
 * Builds the display strings for the product version, processor architecture and operating system
 * from data the caller gathers: fixed version words, a kernel machine name, Windows version
 * fields, or os-release text and a kernel release. WindowsOSName puts together a version name, an
 * edition (or the product-options type with "major.minor") and then the service pack with its
 * build. LinuxOSName parses key=value lines.
 */
#include "Utilities/ProductInfo.h"

#include <cstdio>
#include <sstream>

namespace Utilities::ProductInfo {
namespace {

bool EqualsNoCase(const std::string& a, const char* b) {
    return DualString(a).compareNoCase(b) == 0;
}

// Cuts to at most maxBytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& text, size_t maxBytes) {
    // The text is longer than maxBytes here, so text[maxBytes] exists. Stepping back over
    // continuation bytes cuts before the sequence's lead byte. For example, "aé" (61 C3 A9) with
    // maxBytes 2 becomes "a".
    if (text.size() <= maxBytes) return;
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

const char* VersionName(const WindowsVersion& v) {
    const bool workstation = v.productType == 1;
    if (v.major == 6 && v.minor == 2) return workstation ? "Windows 8 " : "Windows Server 2012 ";
    if (v.major == 6 && v.minor == 1) return workstation ? "Windows 7 " : "Windows Server 2008 R2 ";
    if (v.major == 6 && v.minor == 0) return workstation ? "Windows Vista " : "Windows Server 2008 ";
    // 5.2 covers Server 2003 R2, XP x64 and Server 2003; serverR2 is tested first.
    if (v.major == 5 && v.minor == 2) {
        if (v.serverR2) return "Microsoft Windows Server 2003 R2 ";
        if (workstation && v.processorArchitecture == Architecture::kAmd64)
            return "Microsoft Windows XP Professional x64 Edition ";
        return "Microsoft Windows Server 2003, ";
    }
    if (v.major == 5 && v.minor == 1) return "Microsoft Windows XP ";
    if (v.major == 5 && v.minor == 0) return "Microsoft Windows 2000 ";
    // Other versions, such as 6.3 or any major above 6, give nullptr.
    if (v.major <= 4) return "Microsoft Windows NT ";
    return nullptr;
}

const char* Edition(const WindowsVersion& v) {
    const bool datacenter = (v.suiteMask & Suite::kDatacenter) != 0;
    const bool enterprise = (v.suiteMask & Suite::kEnterprise) != 0;
    if (v.productType == 1) {
        // For a workstation, XP x64 already names its edition in VersionName.
        if (v.processorArchitecture == Architecture::kAmd64) return "";
        if (v.major == 4) return "Workstation 4.0 ";
        return (v.suiteMask & Suite::kPersonal) ? "Home Edition " : "Professional ";
    }
    // Only product types 2 and 3 get a server edition.
    if (v.productType != 2 && v.productType != 3) return "";
    if (v.major == 5 && v.minor == 2) {
        if (v.processorArchitecture == Architecture::kIa64) {
            if (datacenter) return "Datacenter Edition for Itanium-based Systems";
            return enterprise ? "Enterprise Edition for Itanium-based Systems" : "";
        }
        if (v.processorArchitecture == Architecture::kAmd64) {
            if (datacenter) return "Datacenter x64 Edition ";
            return enterprise ? "Enterprise x64 Edition " : "Standard x64 Edition ";
        }
        if (datacenter) return "Datacenter Edition ";
        if (enterprise) return "Enterprise Edition ";
        return (v.suiteMask & Suite::kBlade) ? "Web Edition " : "Standard Edition ";
    }
    if (v.major == 5 && v.minor == 0) {
        if (datacenter) return "Datacenter Server ";
        return enterprise ? "Advanced Server " : "Server ";
    }
    if (v.major == 4) return enterprise ? "Server 4.0, Enterprise Edition " : "Server 4.0 ";
    return "";
}

// Strips one pair of matching outer quotes. Inside double quotes a backslash is dropped and the
// next character is kept, except a backslash just before the closing quote, which stays.
// Single-quoted text is copied as it is.
std::string Unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        const char quote = value.front();
        std::string out;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return value;
}

}  // namespace

// For example, mostSignificant 0x00020005 and leastSignificant 0x00070000 give "2.5.7"; the low
// half of leastSignificant is not shown.
DualString FormatProductVersion(std::uint32_t mostSignificant, std::uint32_t leastSignificant) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d", static_cast<int>(mostSignificant >> 16),
                  static_cast<int>(mostSignificant & 0xFFFF), static_cast<int>(leastSignificant >> 16));
    return DualString(buffer);
}

const char* ArchitectureName(std::uint16_t processorArchitecture) {
    switch (processorArchitecture) {
        case Architecture::kIntel:
            return "x86";
        case Architecture::kArm:
            return "ARM";
        case Architecture::kIa64:
            return "IA64";
        case Architecture::kAmd64:
            return "x64";
        default:
            return "unknown";
    }
}

std::uint16_t ArchitectureFromMachine(const std::string& machine) {
    if (machine == "x86_64" || machine == "amd64") return Architecture::kAmd64;
    // Matches "i386" through "i686": four characters, 'i', any second character, then "86".
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        return Architecture::kIntel;
    if (machine == "ia64") return Architecture::kIa64;
    if (machine == "aarch64" || machine == "arm64") return Architecture::kArm64;
    // This is a prefix test, and it runs after the arm64 names so that they map to kArm64.
    if (machine.rfind("arm", 0) == 0) return Architecture::kArm;
    return Architecture::kUnknown;
}

bool WindowsOSName(const WindowsVersion& v, DualString& name) {
    // Platform ids 0 and 1 give false. Any other id except 2 gives true and leaves name untouched.
    if (v.platformId == 0 || v.platformId == 1) return false;
    if (v.platformId != 2) return true;

    // An unrecognised version keeps the caller's text in name, and the rest is appended to it.
    if (const char* versionName = VersionName(v)) name = versionName;
    if (v.extended) {
        name += Edition(v);
    } else {
        // Without the extended form, the product-options value is required, else false.
        if (!v.productOptionsRead) return false;
        if (EqualsNoCase(v.productOptions, "WINNT"))
            name += "Workstation ";
        else if (EqualsNoCase(v.productOptions, "LANMANNT"))
            name += "Server ";
        else if (EqualsNoCase(v.productOptions, "SERVERNT"))
            name += "Advanced Server ";
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%u.%u ", v.major, v.minor);
        name += buffer;
    }

    // Only the low 16 bits of build are shown.
    const int build = static_cast<int>(v.build & 0xFFFF);
    std::string tail;
    // An NT 4 system with Service Pack 6 and the hot-fix key is reported as 6a.
    if (v.major == 4 && EqualsNoCase(v.servicePack, "Service Pack 6") && v.hotfixQ246009)
        tail = "Service Pack 6a (Build " + std::to_string(build) + ")";
    else
        tail = v.servicePack + " (Build " + std::to_string(build) + ")";
    // The service pack and build text is limited to 63 bytes.
    CutUtf8(tail, 63);
    name += tail;
    return true;
}

DualString LinuxOSName(const std::string& osRelease, const std::string& kernelRelease) {
    std::string prettyName, osName, version;
    std::istringstream lines(osRelease);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        // A found '=' means the line is non-empty, so line[0] is valid. Keys are not trimmed, and
        // a later duplicate key overrides an earlier one.
        if (eq == std::string::npos || line[0] == '#') continue;
        const std::string key = line.substr(0, eq);
        std::string value = Unquote(line.substr(eq + 1));
        if (key == "PRETTY_NAME")
            prettyName = std::move(value);
        else if (key == "NAME")
            osName = std::move(value);
        else if (key == "VERSION")
            version = std::move(value);
    }
    std::string result = prettyName;
    // Without PRETTY_NAME, NAME is used, followed by VERSION when one exists.
    if (result.empty()) result = version.empty() ? osName : osName + " " + version;
    if (result.empty()) result = "Linux";
    if (!kernelRelease.empty()) result += " (Kernel " + kernelRelease + ")";
    return DualString(std::move(result));
}

}  // namespace Utilities::ProductInfo
