#include "Utilities/Posix/HostFixtures.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "Utilities/DateTime.h"
#include "Utilities/Log.h"

namespace Utilities {
namespace HostFixtures {

namespace {

constexpr const char* kDomainsFile = "_domains.json";
constexpr const char* kFaultsFile = "_faults.json";
constexpr const char* kJournalFile = "_journal.jsonl";

enum class Lookup { kFound, kMissing, kBroken };

// What identifies one version of a file: a rename gives a new inode, an
// in-place edit a new size or time. File times are coarse and inodes are
// reused, so a file changed within the last seconds is compared by content.
struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const Version& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

constexpr time_t kRacySeconds = 2;

struct CachedFile {
    Version version;
    std::string text;
    bool valid = false;
    JsonValue document;
};

std::mutex gCacheMutex;
std::map<std::string, CachedFile> gCache;

// Host files are named after the address, so the address must be a plain
// file name: no separators, no "..", and not one of the shared "_" files.
bool IsPlainName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.' || name[0] == '_') return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '-' || c == ':' || c == '_' || c == '%';
        if (!allowed) return false;
    }
    return true;
}

std::string PathOf(const std::string& name) {
    return GetFolder().str() + "/" + name;
}

bool IsRecent(const timespec& modified) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - modified.tv_sec < kRacySeconds;
}

// The names the folder held when it was last listed. A file created, removed
// or renamed into place changes the folder's time, so while that time stands
// a name missing from the list is missing without a look-up of its own
// (appends to a present file do not change the folder: present files are
// still looked at on every read).
struct Listing {
    std::string folder;
    Version version;
    std::unordered_set<std::string> names;
};

std::mutex gListingMutex;
std::shared_ptr<const Listing> gListing;

// What one look at the folder tells: whether it is there, and its listing
// when the folder has stood still long enough for its time to be trusted.
struct FolderLook {
    bool present = false;
    std::shared_ptr<const Listing> listing;  // null: look each file up
};

FolderLook LookAtFolder() {
    FolderLook look;
    const std::string folder = GetFolder().str();
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return look;
    look.present = true;
    // A change within the clock's grain may leave the time as it was.
    if (IsRecent(info.st_mtim)) return look;
    const Version version{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
    {
        std::lock_guard<std::mutex> guard(gListingMutex);
        if (gListing != nullptr && gListing->folder == folder && gListing->version == version) {
            look.listing = gListing;
            return look;
        }
    }
    auto listing = std::make_shared<Listing>();
    listing->folder = folder;
    listing->version = version;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return look;
    while (const dirent* entry = ::readdir(dir)) listing->names.insert(entry->d_name);
    ::closedir(dir);
    std::lock_guard<std::mutex> guard(gListingMutex);
    gListing = listing;
    look.listing = std::move(listing);
    return look;
}

// False when the file is surely not there; true when it may be. One look at
// the folder serves a whole call: the files one call reads (the host, the
// name table, the faults, the journal) are answered against it.
bool MayExist(const FolderLook& look, const std::string& name) {
    if (!look.present) return false;
    return look.listing == nullptr || look.listing->names.count(name) != 0;
}

// Reads a file through the cache; the document is copied out under the lock.
Lookup ReadFile(const FolderLook& look, const std::string& name, JsonValue& out) {
    if (!MayExist(look, name)) return Lookup::kMissing;
    const std::string path = PathOf(name);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Lookup::kMissing;
    const Version version{info.st_dev, info.st_ino, info.st_size, info.st_mtim};

    std::lock_guard<std::mutex> guard(gCacheMutex);
    auto found = gCache.find(path);
    if (found == gCache.end() || !(found->second.version == version) || IsRecent(version.modified)) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return Lookup::kMissing;  // gone between stat and open
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (found != gCache.end() && found->second.text == text) {
            found->second.version = version;
        } else {
            CachedFile file;
            file.version = version;
            try {
                file.valid = file.document.fromString(text) && file.document.kind() == JsonValue::kObject;
            } catch (const JsonTypeMismatch&) {
                file.valid = false;
            }
            if (!file.valid) {
                file.document.clear();
                ULOG_ERROR("Malformed fixture file, path(%s)", path.c_str());
            }
            file.text = std::move(text);
            found = gCache.insert_or_assign(path, std::move(file)).first;
        }
    }
    if (!found->second.valid) return Lookup::kBroken;
    out = found->second.document;
    return Lookup::kFound;
}

