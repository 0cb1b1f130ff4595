#include "Utilities/DualString.h"

#include <cstring>

#include "Utilities/Unicode.h"

namespace Utilities {

DualString::DualString(const char16_t* text) : narrow_(Unicode::Utf16ToUtf8(text)) {}

DualString& DualString::operator=(const char* text) {
    narrow_ = text ? text : "";
    return *this;
}

DualString& DualString::operator=(const std::string& text) {
    if (&text != &narrow_) narrow_ = text;
    return *this;
}

DualString& DualString::operator=(const char16_t* text) {
    narrow_ = Unicode::Utf16ToUtf8(text);
    return *this;
}

DualString& DualString::operator+=(const char* text) {
    if (text) narrow_ += text;
    return *this;
}

const char16_t* DualString::wstr() {
    wide_ = Unicode::Utf8ToUtf16(narrow_.c_str());
    return wide_.c_str();
}

namespace {
unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
}  // namespace

int DualString::compareNoCase(const std::string& other) const {
    const size_t n = std::min(narrow_.size(), other.size());
    for (size_t i = 0; i < n; ++i) {
        const int a = FoldAscii(static_cast<unsigned char>(narrow_[i]));
        const int b = FoldAscii(static_cast<unsigned char>(other[i]));
        if (a != b) return a - b;
    }
    if (narrow_.size() == other.size()) return 0;
    return narrow_.size() < other.size() ? -1 : 1;
}

int DualString::compareNoCase(const char* other) const { return compareNoCase(std::string(other ? other : "")); }

void DualString::trimRight() {
    const size_t last = narrow_.find_last_not_of(" \t");
    if (last != std::string::npos) narrow_.erase(last + 1);
}

void DualString::removeAll(const DualString& pattern) {
    if (pattern.narrow_.empty()) return;
    for (size_t pos; (pos = narrow_.find(pattern.narrow_)) != std::string::npos;) {
        narrow_.erase(pos, pattern.narrow_.size());
    }
}

void DualString::replaceAll(const DualString& oldText, const DualString& newText) {
    if (oldText.narrow_.empty()) return;
    // The search restarts at the start of the text while the text shrinks, so
    // occurrences formed by a replacement are caught too. A new text as long as
    // the old one could make that loop forever, so then the search goes on
    // behind the replacement instead.
    const bool shrinks = newText.narrow_.size() < oldText.narrow_.size();
    size_t from = 0;
    for (size_t pos; (pos = narrow_.find(oldText.narrow_, from)) != std::string::npos;) {
        narrow_.replace(pos, oldText.narrow_.size(), newText.narrow_);
        from = shrinks ? 0 : pos + newText.narrow_.size();
    }
}

}  // namespace Utilities
