#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../Utilities/MessageCapture.h"
#include "../Utilities/TempFolder.h"
#include "Utilities/Log.h"
#include "Veldrake/Config/VeldrakeConfig.h"

// The installation's cipher key of the tests, 0123456789abcdeffedcba9876543210,
// and the stored forms of some texts under it, from
// `openssl enc -bf-cbc -nopad -K <key> -iv <first 8 key bytes>` over the text,
// a NUL and zero padding.
inline constexpr const char* kTestApiKey = "InstKey42";
inline constexpr const char* kStoredSecret7 = "aUqAUn4yi8U=";               // "secret7"
inline constexpr const char* kStoredPassword = "/KDdXRYR2kx30JBkwj585w==";  // "password"
inline constexpr const char* kStoredEmpty = "L6QQf7gJyXY=";                 // ""

// A data root in a temporary folder holding installation settings with the
// test key, a folder for config.xml, and the library's log records captured.
class ConfigTest : public testing::Test {
protected:
    ConfigTest() : env_("QUILLMARK_APPDATA", root_.path()), channel_(8) {
        std::filesystem::create_directories(root_ / "Quillmark");
        WriteFileBytes(
            root_ / "Quillmark/installation.conf",
            "CipherKey=0123456789abcdeffedcba9876543210\nDefaultApiKey=" + std::string(kTestApiKey) + "\n");
        std::filesystem::create_directories(root_ / "install");
        channel_.addStorage(new MessageCapture(&records_));
        Utilities::gLog = &channel_;
    }
    ~ConfigTest() override { Utilities::gLog = nullptr; }

    std::string configPath() const { return root_ / "install/config.xml"; }

    // Loads a document written into the test's config.xml.
    bool loadText(VeldrakeConfig& config, const std::string& xml) {
        WriteFileBytes(configPath(), xml);
        return config.loadFromFile(configPath());
    }

    TempFolder root_;
    ScopedEnv env_;
    std::vector<std::string> records_;
    Utilities::Log channel_;
};
