#include "Utilities/FileIterator.h"

#include "Utilities/Log.h"
#include "Utilities/Path.h"

namespace Utilities {

DualString FileInfo::getPath() const {
    DualString path;
    if (!folder.empty()) Path::Append(path, folder);
    if (!name.empty()) Path::Append(path, name);
    return path;
}

bool FileFilter::add(NamePattern* pattern) {
    if (pattern == nullptr) return false;
    patterns_.emplace_back(pattern);
    expression_.reset();
    compiled_ = false;
    return true;
}

bool FileFilter::match(const DualString& path) {
    if (!compiled_) {
        compiled_ = true;
        std::string joined;
        for (size_t i = 0; i < patterns_.size(); ++i) {
            if (i > 0) joined += '|';
            joined += patterns_[i]->getPattern().str();
        }
        // A filter without patterns passes nothing (an empty expression would
        // pass an empty path); a pattern that does not compile passes nothing
        // rather than throwing through the walk.
        if (!patterns_.empty()) {
            try {
                expression_ =
                    std::make_unique<std::regex>(joined, std::regex::ECMAScript | std::regex::icase);
            } catch (const std::regex_error& e) {
                ULOG_ERROR("Invalid file name pattern, pattern(%s), e(%s)", joined.c_str(), e.what());
            }
        }
    }
    if (!expression_) return false;
    const std::string& text = path.str();
    const size_t colon = text.find(':');
    const std::string subject = colon == std::string::npos ? text : text.substr(colon + 1);
    return std::regex_match(subject, *expression_);
}

}  // namespace Utilities
