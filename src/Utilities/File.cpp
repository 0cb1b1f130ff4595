#include "Utilities/File.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "Utilities/DateTime.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"

namespace Utilities {

FileImpl::FileImpl(const DualString& path)
    : name_(Path::GetFileName(path)), folder_(Path::GetDirectory(path)) {}

FileImpl::~FileImpl() {
    close();
}

bool FileImpl::exists() {
    return open(true) != kInvalidFileHandle;
}

DualString FileImpl::getPath() const {
    return JoinPath(folder_, name_);
}

File::File(const DualString& path) : impl_(std::make_unique<FileImpl>(path)) {}

File::~File() = default;

Folder::Folder(const DualString& path) : File(std::make_unique<FolderImpl>(path)) {}

bool FileStream::readLine(DualString& line) {
    if (handle_ == kInvalidFileHandle) return false;
    const std::int64_t start = FileSeek(handle_, 0, SeekOrigin::kCurrent);
    if (start < 0) return false;
    std::string& text = line.str();
    text.clear();
    bool gotData = false;
    char chunk[1024];
    for (;;) {
        const std::int64_t count = FileRead(handle_, chunk, sizeof chunk);
        if (count <= 0) break;
        gotData = true;
        const size_t length = static_cast<size_t>(count);
        for (size_t i = 0; i < length; ++i) {
            if (chunk[i] != '\n') continue;
            text.append(chunk, i);
            // The CR before the LF may be the last byte of the previous chunk.
            size_t terminator = 1;
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
                terminator = 2;
            }
            FileSeek(handle_, start + static_cast<std::int64_t>(text.size() + terminator),
                     SeekOrigin::kBegin);
            return true;
        }
        text.append(chunk, length);
    }
    FileSeek(handle_, start + static_cast<std::int64_t>(text.size()), SeekOrigin::kBegin);
    return gotData;
}

bool FileStream::writeLine(const DualString& text) {
    if (handle_ == kInvalidFileHandle) return false;
    if (FileSeek(handle_, 0, SeekOrigin::kEnd) < 0) return false;
    std::string line;
    line.reserve(text.size() + 2);
    for (char c : text.str()) {
        if (c != '\r' && c != '\n') line += c;
    }
    line += "\r\n";
    return FileWrite(handle_, line.data(), line.size());
}

namespace {

constexpr size_t kStampDigits = 14;
// mkstemp's six letters or digits at the end of a temporary's name.
constexpr size_t kUniqueLength = 6;

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name without `tail` + six letters or digits at its end, when it has them.
bool CutUniqueTail(std::string_view& name, std::string_view tail) {
    if (name.size() < tail.size() + kUniqueLength) return false;
    const std::string_view unique = name.substr(name.size() - kUniqueLength);
    if (!std::all_of(unique.begin(), unique.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }) ||
        name.substr(name.size() - kUniqueLength - tail.size(), tail.size()) != tail)
        return false;
    name.remove_suffix(tail.size() + kUniqueLength);
    return true;
}

struct CopyAside {
    std::string stamp;
    unsigned long counter = 1;
    std::string name;
    std::uint64_t lastWriteTime = 0;
    std::uint64_t size = 0;
};

// Whether a name is a copy aside of the kind (prefix "<file>.<word>-"): its
// stamp and counter when it is.
bool ReadCopyName(std::string_view name, std::string_view prefix, CopyAside& copy) {
    if (!name.starts_with(prefix)) return false;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.size() < kStampDigits || !AllDigits(rest.substr(0, kStampDigits))) return false;
    copy.stamp = std::string(rest.substr(0, kStampDigits));
    copy.counter = 1;
    copy.name = std::string(name);
    if (rest.size() == kStampDigits) return true;
    const std::string_view counter = rest.substr(kStampDigits + 1);
    if (rest[kStampDigits] != '-' || counter.size() > 6 || !AllDigits(counter)) return false;
    copy.counter = std::stoul(std::string(counter));
    return true;
}

// The agent's copies aside of one kind, oldest first, and the temporaries of
// copies a kill cut short. Age is the last-write time (WrittenEarlier): the
// stamp in a name is local time of whatever zone and clock made it, and sorts
// wrong after a change of either. The stamp only breaks ties, which copies of
// earlier versions may carry.
struct CopiesAside {
    DualString folder;
    std::vector<CopyAside> copies;
    std::vector<DualString> temporaries;
    // Of a copy's temporary shape, without the agent's mark.
    std::vector<DualString> unmarked;
};

bool ListCopiesAside(const DualString& path, const char* word, CopiesAside& found) {
    found.folder = Path::GetDirectory(path);
    const std::string prefix = Path::GetFileName(path).str() + "." + word + "-";
    std::vector<FolderEntry> entries;
    if (!ListFolderEntries(found.folder, entries)) return false;
    for (const FolderEntry& entry : entries) {
        const std::string_view name = entry.name.str();
        CopyAside copy;
        if (ReadCopyName(name, prefix, copy)) {
            // Someone else's file of that name is neither counted nor touched.
            if (!entry.agentsFile) continue;
            copy.lastWriteTime = entry.lastWriteTime;
            copy.size = entry.size;
            found.copies.push_back(std::move(copy));
        } else {
            std::string_view file;
            const TemporaryShape shape = ReadTemporaryName(name, file);
            if (shape == TemporaryShape::kNone || !ReadCopyName(file, prefix, copy)) continue;
            (shape == TemporaryShape::kMarked ? found.temporaries : found.unmarked).push_back(entry.name);
        }
    }
    std::sort(found.copies.begin(), found.copies.end(), [](const CopyAside& a, const CopyAside& b) {
        if (a.lastWriteTime != b.lastWriteTime) return WrittenEarlier(a.lastWriteTime, b.lastWriteTime);
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.counter < b.counter;
    });
    return true;
}

