#pragma once

#include <memory>

#include "Utilities/File.h"

// Reads loadorder.txt line by line, exactly as written: a line ends at LF or
// CR LF and nothing is trimmed. A file that cannot be opened has no lines.
class LoadOrderReader {
public:
    explicit LoadOrderReader(const Utilities::DualString& path);
    ~LoadOrderReader();
    LoadOrderReader(const LoadOrderReader&) = delete;
    LoadOrderReader& operator=(const LoadOrderReader&) = delete;

    bool readLine(Utilities::DualString& line);

private:
    std::unique_ptr<Utilities::File> file_;
    Utilities::FileHandle handle_ = Utilities::kInvalidFileHandle;
};
