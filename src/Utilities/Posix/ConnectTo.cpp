/*
 * Reads test hooks from the environment on each call. Entries splits QUILLMARK_CONNECT_TO at
 * commas. Find splits each entry into four fields with Fields and takes the first entry whose host
 * and port match. CaFile and SystemCaFolder give the TLS trust locations; SystemCaFolder falls
 * back to OpenSSL's default folder when its variable is unset or empty.
 */
#include "Utilities/Posix/ConnectTo.h"

#include <openssl/x509.h>

#include <strings.h>

#include <cstdlib>

namespace Utilities {
namespace ConnectTo {
namespace {

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits at ':' outside brackets, so that "[::1]" stays one field.
std::vector<std::string> Fields(const std::string& entry) {
    // Starts with one empty field, so every ':' outside brackets adds one: "[::1]:443:h:8443"
    // gives "[::1]", "443", "h" and "8443".
    std::vector<std::string> fields(1);
    int depth = 0;
    for (char c : entry) {
        if (c == '[') ++depth;
        if (c == ']' && depth > 0) --depth;
        if (c == ':' && depth == 0) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

bool ParsePort(const std::string& text, std::uint32_t& port) {
    // Allowing at most five digits keeps std::stoul from throwing; "0" and "70000" still fail on
    // the range check.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = static_cast<std::uint32_t>(std::stoul(text));
    return port > 0 && port <= 65535;
}

std::string Unbracket(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

std::vector<std::string> Entries() {
    std::vector<std::string> entries;
    const char* value = std::getenv("QUILLMARK_CONNECT_TO");
    if (value == nullptr) return entries;
    const std::string text = value;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = Trim(text.substr(start, end - start));
        if (!entry.empty()) entries.push_back(std::move(entry));
        start = end + 1;
    }
    return entries;
}

bool Find(const std::string& host, std::uint32_t port, std::string& connectHost, std::uint32_t& connectPort) {
    for (const std::string& entry : Entries()) {
        const std::vector<std::string> fields = Fields(entry);
        // An unbracketed IPv6 address splits into more than four fields, so its entry is skipped.
        if (fields.size() != 4) continue;
        const std::string pattern = Unbracket(fields[0]);
        if (!pattern.empty() && strcasecmp(pattern.c_str(), Unbracket(host).c_str()) != 0) continue;
        std::uint32_t patternPort = 0;
        // A port field that is present but is not a valid port skips the entry rather than
        // matching any port.
        if (!fields[1].empty() && (!ParsePort(fields[1], patternPort) || patternPort != port)) continue;
        std::uint32_t targetPort = port;
        if (!fields[3].empty() && !ParsePort(fields[3], targetPort)) continue;
        // An empty connect-host keeps the host exactly as passed, brackets and all.
        connectHost = fields[2].empty() ? host : Unbracket(fields[2]);
        connectPort = targetPort;
        return true;
    }
    return false;
}

std::string CaFile() {
    const char* value = std::getenv("QUILLMARK_CA_FILE");
    return value != nullptr ? value : "";
}

std::string SystemCaFolder() {
    const char* value = std::getenv(X509_get_default_cert_dir_env());
    return value != nullptr && *value != '\0' ? value : X509_get_default_cert_dir();
}

}  // namespace ConnectTo
}  // namespace Utilities
