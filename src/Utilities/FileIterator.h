#pragma once

#include <cstdint>
#include <memory>
#include <regex>
#include <vector>

#include "Utilities/DualString.h"

namespace Utilities {

// One entry reported by a folder walk.
class FileInfo {
public:
    enum Type : std::int32_t { kTypeFile = 0, kTypeFolder = 1, kTypeReparsePoint = 2 };

    virtual ~FileInfo() = default;

    // The folder joined with the name.
    DualString getPath() const;

    DualString name;
    // The folder being listed, exactly as it was queued.
    DualString folder;
    std::int32_t type = kTypeFile;
};

class NamePattern {
public:
    explicit NamePattern(const DualString& pattern) : pattern_(pattern) {}
    const DualString& getPattern() const { return pattern_; }

private:
    DualString pattern_;
};

// Regular-expression patterns (ECMAScript, case ignored); a path passes when
// one of them matches all of it after its first ":".
class FileFilter {
public:
    FileFilter() = default;
    virtual ~FileFilter() = default;
    FileFilter(const FileFilter&) = delete;
    FileFilter& operator=(const FileFilter&) = delete;

    // Takes ownership; false only for null.
    bool add(NamePattern* pattern);
    bool match(const DualString& path);

private:
    std::vector<std::unique_ptr<NamePattern>> patterns_;
    // Made from all patterns at the first match after an add.
    std::unique_ptr<std::regex> expression_;
    bool compiled_ = false;
};

class FileIteratorImpl {
public:
    virtual ~FileIteratorImpl() = default;
    virtual bool first(FileInfo& entry) = 0;
    virtual bool next(FileInfo& entry) = 0;
    virtual bool close() = 0;
    virtual bool reset() = 0;
};

// What a walk reports and whether it descends.
enum FileIteratorFlags : std::uint32_t {
    IterateRecursive = 1,  // queue the sub-folders and link targets met
    IterateFiles = 2,
    IterateFolders = 4,  // folders and links
};

// Owns an implementation and forwards to it.
class FileIterator {
public:
    explicit FileIterator(FileIteratorImpl* impl) : impl_(impl) {}
    virtual ~FileIterator() = default;
    FileIterator(const FileIterator&) = delete;
    FileIterator& operator=(const FileIterator&) = delete;

    bool first(FileInfo& entry) { return impl_ && impl_->first(entry); }
    bool next(FileInfo& entry) { return impl_ && impl_->next(entry); }
    bool close() { return impl_ && impl_->close(); }

private:
    std::unique_ptr<FileIteratorImpl> impl_;
};

}  // namespace Utilities
