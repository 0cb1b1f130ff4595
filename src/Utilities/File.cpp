#include "Utilities/File.h"

#include <cstdio>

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

bool KeepCopyAside(const DualString& path, const char* word, const std::string& data, unsigned mode,
                   DualString& kept) {
    const DateTime now = DateTime::LocalNow();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u", unsigned(now.year), unsigned(now.month),
                  unsigned(now.day), unsigned(now.hour), unsigned(now.minute), unsigned(now.second));
    const std::string base = path.str() + "." + word + "-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        kept = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (CreateWholeFile(kept, data, mode)) return true;
        if (System::GetLastError() != ErrorCode::kAlreadyExists) return false;
    }
    return false;
}

}  // namespace Utilities
