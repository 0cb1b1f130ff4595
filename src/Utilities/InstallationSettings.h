#pragma once

#include <array>
#include <cstdint>

#include "Utilities/DualString.h"

// The values that come with an installation rather than with the programs: the
// stored-secret cipher's key and the default API key. They live in one file in
// the host data folder (mode 0600), created with random values the first time
// they are needed and never regenerated: the key deciphers the secrets stored
// in config.xml, so the file must stay with it.
namespace Utilities::InstallationSettings {

constexpr size_t kCipherKeySize = 16;
using CipherKey = std::array<std::uint8_t, kCipherKeySize>;

// Name of the file within the host data folder.
constexpr const char* kFileName = "installation.conf";

// Full path of the file.
DualString GetPath();

// Reads the cipher key, creating the file first when it does not exist yet.
// False, with an error record, when the file can be neither read nor created
// or is malformed; there is no fallback key. Callers wipe the key after use.
bool GetCipherKey(CipherKey& key);
// The same, with why not for a caller's reply or terminal line: a clause
// that names the file, its path and the reason, such as "could not load
// installation.conf, path(...), message(Access is denied.)".
bool GetCipherKey(CipherKey& key, DualString& failure);

// The default API key, read (and created) as the cipher key is.
bool GetDefaultApiKey(DualString& apiKey);
bool GetDefaultApiKey(DualString& apiKey, DualString& failure);

}  // namespace Utilities::InstallationSettings
