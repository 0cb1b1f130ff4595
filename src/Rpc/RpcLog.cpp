#include "Rpc/RpcLog.h"

#include <algorithm>
#include <string_view>

std::atomic<Utilities::Log*> gRpcLog{nullptr};

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Just past the opening quote of a string value when `pos` (right behind a
// member name) is followed by a colon and a string, blanks allowed around the
// colon; npos otherwise.
size_t ValueStart(const std::string& text, size_t pos) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != ':') return std::string::npos;
    ++pos;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != '"') return std::string::npos;
    return pos + 1;
}

// The closing quote of a string value: the first quote not escaped by a
// backslash (a backslash always takes the byte after it), else the end of a
// cut text.
size_t ValueEnd(const std::string& text, size_t pos) {
    for (; pos < text.size(); ++pos) {
        if (text[pos] == '\\') {
            ++pos;
        } else if (text[pos] == '"') {
            return pos;
        }
    }
    return text.size();
}

struct Pattern {
    std::string_view text;  // what is searched for; ends with the name's closing quote
    std::string_view mask;  // what the value becomes
};

// Passwords match any name ending in "Passwd" ("ServiceLogonPasswd" too).
constexpr Pattern kPatterns[] = {
    {"Passwd\"", ""},
    {"\"SharedKey\"", "***"},
    {"\"SharedAPIKey\"", "***"},
    {"\"APIInput\"", "***"},
};

}  // namespace

bool MaskRpcSecrets(std::string& text) {
    bool changed = false;
    size_t pos = 0;
    for (;;) {
        const Pattern* match = nullptr;
        size_t found = std::string::npos;
        for (const Pattern& pattern : kPatterns) {
            const size_t at = text.find(pattern.text, pos);
            if (at < found) {
                found = at;
                match = &pattern;
            }
        }
        if (match == nullptr) return changed;
        const size_t start = ValueStart(text, found + match->text.size());
        if (start == std::string::npos) {
            pos = found + 1;
            continue;
        }
        const size_t end = ValueEnd(text, start);
        text.replace(start, end - start, match->mask);
        changed = true;
        // Behind the masked value and its closing quote.
        pos = std::min(start + match->mask.size() + 1, text.size());
    }
}

bool RpcLogFile::write(const Utilities::LogRecord& record) {
    std::string message = record.getMessage().str();
    if (!MaskRpcSecrets(message)) return Utilities::LogFile::write(record);
    return Utilities::LogFile::write(Utilities::LogRecord(record.getLevel(), message, record.getTime(),
                                                          record.getSourceFile(), record.getLine()));
}
