// The low-level Blowfish interface is deprecated in OpenSSL 3 but, unlike the
// EVP one, needs no legacy provider at run time.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Utilities/Cipher.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "Utilities/Base64.h"
#include "Utilities/InstallationSettings.h"

namespace Utilities::Cipher {
namespace {

constexpr size_t kBlockSize = 8;
constexpr size_t kKeySize = InstallationSettings::kCipherKeySize;

// Runs Blowfish-CBC in place in the direction given by mode (BF_ENCRYPT or BF_DECRYPT). The data
// must be whole 8-byte blocks, which both callers ensure.
void Cbc(std::vector<std::uint8_t>& data, const std::uint8_t* key, int mode) {
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(kKeySize), key);
    unsigned char iv[kBlockSize];
    // The IV is a local copy because BF_cbc_encrypt overwrites it as it chains blocks.
    std::memcpy(iv, key, kBlockSize);
    BF_cbc_encrypt(data.data(), data.data(), static_cast<long>(data.size()), &schedule, iv, mode);
    OPENSSL_cleanse(&schedule, sizeof schedule);
    OPENSSL_cleanse(iv, sizeof iv);
}

// Runs an operation with the installation key, wiped again afterwards.
template <typename Operation>
bool WithInstallationKey(Operation operation) {
    // Zero-initialised, so the wipe below also runs when GetCipherKey fails; the operation runs
    // only after it succeeds.
    InstallationSettings::CipherKey key{};
    const bool ok = InstallationSettings::GetCipherKey(key) && operation(key.data());
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

}  // namespace

DualString EncryptWithKey(const char* plainText, const std::uint8_t* key) {
    // Padding example: 5 bytes give 8, 8 bytes give 16 and a null text gives one zero block, so
    // there is always a NUL for the decipherer to stop at.
    const size_t length = plainText ? std::strlen(plainText) : 0;
    // The text, a NUL and zeros up to the next whole block.
    std::vector<std::uint8_t> data((length + kBlockSize) / kBlockSize * kBlockSize, 0);
    if (length > 0) std::memcpy(data.data(), plainText, length);
    Cbc(data, key, BF_ENCRYPT);
    return DualString(Base64::Encode(data.data(), data.size()));
}

bool DecryptWithKey(const char* storedText, const std::uint8_t* key, DualString& plainText) {
    plainText = DualString();
    // An empty stored form stands for an empty secret and succeeds.
    if (storedText == nullptr || *storedText == '\0') return true;
    std::vector<std::uint8_t> data;
    // Rejects anything not decoding to whole blocks, such as 12 bytes.
    if (Base64::Decode(storedText, data) == 0 || data.empty() || data.size() % kBlockSize != 0) return false;
    Cbc(data, key, BF_DECRYPT);
    const auto* begin = reinterpret_cast<const char*>(data.data());
    // strnlen stops at the first NUL, or at the end when no NUL is there.
    plainText = std::string(begin, strnlen(begin, data.size()));
    OPENSSL_cleanse(data.data(), data.size());
    return true;
}

bool Encrypt(const char* plainText, DualString& storedText) {
    return WithInstallationKey([&](const std::uint8_t* key) {
        storedText = EncryptWithKey(plainText, key);
        return true;
    });
}

bool Decrypt(const char* storedText, DualString& plainText) {
    plainText = DualString();
    // Checked before the key is fetched, so empty text succeeds even when no installation key is
    // available.
    if (storedText == nullptr || *storedText == '\0') return true;
    return WithInstallationKey(
        [&](const std::uint8_t* key) { return DecryptWithKey(storedText, key, plainText); });
}

DualString Encrypt(const char* plainText) {
    DualString storedText;
    return Encrypt(plainText, storedText) ? storedText : DualString();
}

DualString Decrypt(const char* storedText) {
    DualString plainText;
    // The result is ignored: on any failure plainText is still the empty value set at the start.
    Decrypt(storedText, plainText);
    return plainText;
}

bool IsEncrypted(const DualString& text) {
    const std::string& value = text.str();
    if (value.empty()) return false;
    // Every stored form gives true here: 8 bytes encode to 12 characters ending in "=", 16 bytes
    // to 24 ending in "==", and 24 or more bytes to at least 32 characters.
    if (value.back() == '=' || value.size() % 2 != 0 || value.size() > 16) return true;
    for (char c : value) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return true;
    }
    return false;
}

}  // namespace Utilities::Cipher