// Removes the oldest copies until `keep` are left, counting `spared` (the
// copy just made, which is never removed) among them; the number removed.
int PruneCopiesAside(const CopiesAside& found, size_t keep, const std::string& spared) {
    std::vector<DualString> names;
    size_t left = found.copies.size();
    for (const CopyAside& copy : found.copies) {
        if (left <= keep) break;
        if (copy.name == spared) continue;
        names.emplace_back(copy.name);
        --left;
    }
    SweepReport report;
    RemoveAgentsFiles(found.folder, names, report);
    return report.removed;
}

// Bounds the names tried for a file of one name and second.
constexpr int kMaxNewNameAttempts = 1000;

// One copy aside at a time in this process: two callers pruning at once
// could each take the other's new copy for an old one.
std::mutex gCopiesAsideLock;

}  // namespace

bool WrittenEarlier(std::uint64_t a, std::uint64_t b) {
    return a < b;
}

bool KeepCopyAside(const DualString& path, const char* word, const std::string& data, unsigned mode,
                   DualString& kept) {
    std::lock_guard<std::mutex> guard(gCopiesAsideLock);
    // The same bytes kept twice tell nobody anything: a crash loop or an
    // editor saving unchanged text would fill the folder.
    // The copy named is made the newest: were it the oldest, the next copy
    // would take the only one of these bytes, which a record has just named.
    // One that cannot be made so is no keeper, and a new copy is made.
    // Newest past every other copy's time, not merely now: copies a clock
    // set ahead wrote would outrank it once the clock is put right and
    // passes their times.
    CopiesAside found;
    std::uint64_t newest = 0;
    if (ListCopiesAside(path, word, found)) {
        if (!found.copies.empty()) newest = found.copies.back().lastWriteTime;
        for (auto copy = found.copies.rbegin(); copy != found.copies.rend(); ++copy) {
            if (copy->size != data.size()) continue;
            const DualString name = JoinPath(found.folder, copy->name);
            if (RenewIfHolds(name, data, newest)) {
                kept = name;
                return true;
            }
        }
    }
    const DateTime now = DateTime::LocalNow();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u", unsigned(now.year), unsigned(now.month),
                  unsigned(now.day), unsigned(now.hour), unsigned(now.minute), unsigned(now.second));
    const std::string base = path.str() + "." + word + "-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        kept = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (CreateNewestFile(kept, data, mode, newest)) {
            CopiesAside after;
            if (ListCopiesAside(path, word, after))
                PruneCopiesAside(after, kCopiesAsideKept, Path::GetFileName(kept).str());
            return true;
        }
        if (System::GetLastError() != ErrorCode::kAlreadyExists) return false;
    }
    return false;
}

bool MakeUnderNewName(const DualString& folder, const std::string& name,
                      const std::function<bool(const DualString&)>& make, DualString& path) {
    const size_t dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    for (int attempt = 0; attempt < kMaxNewNameAttempts; ++attempt) {
        DualString candidate = folder;
        Path::Append(candidate, attempt == 0 ? name : stem + "_" + std::to_string(attempt) + extension);
        if (attempt == 0) path = candidate;
        if (make(candidate)) {
            path = candidate;
            return true;
        }
        if (System::GetLastError() != ErrorCode::kAlreadyExists) return false;
    }
    return false;
}

int SweepCopiesAside(const DualString& path, const char* word, SweepReport& report, size_t keep) {
    std::lock_guard<std::mutex> guard(gCopiesAsideLock);
    CopiesAside found;
    if (!ListCopiesAside(path, word, found)) return 0;
    RemoveAgentsFiles(found.folder, found.temporaries, report);
    for (const DualString& name : found.unmarked) report.left.push_back(JoinPath(found.folder, name));
    return PruneCopiesAside(found, keep, std::string());
}

TemporaryShape ReadTemporaryName(std::string_view name, std::string_view& file) {
    if (name.size() < 2 || name.front() != '.') return TemporaryShape::kNone;
    name.remove_prefix(1);
    TemporaryShape shape = TemporaryShape::kMarked;
    static const std::string marked = std::string(".") + kTemporaryMark;
    if (!CutUniqueTail(name, marked)) {
        if (!CutUniqueTail(name, ".")) return TemporaryShape::kNone;
        shape = TemporaryShape::kUnmarked;
    }
    if (name.empty()) return TemporaryShape::kNone;
    file = name;
    return shape;
}

bool SweepOwnFolder(const DualString& path, SweepReport& report, DualString& why) {
    if (!MakeOwnFolder(path, why)) return false;
    std::vector<FolderEntry> entries;
    if (!ListFolderEntries(path, entries)) {
        why = System::GetLastErrorMessage();
        return false;
    }
    std::vector<DualString> names;
    for (const FolderEntry& entry : entries) names.push_back(entry.name);
    RemoveAgentsFiles(path, names, report);
    return true;
}

}  // namespace Utilities
