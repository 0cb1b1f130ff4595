#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"

// ---------------------------------------------------------------------------
// Periodic jobs: each run leaves a fresh copy of itself on the delay list.

// Reads static.csv when it has changed; every 60 seconds. A check applies
// the file's "IP,user" pairs as static users and removes the IPs that the
// previous read held and this one does not. False when the file could not be
// opened; the next check is queued whatever the outcome.
class StaticCsvFilePollingJob : public PluginDelayJob {
public:
    StaticCsvFilePollingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& path);
    bool runImpl() override;
    bool runImplAfter(bool result) override;

    Utilities::DualString path;
};

// What the static-users poller last read, kept for the life of the process.
// The poller and every rewrite of static.csv hold gStaticCsvLock while they
// use it, so a rewrite always follows a read of the file's latest version.
struct StaticCsvPollState {
    std::uint64_t lastWriteTime = 0;  // FILETIME; 0 before the first read
    std::map<std::string, std::string> pairs;  // IP -> user name, byte-wise IP order
};
extern StaticCsvPollState gStaticCsvPollState;
extern std::mutex gStaticCsvLock;

// static.csv beside the host's executable.
Utilities::DualString DefaultStaticCsvPath();

// A rewrite of static.csv by a management method, made before the method
// changes the table. It holds the poller's lock to the end and first takes in
// a version of the file nobody has read yet, as the poller's check does: so a
// rewrite never runs before the file's first read and never drops a line
// added by hand since the last check. write() then writes the table's static
// users and records that version as read, so the poller does not take the
// agent's own write for an edit.
class StaticCsvRewrite {
public:
    explicit StaticCsvRewrite(const Utilities::DualString& path = Utilities::DualString());
    StaticCsvRewrite(const StaticCsvRewrite&) = delete;
    StaticCsvRewrite& operator=(const StaticCsvRewrite&) = delete;

    // False, with a warning, when the file could not be written, or could not
    // be read first (then it is left as it is).
    bool write();

private:
    std::lock_guard<std::mutex> lock_;
    Utilities::DualString path_;
    bool takenIn_ = false;
    Utilities::DualString readError_;
};

// Static users as static.csv and the import file carry them.
//
// Splits an "IP,user" line at its first comma and trims blanks and tabs from
// both halves; false when there is no comma or a half is empty.
bool SplitStaticUserLine(const std::string& line, std::string& ip, std::string& userName);
// A static user record as of now; the session number comes from the counter
// when newSession is set, else it is 0.
UserInfo MakeStaticUser(const Utilities::DualString& ip, const Utilities::DualString& userName, bool newSession);
// Stores the static user with the watchers told, unless the IP already holds
// that user name as a static user; true when stored.
bool PutStaticUser(const Utilities::DualString& ip, const Utilities::DualString& userName, bool newSession);
