#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "Utilities/DualString.h"
#include "Utilities/File.h"

// Puts whole-file saves in order while the disk work happens outside the
// lock that guards the data: the lock is held only to serialise and take a
// ticket, and a write whose ticket is older than the one last written to that
// path is dropped, so the newest content wins whatever order the writers
// reach the disk in. The lock stays free for the hot paths meanwhile.
class SaveSequence {
public:
    // Taken under the data's lock, together with the text it stands for.
    std::uint64_t ticket() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ++issued_;
    }

    // Writes the text (temporary file, flush, rename); true also when newer
    // content is already in place.
    [[nodiscard]] bool write(std::uint64_t ticket, const Utilities::DualString& path, const std::string& text,
                             unsigned mode) {
        Utilities::FileState state;
        return write(ticket, path, text, mode, [] { return true; }, state, nullptr);
    }

    // The same with the file's last check before the rename (see
    // ReplaceWholeFile) and the new file's state; `placed` tells whether this
    // text reached the file (false when newer content was already there).
    [[nodiscard]] bool write(std::uint64_t ticket, const Utilities::DualString& path, const std::string& text,
                             unsigned mode, const std::function<bool()>& beforeRename,
                             Utilities::FileState& state, bool* placed) {
        std::lock_guard<std::mutex> lock(writing_);
        if (placed != nullptr) *placed = false;
        std::uint64_t& written = written_[path.str()];
        if (ticket < written) return true;
        if (!Utilities::ReplaceWholeFile(path, text, mode, beforeRename, state)) return false;
        written = ticket;
        if (placed != nullptr) *placed = true;
        return true;
    }

private:
    std::mutex mutex_;
    std::uint64_t issued_ = 0;
    std::mutex writing_;  // one writer at a time, outside the data's lock
    std::map<std::string, std::uint64_t> written_;
};
