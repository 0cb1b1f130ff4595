#pragma once

#include <string>

namespace Utilities {

// The one text type of the system: UTF-8 bytes as the value, with a UTF-16
// copy made afresh by every call of wstr().
class DualString {
public:
    DualString() = default;
    DualString(const char* text) : narrow_(text ? text : "") {}
    DualString(const std::string& text) : narrow_(text) {}
    DualString(std::string&& text) : narrow_(std::move(text)) {}
    DualString(const char16_t* text);
    DualString(const DualString& other) : narrow_(other.narrow_) {}
    DualString(DualString&& other) noexcept : narrow_(std::move(other.narrow_)) {}

    DualString& operator=(const char* text);
    DualString& operator=(const std::string& text);
    DualString& operator=(const char16_t* text);
    DualString& operator=(const DualString& other) { return *this = other.narrow_; }
    DualString& operator=(DualString&& other) noexcept {
        narrow_ = std::move(other.narrow_);
        return *this;
    }
    DualString& operator+=(const char* text);
    DualString& operator+=(const std::string& text) {
        narrow_ += text;
        return *this;
    }

    // NUL-terminated UTF-16 form of the text up to its first NUL byte; valid
    // until the next call, a change of the value or its destruction.
    const char16_t* wstr();

    int compareNoCase(const char* other) const;
    int compareNoCase(const DualString& other) const { return compareNoCase(other.narrow_); }
    void trimRight();
    void removeAll(const DualString& pattern);
    void replaceAll(const DualString& oldText, const DualString& newText);

    const std::string& str() const { return narrow_; }
    std::string& str() { return narrow_; }
    const char* c_str() const { return narrow_.c_str(); }
    size_t size() const { return narrow_.size(); }
    bool empty() const { return narrow_.empty(); }
    operator const std::string&() const { return narrow_; }

    friend bool operator==(const DualString& a, const DualString& b) { return a.narrow_ == b.narrow_; }
    friend auto operator<=>(const DualString& a, const DualString& b) { return a.narrow_ <=> b.narrow_; }
    friend bool operator==(const DualString& a, const char* b) { return a.narrow_ == (b ? b : ""); }

private:
    int compareNoCase(const std::string& other) const;

    std::string narrow_;
    std::u16string wide_;
};

}  // namespace Utilities
