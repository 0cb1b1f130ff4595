#pragma once

#include <vector>

#include "Utilities/DualString.h"

// Paths are UTF-8 texts taken apart and put together as text only; both the
// backslash and the slash separate components, the backslash preferred.
namespace Utilities::Path {

// The last component; a path that ends with its separator gives that separator.
DualString GetFileName(const DualString& path);
// The last component without its last extension.
DualString GetFileNameWithoutExtension(const DualString& path);
// Everything before the last component; a separator at the start gives itself.
DualString GetDirectory(const DualString& path);
// Appends a component, inserting a separator only where neither side has one.
bool Append(DualString& path, const DualString& component);
// Appends the non-empty pieces between backslashes and slashes, in order; a
// path that starts with "/" gives "/" as its first component.
void Split(const DualString& path, std::vector<DualString>& components);
// Drops "." components and lets ".." take back the component before it, then
// joins the rest with the separator (none after a first component "/"). False,
// result untouched, when ".." climbs above the first component.
bool Normalize(const DualString& path, DualString& result, char separator = '\\');

}  // namespace Utilities::Path

namespace Utilities::System {

// Full path of the process's executable: the host's, also when called from a
// plug-in library. False (path unchanged) when it cannot be obtained.
bool GetModulePath(DualString& path);

// Starts the program with the arguments in a session of its own and does not
// wait for it; false with the last error set when it cannot be started.
bool StartDetachedProcess(const DualString& path, const std::vector<DualString>& arguments);

}  // namespace Utilities::System