JsonValue ReadSharedFile(const FolderLook& look, const char* name) {
    JsonValue document;
    if (ReadFile(look, name, document) != Lookup::kFound) return JsonValue();
    return document;
}

bool LookUpNameIn(const FolderLook& look, const DualString& name, std::set<DualString>& ips);

bool IsMarkedUnreachable(const FolderLook& look, const std::string& address) {
    JsonValue faults = ReadSharedFile(look, kFaultsFile);
    try {
        JsonValue& list = faults["unreachable"];
        for (size_t i = 0; i < list.size(); ++i) {
            const DualString entry = TextOf(list[i]);
            if (entry == "*" || entry.str() == address) return true;
        }
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, path(%s)", PathOf(kFaultsFile).c_str());
    }
    return false;
}

Lookup FindHost(const FolderLook& look, const DualString& address, JsonValue& host) {
    if (!IsEnabled()) return Lookup::kMissing;
    Lookup result = Lookup::kMissing;
    if (IsPlainName(address.str())) result = ReadFile(look, address.str() + ".json", host);
    if (result == Lookup::kMissing) {
        std::set<DualString> ips;
        if (LookUpNameIn(look, address, ips)) {
            for (const DualString& ip : ips) {
                if (!IsPlainName(ip.str())) continue;
                result = ReadFile(look, ip.str() + ".json", host);
                if (result != Lookup::kMissing) break;
            }
        }
    }
    if (result == Lookup::kFound && IsMarkedUnreachable(look, address.str())) return Lookup::kBroken;
    return result;
}

bool IsLoopbackAddress(const std::string& text) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::equal(bytes, bytes + 16, kLoopback);
    }
    return false;
}

void JournalIn(const FolderLook& look, const JsonValue& record);

void JournalProbe(const FolderLook& look, const DualString& host, std::uint16_t port, const char* result) {
    JsonValue record;
    record["call"] = "TcpConnect";
    record["host"] = host.str();
    record["port"] = static_cast<int>(port);
    record["result"] = result;
    JournalIn(look, record);
}

}  // namespace

bool IsEnabled() {
    const char* folder = std::getenv("QUILLMARK_FIXTURES");
    return folder != nullptr && *folder != '\0';
}

DualString GetFolder() {
    const char* folder = std::getenv("QUILLMARK_FIXTURES");
    return DualString(folder != nullptr ? folder : "");
}

namespace {

bool LookUpNameIn(const FolderLook& look, const DualString& name, std::set<DualString>& ips) {
    JsonValue domains = ReadSharedFile(look, kDomainsFile);
    if (domains.kind() != JsonValue::kObject) return false;
    bool found = false;
    try {
        JsonValue& hosts = domains["hosts"];
        for (size_t i = 0; i < hosts.size(); ++i) {
            // Host names are not case-sensitive.
            if (TextOf(hosts[i]["name"]).compareNoCase(name) != 0) continue;
            JsonValue& list = hosts[i]["ips"];
            for (size_t j = 0; j < list.size(); ++j) {
                ips.insert(TextOf(list[j]));
                found = true;
            }
        }
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, path(%s)", PathOf(kDomainsFile).c_str());
    }
    return found;
}

void JournalIn(const FolderLook& look, const JsonValue& record) {
    // Only an existing journal is written: a test or demonstration opts in by
    // creating it. O_APPEND keeps lines of parallel callers whole.
    if (!MayExist(look, kJournalFile)) return;
    std::string line;
    record.toString(line);
    line += '\n';
    const int fd = ::open(PathOf(kJournalFile).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t count = ::write(fd, line.data() + written, line.size() - written);
        if (count <= 0) break;
        written += static_cast<size_t>(count);
    }
    ::close(fd);
}

}  // namespace

