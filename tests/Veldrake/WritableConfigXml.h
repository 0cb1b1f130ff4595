#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "../Utilities/TempFolder.h"
#include "Veldrake/Config/VeldrakeConfig.h"

// config.xml of a test in the test's own folder, with installation settings
// under the data root, so that the management methods' saves succeed without
// writing beside the test program.
class WritableConfigXml {
public:
    explicit WritableConfigXml(const std::filesystem::path& root) : path_(root / "install/config.xml") {
        std::filesystem::create_directories(root / "Quillmark");
        std::filesystem::create_directories(root / "install");
        WriteFileBytes(root / "Quillmark/installation.conf",
                       "CipherKey=0123456789abcdeffedcba9876543210\nDefaultApiKey=InstKey42\n");
        VeldrakeConfig::setDefaultPath(path_);
    }
    ~WritableConfigXml() { VeldrakeConfig::setDefaultPath(""); }
    WritableConfigXml(const WritableConfigXml&) = delete;
    WritableConfigXml& operator=(const WritableConfigXml&) = delete;

    const std::string& path() const { return path_; }
    // A folder in config.xml's place: nothing can be renamed over it, so
    // every save fails from now on.
    void refuseWrites() const {
        std::filesystem::remove(path_);
        std::filesystem::create_directories(path_ + "/kept");
    }

private:
    std::string path_;
};
