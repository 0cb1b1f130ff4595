/*
 * Walks folders breadth-first from a root, yielding entries whose names match a case-insensitive
 * wildcard. Folders wait in a queue guarded by a set of visited paths, so each path text is listed
 * at most once. One Search holds the open stream of the current folder. first() and next() take
 * entries from it, moving to the next queued folder when it runs out. judge() applies the filter,
 * queues subfolders and link targets when recursion is asked for, and decides whether the entry's
 * kind is returned.
 */
#include "Utilities/FileIteratorImpl.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>

#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/ReparsePoint.h"
#include "Utilities/System.h"

namespace Utilities {

namespace {

// A folder whose listing keeps failing is given up after this many attempts
// in a row.
constexpr int kReadAttempts = 3;

}  // namespace

// One folder being listed: the open stream and the wildcard its names must match.
struct FileIteratorImpl1::Search {
    // Owned by this Search and closed by its destructor, so dropping the unique_ptr ends the
    // listing.
    DIR* dir = nullptr;

    ~Search() {
        if (dir != nullptr) closedir(dir);
    }

    // Fills the entry from the next listed name that the pattern matches and
    // whose kind is reported (files, folders, links); false at the end or
    // after repeated read errors.
    bool read(const DualString& pattern, const DualString& folder, FileInfo& entry) {
        int failures = 0;
        for (;;) {
            // readdir returns null both at the end and on error; clearing errno first is the only
            // way to tell the two apart.
            errno = 0;
            const dirent* item = readdir(dir);
            if (item == nullptr) {
                // Only consecutive errors count: with three in a row the folder is given up, and
                // any successful read resets the count.
                if (errno == 0 || ++failures >= kReadAttempts) return false;
                continue;
            }
            failures = 0;
            // The pattern is matched against folders too, so a subfolder whose name does not match
            // is never queued for a recursive walk.
            if (fnmatch(pattern.c_str(), item->d_name, FNM_CASEFOLD) != 0) continue;
            unsigned char kind = item->d_type;
            // Some file systems do not report the kind; the entry is then examined without
            // following links, and one that vanished meanwhile is skipped.
            if (kind == DT_UNKNOWN) {
                struct stat st {};
                if (fstatat(dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                kind = S_ISLNK(st.st_mode)   ? DT_LNK
                       : S_ISDIR(st.st_mode) ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                                             : DT_UNKNOWN;
            }
            std::int32_t type;
            if (kind == DT_LNK) {
                type = FileInfo::kTypeReparsePoint;
            } else if (kind == DT_DIR) {
                type = FileInfo::kTypeFolder;
            } else if (kind == DT_REG) {
                type = FileInfo::kTypeFile;
            } else {
                continue;  // devices, pipes and sockets are not listed
            }
            entry.name = item->d_name;
            entry.folder = folder;
            entry.type = type;
            return true;
        }
    }
};

FileIteratorImpl1::FileIteratorImpl1(const DualString& root, const DualString& pattern, std::uint32_t flags,
                                     FileFilter* filter)
    : root_(root), pattern_(pattern), flags_(flags), filter_(filter) {
    // Queues the root, so a new iterator is ready for first().
    reset();
}

FileIteratorImpl1::~FileIteratorImpl1() = default;

bool FileIteratorImpl1::close() {
    // Only the current stream is dropped; queued folders stay, so a later next() resumes with the
    // next one.
    search_.reset();
    return true;
}

bool FileIteratorImpl1::reset() {
    search_.reset();
    pending_.clear();
    visited_.clear();
    queueFolder(root_);
    return true;
}

bool FileIteratorImpl1::first(FileInfo& entry) {
    if (!openNextFolder(entry)) return false;
    // A first entry that judge() rejects is not an end: next() keeps looking.
    if (judge(entry)) return true;
    return next(entry);
}

bool FileIteratorImpl1::next(FileInfo& entry) {
    for (;;) {
        if (!nextInFolder(entry)) {
            search_.reset();
            if (!openNextFolder(entry)) return false;
        }
        if (judge(entry)) return true;
    }
}

bool FileIteratorImpl1::openNextFolder(FileInfo& entry) {
    // An empty pattern yields nothing at all.
    if (pattern_.empty()) return false;
    while (!pending_.empty()) {
        currentFolder_ = std::move(pending_.front());
        pending_.pop_front();
        DIR* dir = opendir(currentFolder_.c_str());
        // Folders that cannot be opened are skipped silently.
        if (dir == nullptr) continue;
        // opendir does not take O_CLOEXEC; the stream's descriptor must not
        // leak into processes started while a walk is open.
        fcntl(dirfd(dir), F_SETFD, FD_CLOEXEC);
        auto search = std::make_unique<Search>();
        search->dir = dir;
        // A folder with no matching entry is skipped, and its stream is closed as the local
        // unique_ptr goes away.
        if (!search->read(pattern_, currentFolder_, entry)) continue;
        search_ = std::move(search);
        return true;
    }
    return false;
}

bool FileIteratorImpl1::nextInFolder(FileInfo& entry) {
    if (pattern_.empty() || !search_) return false;
    return search_->read(pattern_, currentFolder_, entry);
}

bool FileIteratorImpl1::judge(FileInfo& entry) {
    const DualString path = entry.getPath();
    if (!accept(path)) return false;
    switch (entry.type) {
        case FileInfo::kTypeReparsePoint:
            if (flags_ & IterateRecursive) {
                DualString target;
                if (!resolveReparsePoint(path, target)) return false;
                queueFolder(target);
            }
            return (flags_ & IterateFolders) != 0;
        case FileInfo::kTypeFolder:
            // Without this, "dir/." would pass the visited set, which compares path text with
            // "dir", and the walk would queue the same folder again.
            if (entry.name == "." || entry.name == "..") return false;
            if (flags_ & IterateRecursive) queueFolder(path);
            return (flags_ & IterateFolders) != 0;
        default:
            return (flags_ & IterateFiles) != 0;
    }
}

void FileIteratorImpl1::queueFolder(const DualString& folder) {
    // Duplicates are detected by exact path text, so two spellings of one folder are both listed.
    if (!visited_.insert(folder).second) return;
    pending_.push_back(folder);
}

bool FileIteratorImpl1::accept(const DualString& path) {
    return filter_ == nullptr || filter_->match(path);
}

bool FileIteratorImpl1::resolveReparsePoint(const DualString& path, DualString& target) {
    ReparsePointImpl reparsePoint(path);
    if (reparsePoint.open(true) == kInvalidFileHandle) {
        ULOG_ERROR("Failed to open the reparse point, reparsePointPath(%s)", path.c_str());
        return false;
    }
    bool relative = false;
    if (!reparsePoint.getTarget(target, relative)) {
        ULOG_ERROR("Failed to get the reparse point's destination, reparsePointPath(%s)", path.c_str());
        return false;
    }
    // A relative target is taken from the link's own folder: "a/b/l" pointing to "../c" becomes
    // "a/b/../c" before normalizing with '/'.
    if (relative) {
        DualString joined;
        const DualString folder = Path::GetDirectory(path);
        if (!folder.empty()) Path::Append(joined, folder);
        if (!target.empty()) Path::Append(joined, target);
        if (!Path::Normalize(joined, target, '/')) return false;
    }
    // An empty text names no folder that could be listed.
    return !target.empty();
}

}  // namespace Utilities
