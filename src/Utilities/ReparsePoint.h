#pragma once

#include "Utilities/File.h"

namespace Utilities {

// A link in the file system, opened as itself rather than as what it leads to.
// A symbolic link is this platform's reparse point; there are no junctions or
// volume mount points.
class ReparsePointImpl : public FileImpl {
public:
    using FileImpl::FileImpl;

    FileHandle create() override;
    FileHandle open(bool readOnly) override;
    FileHandle openAlways() override;
    // Removes the link, never what it leads to.
    bool remove() override;

    // The link's text; relative when it does not start with "/", else
    // normalised. False for a link that leads nowhere.
    bool getTarget(DualString& target, bool& relative);
    // There are no volume names here: always false.
    bool volumeToPath(const DualString& volumeName, DualString& path);
};

}  // namespace Utilities
