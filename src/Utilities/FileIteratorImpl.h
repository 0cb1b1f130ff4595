#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>

#include "Utilities/FileIterator.h"

namespace Utilities {

// Breadth-first walk from a root: lists each queued folder with a wildcard
// pattern, judges every entry through the filter and, when recursive, queues
// sub-folders and link targets, each folder text at most once.
class FileIteratorImpl1 : public FileIteratorImpl {
public:
    // The filter is not owned; null accepts every entry.
    FileIteratorImpl1(const DualString& root, const DualString& pattern, std::uint32_t flags,
                      FileFilter* filter);
    ~FileIteratorImpl1() override;

    bool first(FileInfo& entry) override;
    bool next(FileInfo& entry) override;
    bool close() override;
    bool reset() override;

    // The folder a link leads to; relative targets are taken from the link's folder.
    virtual bool resolveReparsePoint(const DualString& path, DualString& target);
    virtual bool accept(const DualString& path);

private:
    struct Search;

    // Open the next listable queued folder and fill its first entry.
    bool openNextFolder(FileInfo& entry);
    bool nextInFolder(FileInfo& entry);
    // True to report the freshly filled entry.
    bool judge(FileInfo& entry);
    void queueFolder(const DualString& folder);

    DualString root_;
    DualString pattern_;
    std::uint32_t flags_;
    FileFilter* filter_;
    DualString currentFolder_;
    std::unique_ptr<Search> search_;
    std::deque<DualString> pending_;
    std::set<DualString> visited_;
};

}  // namespace Utilities