bool GetHost(const DualString& address, JsonValue& host) {
    if (!IsEnabled()) return false;
    JsonValue found;
    if (FindHost(LookAtFolder(), address, found) != Lookup::kFound) return false;
    host = std::move(found);
    return true;
}

JsonValue GetSharedFile(const char* name) {
    if (!IsEnabled()) return JsonValue();
    return ReadSharedFile(LookAtFolder(), name);
}

bool LookUpName(const DualString& name, std::set<DualString>& ips) {
    if (!IsEnabled()) return false;
    return LookUpNameIn(LookAtFolder(), name, ips);
}

ProbeResult ProbeTcpPort(const DualString& host, std::uint16_t port) {
    if (!IsEnabled()) return ProbeResult::kConnect;
    const FolderLook look = LookAtFolder();
    JsonValue document;
    const Lookup lookup = FindHost(look, host, document);
    if (lookup == Lookup::kMissing && IsLoopbackAddress(host.str())) return ProbeResult::kConnect;
    if (lookup != Lookup::kFound) {
        JournalProbe(look, host, port, "unreachable");
        return ProbeResult::kUnreachable;
    }
    bool open = false;
    bool silent = false;
    try {
        auto listed = [&](const char* member) {
            JsonValue& ports = document[member];
            for (size_t i = 0; i < ports.size(); ++i)
                if (NumberOf(ports[i], -1) == port) return true;
            return false;
        };
        silent = listed("silentPorts");
        open = !silent && listed("ports");
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, host(%s)", host.c_str());
        JournalProbe(look, host, port, "unreachable");
        return ProbeResult::kUnreachable;
    }
    if (silent) {
        JournalProbe(look, host, port, "silent");
        return ProbeResult::kSilent;
    }
    JournalProbe(look, host, port, open ? "open" : "closed");
    return open ? ProbeResult::kOpen : ProbeResult::kClosed;
}

void Journal(const JsonValue& record) {
    if (!IsEnabled()) return;
    JournalIn(LookAtFolder(), record);
}

void SplitAccount(const std::string& name, std::string& domain, std::string& user) {
    const size_t separator = name.find_first_of("\\/");
    if (separator == std::string::npos) {
        domain = user = name;
    } else {
        domain = name.substr(0, separator);
        user = name.substr(separator + 1);
    }
}

bool IsAccountAllowed(JsonValue& host, const Account* account) {
    JsonValue& wmi = host["wmi"];
    if (account == nullptr) {
        JsonValue& service = wmi["serviceIdentity"];
        return service.kind() == JsonValue::kNull || service.asBool();
    }
    JsonValue& accounts = wmi["accounts"];
    for (size_t i = 0; i < accounts.size(); ++i) {
        std::string domain;
        std::string user;
        SplitAccount(TextOf(accounts[i]["user"]).str(), domain, user);
        if (DualString(domain).compareNoCase(account->domain.c_str()) == 0 &&
            DualString(user).compareNoCase(account->user.c_str()) == 0 &&
            TextOf(accounts[i]["password"]).str() == account->password)
            return true;
    }
    return false;
}

bool ParseRecordTime(const std::string& text, std::uint64_t& fileTime) {
    DateTime fields;
    long offsetMinutes = 0;
    if (text.size() < 25 || text[14] != '.' || !ParseWmiDateTimeFields(text, fields, offsetMinutes)) return false;
    const std::int64_t shift = static_cast<std::int64_t>(offsetMinutes) * 60 * 10000000;
    fileTime = static_cast<std::uint64_t>(static_cast<std::int64_t>(fields.toFileTime()) - shift);
    return true;
}

DualString TextOf(JsonValue& value) {
    if (value.kind() == JsonValue::kNull) return DualString();
    return DualString(value.asCString());
}

std::int32_t NumberOf(JsonValue& value, std::int32_t fallback) {
    if (value.kind() == JsonValue::kNull) return fallback;
    return value.asInt();
}

}  // namespace HostFixtures
}  // namespace Utilities
