/*
 * Checks the System helpers. Error codes map to fixed message texts, and errno values are
 * converted through ErrnoToErrorCode. Activity ids come from a shared counter that threads can
 * draw from and that wraps. Data folders are found under a root taken from the QUILLMARK_APPDATA
 * environment variable.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "Utilities/System.h"

namespace System = Utilities::System;
namespace fs = std::filesystem;

namespace {

// Both the plain call and the one naming "netmsg.dll" give the same text. A code with no text
// comes back as "errCode(N)" with the code printed signed, so 0xFFFFFFFF shows as -1. 536875007 is
// 0x20000000 plus 0xFFF.
TEST(SystemTest, ErrorMessagesAreWindowsTextsWithoutLineEnd) {
    const struct {
        std::uint32_t code;
        const char* expected;
    } cases[] = {
        {5, "Access is denied."},
        {53, "The network path was not found."},
        {183, "Cannot create a file when that file already exists."},
        {10061, "No connection could be made because the target machine actively refused it."},
        {11001, "No such host is known."},
        {0xFFFFFFFFu, "errCode(-1)"},
        {12345678, "errCode(12345678)"},
        {System::ErrnoToErrorCode(0xFFF), "errCode(536875007)"},  // beyond errno texts: nothing to say
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(System::GetErrorMessage(c.code).str(), c.expected);
        EXPECT_EQ(System::GetErrorMessage(c.code, "netmsg.dll").str(), c.expected);
    }
}

TEST(SystemTest, EveryCodeOfThePlatformLayerHasAText) {
    std::vector<std::uint32_t> codes = {10061, 10060, 10065, 10051, 10054, 10048, 10049, 10035,
                                        10036, 10022, 10013, 11001, 11004, 10047, 10057, 10058};
    // strerrorname_np returns null for numbers without an errno name, so only named errno values
    // in 0..133 are converted and checked.
    for (int error = 0; error < 134; ++error) {
        if (strerrorname_np(error)) codes.push_back(System::ErrnoToErrorCode(error));
    }
    for (std::uint32_t code : codes) {
        SCOPED_TRACE(code);
        const std::string text = System::GetErrorMessage(code).str();
        // rfind with position 0 only matches at the start, so this rejects any text that falls
        // back to the "errCode(" form.
        EXPECT_EQ(text.rfind("errCode(", 0), std::string::npos) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos);
    }
    System::SetLastErrorFromErrno(EACCES);
    EXPECT_EQ(System::GetLastErrorMessage().str(), "Access is denied.");
}

TEST(SystemTest, ActivityIdsAreUniqueAcrossThreadsAndWrap) {
    // Setting the counter to 0 and then getting 1 shows NextActivityId increments before it
    // returns.
    System::SetActivityIdCounter(0);
    EXPECT_EQ(System::NextActivityId(), 1u);
    std::vector<std::uint32_t> a, b;
    std::thread first([&a] {
        for (int i = 0; i < 1000; ++i) a.push_back(Utilities::NextActivityId());
    });
    std::thread second([&b] {
        for (int i = 0; i < 1000; ++i) b.push_back(Utilities::NextActivityId());
    });
    first.join();
    second.join();
    std::set<std::uint32_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    // Two threads taking 1000 ids each must get 2000 distinct values.
    EXPECT_EQ(all.size(), 2000u);

    Utilities::SetActivityIdCounter(41);
    EXPECT_EQ(Utilities::NextActivityId(), 42u);
    // From 0xFFFFFFFF the next id wraps to 0 and then goes on to 1.
    Utilities::SetActivityIdCounter(0xFFFFFFFFu);
    EXPECT_EQ(Utilities::NextActivityId(), 0u);
    EXPECT_EQ(Utilities::NextActivityId(), 1u);
}

TEST(SystemTest, DataFoldersLiveUnderTheConfiguredRoot) {
    TempFolder root;
    ScopedEnv env("QUILLMARK_APPDATA", root.path());
    const std::string expected = root / "Quillmark/Veldrake";
    EXPECT_EQ(Utilities::GetDataFolder().str(), expected);
    // Asking for the data folder also creates it on disk.
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(System::GetDataFolder().str(), expected);
    EXPECT_EQ(Utilities::GetHostDataFolder().str(), root / "Quillmark");
}

TEST(SystemTest, CommonDataRootDefaultsToVarLib) {
    // An empty QUILLMARK_APPDATA counts as unset, so the common root falls back to "/var/lib".
    ScopedEnv env("QUILLMARK_APPDATA", "");
    EXPECT_EQ(Utilities::GetCommonDataRoot().str(), "/var/lib");
}

}  // namespace
