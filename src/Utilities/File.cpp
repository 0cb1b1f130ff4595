#include "Utilities/File.h"

#include "Utilities/Path.h"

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

}  // namespace Utilities
