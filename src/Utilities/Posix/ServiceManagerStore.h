#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/Posix/ServiceManager.h"

// The service database shared by the manager calls and the dispatcher of a
// running service. Everything here sets the last error when it fails.
namespace Utilities::ServiceManager::Store {

struct Config {
    std::string name;
    std::string displayName;
    std::string description;
    std::string binaryPath;
    std::uint32_t serviceType = 0;
    std::uint32_t startType = 0;
    std::uint32_t errorControl = 0;
    bool deletePending = false;
    // The installer's environment, NAME=VALUE each.
    std::vector<std::string> environment;
};

struct Status {
    ServiceStatus status{};
    // The service process, its start time (clock ticks after boot, 0 when
    // unknown) and the token it was launched with.
    int pid = 0;
    std::uint64_t startTime = 0;
    std::string token;
    // Set once the process listens for controls.
    bool checkedIn = false;
};

// 123 for an empty name, one over kMaxServiceNameLength, or one holding a
// path separator, "..", or a control character.
bool ValidateName(const std::string& name);
// File key of a name: names compare without regard to ASCII case.
std::string Key(const std::string& name);

// Creates the database folder when missing.
bool EnsureFolder();

// The database lock: an exclusive lock of one file in the folder, held by
// this object. Check ok() before touching the database.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool ok() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

// Config of a service; false with 1060 when it is not installed.
bool LoadConfig(const std::string& key, Config& config);
bool SaveConfig(const Config& config);
// Status of a service; a service without a status file is stopped.
bool LoadStatus(const std::string& key, Status& status);
bool SaveStatus(const std::string& key, const Status& status);

// Under the lock: loads config and status, marks a service whose process is
// gone stopped, and completes the deletion of a stopped service marked for
// it. False with 1060 when the service is (now) not installed.
bool Refresh(const std::string& key, Config& config, Status& status);
// Records a stopped status (after the process ended or reported it) and
// completes a pending deletion.
bool MarkStopped(const std::string& key, const Config& config, Status& status, std::uint32_t exitCode);

// Whether the process lives (not a zombie) and, when startTime is not 0,
// is still the process that began at that time.
bool ProcessAlive(int pid, std::uint64_t startTime);
std::uint64_t ProcessStartTime(int pid);
// A live process's start time and the processor time of all its threads.
bool ProcessTimesOf(int pid, std::uint64_t& startTime, std::uint64_t& processorTime);

// The control socket of a service process, as a name in the database folder.
std::string SocketName(int pid);
// Opens the database folder as a path descriptor and fills a socket address
// that reaches the name through it, so long folder paths still fit.
int OpenFolder();
bool MakeSocketAddress(int folder, const std::string& name, void* address, unsigned* length);

}  // namespace Utilities::ServiceManager::Store
