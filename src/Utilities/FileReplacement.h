#pragma once

#include <cstdint>
#include <string>

#include "Utilities/DualString.h"
#include "Utilities/File.h"

namespace Utilities {

// One version of a file: a rewrite in place changes the time or the size, a
// replacement by rename changes the id, and a file system with coarse times
// still tells two versions of one second apart by one of the other two.
struct FileVersion {
    std::uint64_t lastWriteTime = 0;  // FILETIME
    std::uint64_t size = 0;
    std::uint64_t fileId = 0;  // device and inode
    bool operator==(const FileVersion&) const = default;
};

// The version of an open file, from its descriptor.
bool FileGetVersion(FileHandle handle, FileVersion& version);
// The version the path names now, links followed; false with the last error
// (kFileNotFound for none).
bool PathGetVersion(const DualString& path, FileVersion& version);

// A whole-file rewrite in two steps, so the caller can look at the file once
// more between writing and renaming. A symbolic link is written through: the
// temporary goes beside the link's target and replaces the target, so the
// link stays and every name of the target sees the change.
class FileReplacement {
public:
    explicit FileReplacement(const DualString& path);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Writes the data to a new temporary (flushed to disk) beside the file it
    // will replace; a previous one not committed is removed first. The mode of
    // an existing file is kept, never more than 0600; a new file gets `mode`.
    // False with the last error, also for a link that leads nowhere.
    bool prepare(const std::string& data, unsigned mode = 0600);
    // What the prepared temporary is, from its own descriptor: the file's
    // version once the rename has put it in place.
    const FileVersion& version() const { return version_; }
    // Renames the temporary over the file.
    bool commit();
    // The file a commit replaces (a link's target).
    const DualString& target() const { return target_; }

private:
    void discard();

    DualString path_;
    DualString target_;
    std::string temporary_;
    FileVersion version_;
};

}  // namespace Utilities
