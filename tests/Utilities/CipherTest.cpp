/*
 * Checks the Blowfish-CBC cipher with a fixed key against values computed independently, and
 * checks the validation of the stored Base64 form. It also checks the test that tells stored text
 * from a plain key, and the per-installation key kept in a settings file under QUILLMARK_APPDATA.
 * InstallationTest points the data root at a fresh temporary folder and routes gLog into errors_.
 * Each settings test therefore starts with no file and can inspect what was logged. The settings
 * cases cover first creation with private permissions, reuse without regeneration, concurrent
 * first use, a hand-written key file, and unusable files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "MessageCapture.h"
#include "TempFolder.h"
#include "Utilities/Cipher.h"
#include "Utilities/InstallationSettings.h"
#include "Utilities/Log.h"

using Utilities::DualString;
namespace Cipher = Utilities::Cipher;
namespace Settings = Utilities::InstallationSettings;
namespace fs = std::filesystem;

namespace {

// 0123456789abcdeffedcba9876543210
const std::uint8_t kTestKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

TEST(CipherTest, MatchesBlowfishCbcComputedIndependently) {
    // From `openssl enc -bf-cbc -nopad -K <key> -iv <first 8 key bytes>` over
    // the text, a NUL and zero padding.
    const struct {
        const char* plain;
        const char* stored;
    } cases[] = {
        {"secret7", "aUqAUn4yi8U="},
        {"password", "/KPiDGVP7th56HJkob320m=="},
        {"", "L6QQf7gJyXY="},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "cptzRSPkAQc="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        // Encryption is deterministic under a fixed key, so the stored text can be compared
        // exactly; decrypting it must give the plain text back.
        EXPECT_EQ(Cipher::EncryptWithKey(c.plain, kTestKey).str(), c.stored);
        DualString plain;
        EXPECT_TRUE(Cipher::DecryptWithKey(c.stored, kTestKey, plain));
        EXPECT_EQ(plain.str(), c.plain);
    }
}

TEST(CipherTest, InvalidStoredFormsGiveEmptyText) {
    const struct {
        const char* name;
        const char* stored;
    } cases[] = {
        {"outside the alphabet", "aUqAUn4yi8U!"},
        {"blank inside", "aUqA Un4yi8U="},
        {"short last group", "aUqAUn4yi8U"},
        {"not whole blocks", "QUJD"},
        {"padding only", "===="},
    };
    // Each malformed stored form fails and clears the output rather than leaving the preset text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DualString plain = "kept?";
        EXPECT_FALSE(Cipher::DecryptWithKey(c.stored, kTestKey, plain));
        EXPECT_TRUE(plain.empty());
    }
    DualString plain = "x";
    // An empty stored text counts as valid and decrypts to empty text.
    EXPECT_TRUE(Cipher::DecryptWithKey("", kTestKey, plain));
    EXPECT_TRUE(plain.empty());
}

TEST(CipherTest, IsEncrypted) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"", false},
        {"0123456789abcdef", false},   // plain 16-digit key
        {"0123456789ABCDE", true},     // odd length
        {"0123456789abcdef01", true},  // longer than 16
        {"01234567", false},
        {"0123456g", true},
        {"aUqAUn4yi8U=", true},
        {"/KPiDGVP7th56HJkob320m==", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Cipher::IsEncrypted(c.text), c.expected);
    }
}

// An installation whose data root is a fresh temporary folder, with the
// library's log channel captured.
class InstallationTest : public testing::Test {
protected:
    // root_ is declared before env_, so the folder exists when QUILLMARK_APPDATA is pointed at it.
    InstallationTest() : env_("QUILLMARK_APPDATA", root_.path()), channel_(8) {
        // Error messages land in errors_, so a test can check that something was logged and that
        // no plain text appears in it.
        channel_.addStorage(new MessageCapture(&errors_));
        Utilities::gLog = &channel_;
    }
    // Runs before the members are destroyed, so gLog no longer points at channel_ when channel_
    // goes away.
    ~InstallationTest() override { Utilities::gLog = nullptr; }

    std::string settingsPath() const { return root_ / "Quillmark/installation.conf"; }

    TempFolder root_;
    ScopedEnv env_;
    std::vector<std::string> errors_;
    Utilities::Log channel_;
};

TEST_F(InstallationTest, RoundTripUnderTheInstallationKey) {
    const struct {
        std::string plain;
        // Lengths follow whole 8-byte blocks of the text plus a NUL, in Base64. For example, 7
        // bytes plus the NUL fill one block, which is 12 characters. 8 bytes plus the NUL take two
        // blocks, 16 bytes or 24 characters. 100 bytes plus the NUL take 13 blocks, 104 bytes or
        // 140 characters.
        size_t storedLength;
    } cases[] = {
        {"", 12},
        {"1234567", 12},
        {"12345678", 24},
        {"0123456789abcdef", 32},
        {"P\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC", 24},
        {std::string(100, 'z'), 140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const DualString stored = Cipher::Encrypt(c.plain.c_str());
        EXPECT_EQ(stored.size(), c.storedLength);
        EXPECT_TRUE(Cipher::IsEncrypted(stored));
        EXPECT_EQ(Cipher::Decrypt(stored.c_str()).str(), c.plain);
    }
    EXPECT_TRUE(errors_.empty());
}

TEST_F(InstallationTest, SettingsFileIsCreatedOnceAndPrivate) {
    EXPECT_FALSE(fs::exists(settingsPath()));
    Settings::CipherKey first{}, second{};
    ASSERT_TRUE(Settings::GetCipherKey(first));
    const std::string content = ReadFileBytes(settingsPath());
    // One line holding a 32-digit lower-case hex key.
    EXPECT_TRUE(std::regex_search(content, std::regex("CipherKey=[0-9a-f]{32}\n")));
    struct stat st {};
    ASSERT_EQ(stat(settingsPath().c_str(), &st), 0);
    // Only the owner may read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    DualString apiKey;
    ASSERT_TRUE(Settings::GetDefaultApiKey(apiKey));
    EXPECT_TRUE(std::regex_match(apiKey.str(), std::regex("[A-Za-z0-9]{16}")));
    ASSERT_TRUE(Settings::GetCipherKey(second));
    EXPECT_EQ(first, second);
    // The second GetCipherKey reads the same key back and leaves the file byte for byte as it was.
    EXPECT_EQ(ReadFileBytes(settingsPath()), content) << "never regenerated";

    // Another installation gets other values.
    TempFolder otherRoot;
    // Switching the data root mid-test must lead to a new file, so the key is not carried over
    // from the first root.
    ScopedEnv other("QUILLMARK_APPDATA", otherRoot.path());
    ASSERT_TRUE(Settings::GetCipherKey(second));
    EXPECT_NE(first, second);
}

TEST_F(InstallationTest, ConcurrentFirstUseAgreesOnOneKey) {
    constexpr int kThreads = 8;
    std::vector<Settings::CipherKey> keys(kThreads);
    // char rather than bool, because std::vector<bool> packs bits and threads writing neighbouring
    // elements would race.
    std::vector<char> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { ok[i] = Settings::GetCipherKey(keys[i]); });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(ok[i]);
        EXPECT_EQ(keys[i], keys[0]);
    }
    // Only the settings file is left in the folder: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "Quillmark"), fs::directory_iterator()), 1);
}

TEST_F(InstallationTest, KnownKeyFileIsUsedAsItStands) {
    fs::create_directories(root_ / "Quillmark");
    // Upper-case hex and CRLF line ends are accepted. This key gives the same stored texts as
    // kTestKey does in the first test.
    WriteFileBytes(settingsPath(), "CipherKey=0123456789ABCDEFfedcba9876543210\r\nDefaultApiKey=abc\r\n");
    EXPECT_EQ(Cipher::Encrypt("secret7").str(), "aUqAUn4yi8U=");
    EXPECT_EQ(Cipher::Decrypt("/KPiDGVP7th56HJkob320m==").str(), "password");
    DualString apiKey;
    ASSERT_TRUE(Settings::GetDefaultApiKey(apiKey));
    EXPECT_EQ(apiKey.str(), "abc");
}

TEST_F(InstallationTest, NoKeyMeansNoCipherAndAnErrorRecord) {
    const struct {
        const char* name;
        const char* fileContent;  // null: the data root cannot hold the file
    } cases[] = {
        {"uncreatable", nullptr},
        {"malformed key", "CipherKey=0123\nDefaultApiKey=abc\n"},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        std::unique_ptr<ScopedEnv> env;
        if (c.fileContent == nullptr) {
            WriteFileBytes(root / "plain", "x");
            // A plain file stands where the data root should be, so nothing can be created under
            // it.
            env = std::make_unique<ScopedEnv>("QUILLMARK_APPDATA", root / "plain");
        } else {
            env = std::make_unique<ScopedEnv>("QUILLMARK_APPDATA", root.path());
            fs::create_directories(root / "Quillmark");
            WriteFileBytes(root / "Quillmark/installation.conf", c.fileContent);
        }
        errors_.clear();
        DualString stored = "untouched";
        // The form with an output parameter reports the failure; the one-argument forms just
        // return empty text.
        EXPECT_FALSE(Cipher::Encrypt("secret", stored));
        EXPECT_TRUE(Cipher::Encrypt("secret").empty());
        EXPECT_TRUE(Cipher::Decrypt("aUqAUn4yi8U=").empty());
        EXPECT_FALSE(errors_.empty());
        // No error message may contain the plain text.
        for (const auto& message : errors_) EXPECT_EQ(message.find("secret"), std::string::npos);
        if (c.fileContent != nullptr) {
            EXPECT_EQ(ReadFileBytes(root / "Quillmark/installation.conf"), c.fileContent)
                << "never regenerated";
        }
    }
}

}  // namespace
