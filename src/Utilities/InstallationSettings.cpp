/*
 * Loads the installation's cipher key and default API key from a name=value file, creating it with
 * random values on first use. Each getter calls Load, which reads the file, creates it only when
 * the read failed with file-not-found, and then reads it again. Secret text is wiped with
 * OPENSSL_cleanse wherever it is dropped, and each failure logs an error and fills a message built
 * by Failure.
 */
#include "Utilities/InstallationSettings.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string>

#include "Utilities/File.h"
#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"

namespace Utilities::InstallationSettings {
namespace {

constexpr const char* kCipherKeyName = "CipherKey";
constexpr const char* kApiKeyName = "DefaultApiKey";
constexpr size_t kApiKeyLength = 16;
constexpr int kMaxLines = 64;

// Wipes the secrets it holds when it goes out of scope.
struct Settings {
    std::string cipherKeyHex;
    std::string apiKey;
    // Runs on every return path of the getters, so both raw values are wiped whether loading
    // succeeded or not.
    ~Settings() {
        OPENSSL_cleanse(cipherKeyHex.data(), cipherKeyHex.size());
        OPENSSL_cleanse(apiKey.data(), apiKey.size());
    }
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseCipherKey(const std::string& hex, CipherKey& key) {
    // Needs exactly 32 digits for the 16-byte key; a wrong length or any non-digit fails, and the
    // key may then be part-written.
    if (hex.size() != 2 * kCipherKeySize) return false;
    for (size_t i = 0; i < kCipherKeySize; ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

bool MakeRandomSettings(std::string& content) {
    static const char kHex[] = "0123456789abcdef";
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The first 16 bytes make the key; the other 64 are candidates for the 16 API key characters,
    // leaving room for rejections.
    unsigned char bytes[kCipherKeySize + 4 * kApiKeyLength];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    content = std::string(kCipherKeyName) + "=";
    for (size_t i = 0; i < kCipherKeySize; ++i) {
        content += kHex[bytes[i] >> 4];
        content += kHex[bytes[i] & 15];
    }
    content += "\n";
    content += kApiKeyName;
    content += "=";
    // Rejection sampling keeps the 62 characters equally likely.
    size_t taken = 0;
    for (size_t i = kCipherKeySize; i < sizeof bytes && taken < kApiKeyLength; ++i) {
        // 248 is 4 x 62, so values 0 to 247 map onto each character exactly four times (61 and 123
        // both give index 61); if more than 48 are rejected, the call fails.
        if (bytes[i] >= 248) continue;
        content += kAlphabet[bytes[i] % 62];
        ++taken;
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    content += "\n";
    return taken == kApiKeyLength;
}

bool ReadSettings(const DualString& path, Settings& settings) {
    FileImpl file(path);
    FileStream stream(file.open(true));
    // Load reads the last error after this false to tell a missing file from other failures.
    if (file.getHandle() == kInvalidFileHandle) return false;
    DualString line;
    for (int i = 0; i < kMaxLines && stream.readLine(line); ++i) {
        const size_t equals = line.str().find('=');
        if (equals == std::string::npos) continue;
        const std::string name = line.str().substr(0, equals);
        std::string value = line.str().substr(equals + 1);
        // Names must match exactly, with no spaces around "="; a repeated name keeps its last
        // value, and swap moves the earlier one into value to be wiped.
        if (name == kCipherKeyName) settings.cipherKeyHex.swap(value);
        if (name == kApiKeyName) settings.apiKey.swap(value);
        OPENSSL_cleanse(value.data(), value.size());
    }
    // Growing to the capacity lets the wipe cover bytes left in the buffer by longer earlier
    // lines, not just the last one.
    line.str().resize(line.str().capacity());
    OPENSSL_cleanse(line.str().data(), line.size());
    return true;
}

// What the caller is told: the file, its path and the reason.
DualString Failure(const char* what, const DualString& path, const DualString& reason) {
    return std::string("could not ") + what + " " + kFileName + ", path(" + path.str() + "), message(" +
           reason.str() + ")";
}

bool CouldNotRead(const DualString& path, DualString& failure) {
    // Takes the message of whatever error is current, so callers must come here straight after the
    // failed read.
    const DualString reason = System::GetLastErrorMessage();
    ULOG_ERROR("[InstallationSettings] Could not read the installation settings, path(%s), error(%s)",
               path.c_str(), reason.c_str());
    failure = Failure("load", path, reason);
    return false;
}

// Reads the file, creating it first when it is missing. Two processes that
// start at once both try to create it; only one wins and both read its values.
bool Load(Settings& settings, DualString& failure) {
    const DualString path = GetPath();
    if (ReadSettings(path, settings)) return true;
    if (System::GetLastError() != ErrorCode::kFileNotFound) return CouldNotRead(path, failure);
    std::string content;
    if (!MakeRandomSettings(content)) {
        ULOG_ERROR("[InstallationSettings] Could not generate random installation settings");
        failure = Failure("create", path, "no random values could be had");
        return false;
    }
    const bool created = CreateWholeFile(path, content, 0600);
    // Saved before any further call can change it; kAlreadyExists means another process created
    // the file first, so its values are read below just as ours would be.
    const std::uint32_t createError = System::GetLastError();
    OPENSSL_cleanse(content.data(), content.size());
    if (!created && createError != ErrorCode::kAlreadyExists) {
        const DualString reason = System::GetErrorMessage(createError);
        ULOG_ERROR("[InstallationSettings] Could not create the installation settings, path(%s), error(%s)",
                   path.c_str(), reason.c_str());
        failure = Failure("create", path, reason);
        return false;
    }
    if (!ReadSettings(path, settings)) return CouldNotRead(path, failure);
    return true;
}

bool Malformed(const char* name, DualString& failure) {
    ULOG_ERROR("[InstallationSettings] Malformed %s in the installation settings, path(%s)", name,
               GetPath().c_str());
    failure = Failure("load", GetPath(), std::string("malformed ") + name);
    return false;
}

}  // namespace

DualString GetPath() {
    DualString path = GetHostDataFolder();
    Path::Append(path, kFileName);
    return path;
}

bool GetCipherKey(CipherKey& key) {
    DualString failure;
    return GetCipherKey(key, failure);
}

bool GetCipherKey(CipherKey& key, DualString& failure) {
    Settings settings;
    if (!Load(settings, failure)) return false;
    if (!ParseCipherKey(settings.cipherKeyHex, key)) {
        // A failed parse may have filled some key bytes, so they are wiped before reporting.
        OPENSSL_cleanse(key.data(), key.size());
        return Malformed(kCipherKeyName, failure);
    }
    return true;
}

bool GetDefaultApiKey(DualString& apiKey) {
    DualString failure;
    return GetDefaultApiKey(apiKey, failure);
}

bool GetDefaultApiKey(DualString& apiKey, DualString& failure) {
    Settings settings;
    if (!Load(settings, failure)) return false;
    // Only emptiness is checked; the API key's length and characters are not.
    if (settings.apiKey.empty()) return Malformed(kApiKeyName, failure);
    apiKey = settings.apiKey;
    return true;
}

}  // namespace Utilities::InstallationSettings
