#pragma once

#include <cstdint>

#include "Utilities/DualString.h"

// Secrets stored in files (passwords, shared keys, the API key): the text with
// a NUL, zero-padded to whole 8-byte blocks, enciphered with Blowfish-CBC under
// the installation's 16-byte key (its first 8 bytes being the IV), then Base64.
namespace Utilities::Cipher {

// The stored form of a text; empty when the installation key is unavailable
// (an error record says why), so a caller never stores a secret under a
// fallback key.
DualString Encrypt(const char* plainText);
// The plain text of a stored form; empty for an empty, invalid or
// non-block-length text and when the installation key is unavailable.
DualString Decrypt(const char* storedText);

// The same, telling failures apart from an empty result: false when the key
// is unavailable or, for Decrypt, the text is no stored form.
bool Encrypt(const char* plainText, DualString& storedText);
bool Decrypt(const char* storedText, DualString& plainText);

// Under a key the caller holds (16 bytes).
DualString EncryptWithKey(const char* plainText, const std::uint8_t* key);
bool DecryptWithKey(const char* storedText, const std::uint8_t* key, DualString& plainText);

// True when the text has to be deciphered: it ends with "=", has an odd
// length, is longer than 16 characters or holds a non-hexadecimal character.
// A plain shared key of up to 16 hexadecimal digits gives false.
bool IsEncrypted(const DualString& text);

}  // namespace Utilities::Cipher
