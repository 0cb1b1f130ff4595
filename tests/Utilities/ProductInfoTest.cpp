/*
 * Checks how product and OS descriptions are built: the product version from two 32-bit words,
 * Windows names from a filled-in WindowsVersion, Linux names from os-release text and a kernel
 * string, and architecture names from machine strings. The pure formatters get hand-made inputs.
 * Each test then calls the matching getter on the running machine and checks only the shape of its
 * answer.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Utilities/ProductInfo.h"

using Utilities::DualString;
namespace ProductInfo = Utilities::ProductInfo;
namespace Arch = ProductInfo::Architecture;
namespace Suite = ProductInfo::Suite;

namespace {

// The text is built from the high and low words of ms and the high word of ls. 0x00040001 gives 4
// and 1, and 0x000C0003 gives 12, with its low word 3 dropped.
TEST(ProductInfoTest, VersionShowsMajorMinorBuildOfTheProductVersion) {
    struct Case {
        std::uint32_t ms, ls;
        const char* expected;
    } cases[] = {
        {0x00040001, 0x000C0003, "4.1.12"},
        {0xFFFF0000, 0x0001FFFF, "65535.0.1"},  // high words are never negative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ProductInfo::FormatProductVersion(c.ms, c.ls), c.expected);
    }

    DualString version;
    ASSERT_TRUE(ProductInfo::GetProductVersion(version));
    // The real version is checked only for three dot-separated numbers.
    EXPECT_TRUE(std::regex_match(version.str(), std::regex(R"(\d+\.\d+\.\d+)"))) << version.str();
}

// Fills in the given numbers. Fields not set here keep WindowsVersion's own defaults, and the
// tests change those by hand where a case needs it.
ProductInfo::WindowsVersion Nt(std::uint32_t major, std::uint32_t minor, std::uint32_t build, const char* sp,
                               std::uint8_t type = 1, std::uint16_t arch = Arch::kIntel,
                               std::uint16_t suite = 0) {
    ProductInfo::WindowsVersion v;
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.servicePack = sp;
    v.productType = type;
    v.processorArchitecture = arch;
    v.suiteMask = suite;
    return v;
}

// Names vary with version, product type, architecture and suite mask. An empty service pack leaves
// a double space before "(Build", and versions with no known name give only the edition, or
// nothing, before the build.
TEST(ProductInfoTest, WindowsNames) {
    auto r2 = Nt(5, 2, 3790, "Service Pack 2", 3, Arch::kAmd64, Suite::kEnterprise);
    r2.serverR2 = true;
    auto nt4Plain = Nt(4, 0, 1381, "Service Pack 6", 1);
    // With ProductOptions read as "lanmannt" and the hot-fix flag set, the name reads "Server" and
    // "6a". The copy below, with other options and no hot-fix, gives neither.
    nt4Plain.extended = false;
    nt4Plain.productOptionsRead = true;
    nt4Plain.productOptions = "lanmannt";
    nt4Plain.hotfixQ246009 = true;
    auto nt4NoHotfix = nt4Plain;
    nt4NoHotfix.hotfixQ246009 = false;
    nt4NoHotfix.productOptions = "SomethingElse";

    struct Case {
        const char* label;
        ProductInfo::WindowsVersion version;
        const char* expected;
    } cases[] = {
        {"7 x64 SP1", Nt(6, 1, 7601, "Service Pack 1", 1, Arch::kAmd64),
         "Windows 7 Service Pack 1 (Build 7601)"},
        {"7 x86 no SP", Nt(6, 1, 7600, ""), "Windows 7 Professional  (Build 7600)"},
        {"2008 R2 Enterprise", Nt(6, 1, 7601, "Service Pack 1", 3, Arch::kAmd64, Suite::kEnterprise),
         "Windows Server 2008 R2 Service Pack 1 (Build 7601)"},
        {"2003 R2 x64", r2,
         "Microsoft Windows Server 2003 R2 Enterprise x64 Edition Service Pack 2 (Build 3790)"},
        {"8.1 workstation", Nt(6, 3, 9600, "", 1), "Professional  (Build 9600)"},
        {"2019 server", Nt(10, 0, 17763, "", 3, Arch::kAmd64), " (Build 17763)"},
        {"XP x64", Nt(5, 2, 3790, "Service Pack 2", 1, Arch::kAmd64),
         "Microsoft Windows XP Professional x64 Edition Service Pack 2 (Build 3790)"},
        {"XP Home", Nt(5, 1, 2600, "Service Pack 3", 1, Arch::kIntel, Suite::kPersonal),
         "Microsoft Windows XP Home Edition Service Pack 3 (Build 2600)"},
        {"2003 Web", Nt(5, 2, 3790, "", 3, Arch::kIntel, Suite::kBlade),
         "Microsoft Windows Server 2003, Web Edition  (Build 3790)"},
        {"2003 Itanium DC", Nt(5, 2, 3790, "", 2, Arch::kIa64, Suite::kDatacenter | Suite::kEnterprise),
         "Microsoft Windows Server 2003, Datacenter Edition for Itanium-based Systems (Build 3790)"},
        {"2000 Advanced", Nt(5, 0, 2195, "Service Pack 4", 3, Arch::kIntel, Suite::kEnterprise),
         "Microsoft Windows 2000 Advanced Server Service Pack 4 (Build 2195)"},
        {"NT4 plain SP6a", nt4Plain, "Microsoft Windows NT Server 4.0 Service Pack 6a (Build 1381)"},
        {"NT4 plain, no hot-fix", nt4NoHotfix, "Microsoft Windows NT 4.0 Service Pack 6 (Build 1381)"},
        {"build high bits dropped", Nt(6, 0, 0x12346000, "", 2), "Windows Server 2008  (Build 24576)"},
    };
    // Every case must build a name. The last case shows that only the low 16 bits of the build are
    // used: 0x12346000 keeps 0x6000, which is 24576.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DualString name;
        EXPECT_TRUE(ProductInfo::WindowsOSName(c.version, name));
        EXPECT_EQ(name.str(), c.expected);
    }
}

// A platformId of 1 fails and leaves the name alone, while 3 succeeds but also adds nothing.
TEST(ProductInfoTest, WindowsNameFailuresAndPassThrough) {
    DualString name = "kept";
    auto v = Nt(4, 10, 222, "");
    v.platformId = 1;
    EXPECT_FALSE(ProductInfo::WindowsOSName(v, name));
    EXPECT_EQ(name, "kept");
    v.platformId = 3;
    EXPECT_TRUE(ProductInfo::WindowsOSName(v, name));
    EXPECT_EQ(name, "kept");

    // Plain version data without the ProductOptions value: the name built so far stays.
    auto plain = Nt(4, 0, 1381, "");
    // With extended false and no ProductOptions read, the call fails after writing the start of
    // the name, and that partial text stays in the output.
    plain.extended = false;
    EXPECT_FALSE(ProductInfo::WindowsOSName(plain, name));
    EXPECT_EQ(name, "Microsoft Windows NT ");

    // An unnamed version appends to the caller's text.
    name = "Host: ";
    // WindowsOSName appends rather than replaces: the result is the caller's prefix followed by
    // the build part.
    EXPECT_TRUE(ProductInfo::WindowsOSName(Nt(10, 0, 19045, "", 1, Arch::kAmd64), name));
    EXPECT_EQ(name, "Host:  (Build 19045)");
}

// 60 bytes of x plus one two-byte character make 62 bytes. The 63rd byte is the first byte of the
// second character, so the cut backs off to 62 rather than split that character.
TEST(ProductInfoTest, ServicePackPartIsCutAt63BytesOnACharacterBoundary) {
    std::string sp(60, 'x');
    sp += "\xC3\xBC\xC3\xBC";  // the 63-byte cut falls inside the second two-byte character
    DualString name;
    ASSERT_TRUE(ProductInfo::WindowsOSName(Nt(6, 1, 7601, sp.c_str(), 1, Arch::kAmd64), name));
    EXPECT_EQ(name.str(), "Windows 7 " + std::string(60, 'x') + "\xC3\xBC");
}

// PRETTY_NAME wins; without it, NAME and VERSION are joined with a space. Single quotes, comment
// lines and escaped quotes are handled. An empty kernel drops the kernel part, and empty
// os-release text falls back to "Linux".
TEST(ProductInfoTest, LinuxNameFromOsRelease) {
    struct Case {
        const char* osRelease;
        const char* kernel;
        const char* expected;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64",
         "Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-18-amd64)"},
        {"# comment\nNAME='Alpine'\nVERSION=3.19\n", "6.6", "Alpine 3.19 (Kernel 6.6)"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "", "Say \"hi\""},
        {"", "5.10", "Linux (Kernel 5.10)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ProductInfo::LinuxOSName(c.osRelease, c.kernel), c.expected);
    }
    DualString name;
    EXPECT_TRUE(ProductInfo::GetOSName(name));
    EXPECT_FALSE(name.empty());
}

// Only four machine families have names; anything else, including aarch64 and empty text, is
// "unknown". The real architecture must be one of the five names.
TEST(ProductInfoTest, Architectures) {
    struct Case {
        const char* machine;
        const char* expected;
    } cases[] = {
        {"x86_64", "x64"}, {"i686", "x86"},        {"i386", "x86"},        {"armv7l", "ARM"},
        {"ia64", "IA64"},  {"aarch64", "unknown"}, {"riscv64", "unknown"}, {"", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        EXPECT_STREQ(ProductInfo::ArchitectureName(ProductInfo::ArchitectureFromMachine(c.machine)),
                     c.expected);
    }
    DualString architecture;
    EXPECT_TRUE(ProductInfo::GetArchitecture(architecture));
    EXPECT_TRUE(std::regex_match(architecture.str(), std::regex("x86|x64|ARM|IA64|unknown")));
}

}  // namespace
