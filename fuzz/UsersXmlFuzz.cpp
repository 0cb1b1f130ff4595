// Feeds arbitrary bytes to the users.xml reader. The text "@NOW@" stands for
// the current time stamp, so that inputs get past the age check to the
// records. Beyond crashes it checks that every loaded record is filed under
// its own address and that a second load keeps the first record of each.
#include <stdlib.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "Utilities/DateTime.h"
#include "Veldrake/Table/UserLookupTable.h"

UserLookupTable gUserLookupTable;

namespace {

std::string gFile;

void RemoveFile() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(gFile).parent_path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every input is written to the file first: in memory, where there is
    // such a folder, that costs microseconds instead of a disk's milliseconds.
    std::error_code error;
    const std::filesystem::path memory = "/dev/shm";
    const std::filesystem::path folder =
        std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory(memory, error)
            ? memory
            : std::filesystem::temp_directory_path();
    std::string pattern = (folder / "usersxmlfuzz.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    gFile = pattern + "/users.xml";
    atexit(RemoveFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    char now[32];
    std::snprintf(now, sizeof now, "%" PRIu64, Utilities::CurrentFileTime());
    for (std::size_t at = text.find("@NOW@"); at != std::string::npos; at = text.find("@NOW@", at))
        text.replace(at, 5, now);
    std::ofstream(gFile, std::ios::binary | std::ios::trunc) << text;

    UserLookupTable table;
    table.loadFromFile(gFile);
    std::deque<UserInfo> users;
    table.getAllUsers(users);
    for (const UserInfo& user : users) {
        UserInfo again;
        if (!table.getUser(user.Ip, again) || !(again.UserName == user.UserName)) __builtin_trap();
    }
    table.loadFromFile(gFile);
    std::deque<UserInfo> twice;
    table.getAllUsers(twice);
    if (twice.size() != users.size()) __builtin_trap();
    return 0;
}
