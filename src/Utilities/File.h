#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Utilities/DualString.h"

namespace Utilities {

// An open file or folder of the platform layer; kInvalidFileHandle when none.
using FileHandle = int;
constexpr FileHandle kInvalidFileHandle = -1;

// One file named by a path; holds at most one open handle. Operations never
// log; failures give an invalid handle or false and leave the last error.
class FileImpl {
public:
    explicit FileImpl(const DualString& path);
    virtual ~FileImpl();
    FileImpl(const FileImpl&) = delete;
    FileImpl& operator=(const FileImpl&) = delete;

    // Opens the item read-only (as a folder for a folder) and keeps it open.
    virtual bool exists();
    // Creates the file, or truncates an existing one, for writing.
    virtual FileHandle create();
    virtual FileHandle open(bool readOnly);
    // Opens for reading and writing, creating the file when missing.
    virtual FileHandle openAlways();
    // Opens for appending (and reading, where allowed), creating the file
    // when missing: every write lands at the end, whoever else writes to it.
    FileHandle openAppend();
    // Holds the file's lock, shared by every process, until unlock or close.
    bool lock();
    void unlock();
    // Whether the open handle is still the file the path names.
    bool isCurrent() const;
    virtual bool remove();
    // Moves the item to another name in the same folder; fails when that name
    // exists. The object keeps its old name.
    virtual bool rename(const DualString& newName);
    virtual void close();

    DualString getPath() const;
    FileHandle getHandle() const { return handle_; }
    const DualString& getName() const { return name_; }
    const DualString& getFolder() const { return folder_; }

protected:
    FileHandle handle_ = kInvalidFileHandle;
    DualString name_;
    DualString folder_;
};

class FolderImpl : public FileImpl {
public:
    using FileImpl::FileImpl;

    // Creates the folder with every missing folder above it (an existing one
    // is fine) and opens it.
    FileHandle create() override;
    // Folders open read-only whatever the argument: the platform has no
    // writable folder handles.
    FileHandle open(bool readOnly) override;
    // Not meaningful for a folder: does nothing.
    FileHandle openAlways() override;
    // Deletes the folder with all its contents; links inside are removed, not
    // followed.
    bool remove() override;
};

// Owns a FileImpl; the owner calls the implementation's operations through it.
class File {
public:
    explicit File(const DualString& path);
    virtual ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    FileImpl* getImpl() const { return impl_.get(); }
    FileImpl* operator->() const { return impl_.get(); }

protected:
    explicit File(std::unique_ptr<FileImpl> impl) : impl_(std::move(impl)) {}

private:
    std::unique_ptr<FileImpl> impl_;
};

class Folder : public File {
public:
    explicit Folder(const DualString& path);
};

// Line reader and writer on a handle borrowed from a FileImpl.
class FileStream {
public:
    explicit FileStream(FileHandle handle) : handle_(handle) {}

