// The low-level Blowfish interface is deprecated in OpenSSL 3 but, unlike the
// EVP one, needs no legacy provider at run time.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Utilities/Cipher.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "Utilities/InstallationSettings.h"

namespace Utilities::Cipher {
namespace {

constexpr size_t kBlockSize = 8;
constexpr size_t kKeySize = InstallationSettings::kCipherKeySize;

// Stand-in for the shared Base64 codec (same signatures), strict as the
// stored form needs: any character outside the alphabet or a short last
// group makes the whole text invalid.
namespace Base64 {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(const std::uint8_t* data, size_t size) {
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        const size_t rest = size - i;
        const std::uint32_t group = std::uint32_t(data[i]) << 16 |
                                    (rest > 1 ? std::uint32_t(data[i + 1]) << 8 : 0) |
                                    (rest > 2 ? data[i + 2] : 0);
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += rest > 1 ? kAlphabet[group >> 6 & 63] : '=';
        text += rest > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

int Value(char c) {
    const char* pos = c ? std::strchr(kAlphabet, c) : nullptr;
    return pos ? static_cast<int>(pos - kAlphabet) : -1;
}

bool Decode(const std::string& text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        const int a = Value(text[i]), b = Value(text[i + 1]), c = Value(text[i + 2]), d = Value(text[i + 3]);
        if (a < 0 || b < 0 || (c < 0 && text[i + 2] != '=') || (d < 0 && text[i + 3] != '=')) {
            bytes.clear();
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(a << 2 | b >> 4));
        if (c < 0) continue;  // "=" third: one byte, whatever the fourth
        bytes.push_back(static_cast<std::uint8_t>((b & 15) << 4 | c >> 2));
        if (d < 0) continue;
        bytes.push_back(static_cast<std::uint8_t>((c & 3) << 6 | d));
    }
    return true;
}

}  // namespace Base64

void Cbc(std::vector<std::uint8_t>& data, const std::uint8_t* key, int mode) {
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(kKeySize), key);
    unsigned char iv[kBlockSize];
    std::memcpy(iv, key, kBlockSize);
    BF_cbc_encrypt(data.data(), data.data(), static_cast<long>(data.size()), &schedule, iv, mode);
    OPENSSL_cleanse(&schedule, sizeof schedule);
    OPENSSL_cleanse(iv, sizeof iv);
}

// Runs an operation with the installation key, wiped again afterwards.
template <typename Operation>
bool WithInstallationKey(Operation operation) {
    InstallationSettings::CipherKey key{};
    const bool ok = InstallationSettings::GetCipherKey(key) && operation(key.data());
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

}  // namespace

DualString EncryptWithKey(const char* plainText, const std::uint8_t* key) {
    const size_t length = plainText ? std::strlen(plainText) : 0;
    // The text, a NUL and zeros up to the next whole block.
    std::vector<std::uint8_t> data((length + kBlockSize) / kBlockSize * kBlockSize, 0);
    if (length > 0) std::memcpy(data.data(), plainText, length);
    Cbc(data, key, BF_ENCRYPT);
    return DualString(Base64::Encode(data.data(), data.size()));
}

bool DecryptWithKey(const char* storedText, const std::uint8_t* key, DualString& plainText) {
    plainText = DualString();
    if (storedText == nullptr || *storedText == '\0') return true;
    std::vector<std::uint8_t> data;
    if (!Base64::Decode(storedText, data) || data.empty() || data.size() % kBlockSize != 0) return false;
    Cbc(data, key, BF_DECRYPT);
    const auto* begin = reinterpret_cast<const char*>(data.data());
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
    Decrypt(storedText, plainText);
    return plainText;
}

bool IsEncrypted(const DualString& text) {
    const std::string& value = text.str();
    if (value.empty()) return false;
    if (value.back() == '=' || value.size() % 2 != 0 || value.size() > 16) return true;
    for (char c : value) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return true;
    }
    return false;
}

}  // namespace Utilities::Cipher
