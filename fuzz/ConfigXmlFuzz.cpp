// Feeds arbitrary bytes to the config.xml reader under a fixed installation
// key held in a scratch data root. Beyond crashes it checks what a successful
// load promises: appliances carry the file's protocol version, disabled
// entries and those whose secret did not decipher say so, and the API key is
// never left empty (one kept as stored is the key in force).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Veldrake/Config/VeldrakeConfig.h"

namespace {

std::string gRoot;

void RemoveRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(gRoot, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "configxmlfuzz.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    gRoot = pattern;
    atexit(RemoveRoot);
    setenv("QUILLMARK_APPDATA", gRoot.c_str(), 1);
    std::filesystem::create_directories(gRoot + "/Quillmark");
    std::ofstream(gRoot + "/Quillmark/installation.conf")
        << "CipherKey=0123456789abcdeffedcba9876543210\nDefaultApiKey=FuzzKey\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    VeldrakeConfig config;
    if (!config.loadFromString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    if (config.SharedAPIKey.empty()) __builtin_trap();
    // A key kept as stored is the key in force.
    if (!config.KeptSharedAPIKey.empty() && !(config.KeptSharedAPIKey == config.SharedAPIKey)) __builtin_trap();
    for (const ApplianceInfo& appliance : config.Appliances) {
        if (appliance.ProtocolVersion != config.CurrentProtocolVersion) __builtin_trap();
        if (appliance.Disabled && appliance.Hint != "Disabled") __builtin_trap();
    }
    for (const DCInfo& dc : config.DomainControllers) {
        // Disabled, or not usable as its password did not decipher.
        if ((dc.Disabled || !dc.UnreadSecret.empty()) != (dc.HealthStatus == 2)) __builtin_trap();
    }
    return 0;
}