    // Reads the next line (LF or CR LF ended; the terminator is consumed and
    // not returned). False at the end of the data.
    bool readLine(DualString& line);
    // Appends the text, without its CR and LF characters, and CR LF at the end
    // of the file, whatever the position.
    bool writeLine(const DualString& text);

private:
    FileHandle handle_;
};

// Low-level operations on an open handle. Failures set the last error.
enum class SeekOrigin { kBegin, kCurrent, kEnd };
// The new position, or -1.
std::int64_t FileSeek(FileHandle handle, std::int64_t distance, SeekOrigin origin);
// The number of bytes read (0 at the end), or -1.
std::int64_t FileRead(FileHandle handle, void* buffer, size_t size);
// Writes every byte, retrying short writes; false when not all were written.
bool FileWrite(FileHandle handle, const void* data, size_t size);
// Reads at an offset without moving the position: the number of bytes
// read (0 at the end), or -1.
std::int64_t FileReadAt(FileHandle handle, std::uint64_t offset, void* buffer, size_t size);
// Cuts the file back (or extends it) to `size` bytes.
bool FileTruncate(FileHandle handle, std::uint64_t size);
bool FileGetSize(FileHandle handle, std::uint64_t& size);
// The last-write time as a FILETIME (100 ns since 1601-01-01 UTC).
bool FileGetLastWriteTime(FileHandle handle, std::uint64_t& fileTime);

// Which file and which version of it: a change by anyone shows in one of
// these, also where a writer replaced the file or kept its size and put its
// last-write time back (touch -r, cp -p, a restore tool). The change time
// is set by the system at every change and no user call can set it; it is
// kept whole (seconds and nanoseconds): a file system that stamps a change
// finely once the last change time was looked at (as the agent does right
// after its own write) may tell two changes apart by a nanosecond. Where
// changes are stamped coarsely, an edit within the tick of the version
// known that also keeps the size and the last-write time shows in no state.
// Any other change of the file's entry (its mode, a link to it) shows too.
struct FileState {
    std::uint64_t lastWriteTime = 0;  // FILETIME
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    std::int64_t changeSeconds = 0;  // since 1970-01-01 UTC
    std::int64_t changeNanoseconds = 0;
    bool operator==(const FileState&) const = default;
};
bool FileGetState(FileHandle handle, FileState& state);
// The state of the file the path names now (through links); false when it
// cannot be opened.
bool GetFileState(const DualString& path, FileState& state);
// The whole file, with its state taken from the same descriptor before the
// first byte is read: a change made while reading shows as a newer state.
bool ReadWholeFile(const DualString& path, std::string& text, FileState& state);

// Every temporary file the agent writes is named "." + the file's name +
// "." + kTemporaryMark + six letters or digits. The mark is a word of the
// agent's own that nobody types, so a sweep can tell its temporaries from a
// user's ".config.xml.backup"; the mode never tells (a cp of a 0600 file is
// 0600 too).
inline constexpr char kTemporaryMark[] = "quillmark-tmp-";
enum class TemporaryShape {
    kNone,
    kMarked,    // the agent's temporary
    // "." + name + "." + six letters or digits, without the mark: what
    // earlier versions wrote, and what a user's backup may well be called.
    kUnmarked,
};
// Whether a name has the shape of a temporary, and of which file's name.
TemporaryShape ReadTemporaryName(std::string_view name, std::string_view& file);

// Writes a whole file safely: the data goes to a temporary file in the same
// folder (the shape above), is
// flushed to disk and then renamed over the target, so readers see the old or
// the new content, never a part. A new target gets `mode`; an existing one
// keeps its owner's permissions and never more than 0600. A symbolic link is
// written through: the temporary lies beside the file the link names and
// replaces that file, so the link stays and everyone sharing the target sees
// the change.
bool WriteWholeFile(const DualString& path, const std::string& data, unsigned mode = 0600);
// The same, with a last word before the rename and the new file's state.
// `beforeRename` runs once the temporary is complete and flushed, right before
// it replaces the file; when it answers false the temporary is removed and
// nothing changes (it sets the last error). `written` is the new file's
// state, from the temporary's own descriptor, never from the path, so a change
// made after the rename is not taken for the writer's own. It is taken after
// the rename, which sets the change time; when more than that changed
// meanwhile, the state from before the rename is kept, so the change shows.
bool ReplaceWholeFile(const DualString& path, const std::string& data, unsigned mode,
                      const std::function<bool()>& beforeRename, FileState& written);
// The same for a file that must not exist yet: fails with kAlreadyExists when
// it does, so of two concurrent creators exactly one succeeds and nobody ever
// sees the file partly written.
bool CreateWholeFile(const DualString& path, const std::string& data, unsigned mode = 0600);
// The same for the newest file of a kind whose newest so far was last
// written at `newest` (0 for none): its last-write time is past that and no
// earlier than now, set before the file takes its name.
bool CreateNewestFile(const DualString& path, const std::string& data, unsigned mode, std::uint64_t newest);
// Moves a file to a name that must not exist yet, in any folder: fails with
// kAlreadyExists when it does, never replacing it. Across file systems the
// file is copied to a new owner-only file (as CreateWholeFile makes one) and
// the original removed; when it cannot be removed, the copy goes again.
bool MoveFileNoReplace(const DualString& from, const DualString& to);
// Makes a file under a name new in `folder` for names made from the clock's
// second, which a file kept a moment before may carry: `make` is tried with
// `name`, then with "_1", "_2"... before its extension while it fails with
// kAlreadyExists, a bounded number of times. `path` names the file made, or
// on failure the first name tried, with `make`'s last error left.
bool MakeUnderNewName(const DualString& folder, const std::string& name,
                      const std::function<bool(const DualString&)>& make, DualString& path);
// What a sweep removed, and what it left although its name has the shape of
// the agent's files, for being someone else's (full paths).
struct SweepReport {
    int removed = 0;
    std::vector<DualString> left;
};
// Copies kept aside of each kind (per file and word); older ones go.
constexpr size_t kCopiesAsideKept = 10;
// Keeps a copy of a file's text aside under "<path>.<word>-<YYYYMMDDhhmmss>"
// (local time; "-2", "-3"... when that name is taken), never over an earlier
// copy; `kept` names it. When a copy of that kind already holds the same
// bytes, no copy is made and `kept` names that one, made the newest.
// Only the newest kCopiesAsideKept of the kind stay, by last-write time
// (WrittenEarlier), never by the stamp in the names, which a clock in
// another zone or set ahead wrote. The copy just made is never removed, and
// a copy made or named gets a last-write time past every other copy's of
// the kind (as MakeNewest gives), so it outlives the next
// kCopiesAsideKept - 1, whatever the clock did before or does later.
bool KeepCopyAside(const DualString& path, const char* word, const std::string& data, unsigned mode,
                   DualString& kept);
// Makes the agent's file at `path` (a regular owner-only file of its user
// with one link, its name no symbolic link) the newest of a kind whose
// newest so far was last written at `newest`: its last-write time becomes
// the later of now and just past `newest`, set through its own descriptor.
// False for any other file, which keeps its times.
bool MakeNewest(const DualString& path, std::uint64_t newest);
// Whether the agent's file at `path` (as above) holds exactly `data`; when
// it does, it is made the newest as MakeNewest makes it.
bool RenewIfHolds(const DualString& path, const std::string& data, std::uint64_t newest);
// Removes what copies aside of that kind leave over time: the copies beyond
// the newest `keep` (the number returned) and, into `report`, the
// temporaries of copies cut short by a kill (marked, as above); names of the
// unmarked shape are left and named in `report.left`.
int SweepCopiesAside(const DualString& path, const char* word, SweepReport& report,
                     size_t keep = kCopiesAsideKept);
// Writes the data to a new file of the same temporary pattern, for one
// caller alone, and leaves it there under the name given in `written`; the
// caller removes it. A kill before that leaves it to RemoveStaleTemporaries.
bool WriteTemporaryFile(const DualString& path, const std::string& data, unsigned mode, DualString& written);
// Removes what saves of the file at `path` left behind when the process was
// killed: marked temporaries of its name that are the agent's files. Names
// of the unmarked shape are left and named in `report.left`.
void RemoveStaleTemporaries(const DualString& path, SweepReport& report);

// An entry of a folder, as seen without following a link.
struct FolderEntry {
    DualString name;
    // A regular file of this process's user, owner-only, with one link: what
    // the agent makes. A second link is a user's name for a user's file.
    bool agentsFile = false;
    std::uint64_t lastWriteTime = 0;  // FILETIME
    std::uint64_t size = 0;
};
bool ListFolderEntries(const DualString& folder, std::vector<FolderEntry>& entries);
// The order of a bound that keeps the newest of the agent's files of a kind
// (copies aside, refused imports): whether the file last written at `a` is
// older than the one written at `b`. It is the agent's own order, not the
// clock's: each file it makes or names gets a time past every other of its
// kind (MakeNewest), so no clock set ahead, or put right afterwards, reverses
// it; "now" has no part in it.
bool WrittenEarlier(std::uint64_t a, std::uint64_t b);
// Removes the named entries of the folder that are the agent's files, and
// only while the folder is a real folder of this process's user (its own
// name no link); every other one is named in `report.left`. No link is
// followed, neither the folder's nor an entry's.
void RemoveAgentsFiles(const DualString& folder, const std::vector<DualString>& names, SweepReport& report);
// A folder of the agent's own at `path`: a real folder (not a link) of this
// process's user, made owner-only with every missing folder above it, and
// made owner-only again when found looser. False when the path is anything
// else, which is left as it is; `why` says what it is.
bool MakeOwnFolder(const DualString& path, DualString& why);
// Empties a folder of the agent's own (MakeOwnFolder) of the agent's files;
// whatever else it holds stays and is named in `report.left`.
bool SweepOwnFolder(const DualString& path, SweepReport& report, DualString& why);

// A folder and a name joined the platform's way; either may be empty.
DualString JoinPath(const DualString& folder, const DualString& name);
// The names inside a folder (no "." or ".."); false when it cannot be read.
bool ListFolder(const DualString& folder, std::vector<DualString>& names);

}  // namespace Utilities
