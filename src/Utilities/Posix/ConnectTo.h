#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Utilities {
namespace ConnectTo {

// Test hooks from the environment, read afresh on every call so that a test
// can change them between connections.

// The entries of QUILLMARK_CONNECT_TO ("host:port:connect-host:connect-port",
// comma-separated), trimmed, empty entries left out.
std::vector<std::string> Entries();

// Where a connection to host:port goes: the first entry whose host (ASCII
// case ignored, empty matches any) and port (empty matches any) match. An
// empty connect-host or connect-port keeps the original; a bracketed IPv6
// connect-host loses its brackets. False, outputs untouched, without a match.
bool Find(const std::string& host, std::uint32_t port, std::string& connectHost, std::uint32_t& connectPort);

// QUILLMARK_CA_FILE, a CA bundle trusted for TLS besides the system's own
// certificates; empty when unset.
std::string CaFile();
// The system's folder of trusted certificates (SSL_CERT_DIR when set), set
// beside CaFile so that the extra bundle adds to the system's trust rather
// than replacing it.
std::string SystemCaFolder();

}  // namespace ConnectTo
}  // namespace Utilities
