/*
 * Takes paths apart and puts them together by text alone, with backslash and slash both as
 * separators. GetFileName and GetDirectory cut at the separator that LastSeparator finds. Append
 * picks its separator from what the path or component already uses. Normalize runs Split, folds
 * "." and "..", then joins the rest with one separator.
 */
#include "Utilities/Path.h"

namespace Utilities::Path {
namespace {

// The separator that ends the directory part: the last backslash, else the last slash.
size_t LastSeparator(const std::string& path) {
    const size_t backslash = path.rfind('\\');
    // Any backslash wins over a later slash: for "a\b/c" the cut is at the backslash, so the file
    // name is "b/c".
    return backslash != std::string::npos ? backslash : path.rfind('/');
}

char ChooseSeparator(const std::string& path, const std::string& component) {
    if (path.find('\\') != std::string::npos) return '\\';
    if (path.find('/') != std::string::npos) return '/';
    if (component.find('\\') != std::string::npos) return '\\';
    if (component.find('/') != std::string::npos) return '/';
    return '\\';
}

}  // namespace

DualString GetFileName(const DualString& path) {
    const std::string& text = path.str();
    const size_t pos = LastSeparator(text);
    if (pos == std::string::npos) return path;
    if (pos + 1 == text.size()) return DualString(std::string(1, text[pos]));
    return DualString(text.substr(pos + 1));
}

DualString GetFileNameWithoutExtension(const DualString& path) {
    const DualString name = GetFileName(path);
    const size_t dot = name.str().rfind('.');
    if (dot == std::string::npos) return name;
    return DualString(name.str().substr(0, dot));
}

DualString GetDirectory(const DualString& path) {
    const std::string& text = path.str();
    const size_t pos = LastSeparator(text);
    if (pos == std::string::npos) return DualString();
    // A lone separator at the start is kept, so "\x" gives "\" rather than an empty text.
    if (pos == 0) return DualString(std::string(1, text[0]));
    return DualString(text.substr(0, pos));
}

bool Append(DualString& path, const DualString& component) {
    const char separator = ChooseSeparator(path.str(), component.str());
    if (path.empty()) {
        path = component;
        return true;
    }
    if (component.empty()) return true;
    std::string& text = path.str();
    // A separator goes in only when neither side has the chosen one: "a" with "b" gives "a\b",
    // while "a\" with "b" and "a" with "\b" add none.
    if (text.back() != separator && component.str().front() != separator) text += separator;
    text += component.str();
    return true;
}

void Split(const DualString& path, std::vector<DualString>& components) {
    const std::string& text = path.str();
    if (!text.empty() && text.front() == '/') components.emplace_back("/");
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find_first_of("\\/", start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) components.emplace_back(text.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

bool Normalize(const DualString& path, DualString& result, char separator) {
    std::vector<DualString> components;
    Split(path, components);
    std::vector<DualString> kept;
    for (const DualString& component : components) {
        if (component == ".") continue;
        if (component == "..") {
            // A ".." with nothing left to take back fails at once and leaves result as it was.
            if (kept.empty()) return false;
            kept.pop_back();
            continue;
        }
        kept.push_back(component);
    }
    std::string text;
    for (size_t i = 0; i < kept.size(); ++i) {
        // Example: "/usr/bin" splits into "/", "usr" and "bin"; no separator follows the "/", so
        // with the default separator the result is "/usr\bin".
        if (i > 0 && !(i == 1 && kept[0] == "/")) text += separator;
        text += kept[i].str();
    }
    result = std::move(text);
    return true;
}

}  // namespace Utilities::Path
