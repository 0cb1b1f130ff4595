#include "Rpc/RpcLog.h"

#include <algorithm>
#include <string_view>

std::atomic<Utilities::Log*> gRpcLog{nullptr};

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the value begins when `pos` (right behind a member name) is followed
// by a colon, blanks allowed around it; npos otherwise.
size_t ValueStart(const std::string& text, size_t pos) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != ':') return std::string::npos;
    ++pos;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    return pos < text.size() ? pos : std::string::npos;
}

// The closing quote of a string value: the first quote not escaped by a
// backslash (a backslash always takes the byte after it), else the end of a
// cut text.
size_t StringEnd(const std::string& text, size_t pos) {
    for (; pos < text.size(); ++pos) {
        if (text[pos] == '\\') {
            ++pos;
        } else if (text[pos] == '"') {
            return pos;
        }
    }
    return text.size();
}

// Just past a value of any other kind: a number or literal runs to the next
// separator, an object or array to its matching bracket (strings inside
// skipped), else to the end of a cut text.
size_t OtherValueEnd(const std::string& text, size_t pos) {
    if (text[pos] != '{' && text[pos] != '[') {
        while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' && !IsBlank(text[pos]))
            ++pos;
        return pos;
    }
    int depth = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') {
            pos = StringEnd(text, pos + 1);
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return pos + 1;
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
        // A null carries nothing to hide.
        if (start == std::string::npos || text.compare(start, 4, "null") == 0) {
            pos = found + 1;
            continue;
        }
        if (text[start] == '"') {
            const size_t end = StringEnd(text, start + 1);
            text.replace(start + 1, end - start - 1, match->mask);
            // Behind the masked value and its closing quote.
            pos = std::min(start + match->mask.size() + 2, text.size());
        } else {
            // A secret held as a number, a literal or a structure is shown as
            // a masked string.
            const size_t end = OtherValueEnd(text, start);
            std::string masked(1, '"');
            masked.append(match->mask).push_back('"');
            text.replace(start, end - start, masked);
            pos = std::min(start + masked.size(), text.size());
        }
        changed = true;
    }
}

bool RpcLogFile::write(const Utilities::LogRecord& record) {
    std::string message = record.getMessage().str();
    if (!MaskRpcSecrets(message)) return Utilities::LogFile::write(record);
    return Utilities::LogFile::write(Utilities::LogRecord(record.getLevel(), message, record.getTime(),
                                                          record.getSourceFile(), record.getLine()));
}
