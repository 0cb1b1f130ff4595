#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/File.h"
#include "Veldrake/Table/UserInfo.h"
#include "Veldrake/Table/UserLookupTable.h"

// ---------------------------------------------------------------------------
// static.csv: "IP,user" lines beside the host's executable, edited by hand
// and rewritten by the management methods. Everything about the file lives
// here: its format, its lock, what was last read, the read and the write.

// static.csv beside the host's executable.
Utilities::DualString DefaultStaticCsvPath();
// Where DefaultStaticCsvPath leads instead (tests keep their static.csv in
// their own folder); empty restores the default.
void SetDefaultStaticCsvPath(const Utilities::DualString& path);
// The agent's own record beside static.csv ("static.csv.known"): the pairs
// of the version last read or written, kept across restarts whatever
// SaveUsers says, so the first version known after a start can tell the
// peers which static users went while the agent was stopped. Nobody edits it.
Utilities::DualString KnownStaticUsersPath(const Utilities::DualString& staticCsvPath);

// What this process last read from static.csv or wrote to it. Every check
// and every rewrite holds gStaticCsvLock while it uses it, so a rewrite
// always follows a read of the file's latest version.
struct StaticCsvPollState {
    bool known = false;             // a version was read or written
    Utilities::FileState version;  // of the file as last read or written
    // Its bytes then: a change of the file's entry alone (a chmod, a touch,
    // times put back on the same bytes) is no edit and applies nothing.
    std::string bytes;
    std::map<std::string, std::string> pairs;  // IP -> user name, byte-wise IP order
    // Lines that are not an address and a name, kept as they stand, in order.
    std::vector<std::string> keptLines;
    // A version refused as unreadable text is named once, not at every check.
    bool refusedKnown = false;
    Utilities::FileState refused;
    // What the record beside the file holds as far as this process knows:
    // read when the first version becomes known, written when pairs change.
    bool rememberedKnown = false;
    std::map<std::string, std::string> remembered;
};
extern StaticCsvPollState gStaticCsvPollState;
extern std::mutex gStaticCsvLock;

enum class StaticCsvCheck { kTakenIn, kMissing, kFailed };

// One check of the poller: a version not read yet becomes the table's static
// users, and IPs the last version held and this one does not leave the
// table; the first version read after the start also removes the agent's
// own static users it does not hold, and tells the peers the removal of each
// one the record beside the file holds and this version does not (while the
// table holds nothing at its IP). Takes the lock. kFailed when the file
// could not be read (then the cause is set, and a UTF-16 file has its error
// record).
StaticCsvCheck CheckStaticCsv(const Utilities::DualString& path, Utilities::DualString& cause);
// The check of the default file, unless a version was read or written since
// the start: what the agent tells its peers of its own static users follows
// the file, not what users.xml brought back.
void ReadStaticCsvOnce();
// For a users.xml save: the pairs of the version last read or written, so a
// static change the file does not hold is not brought back by the next
// start; empty (keep all) while no version is known.
StaticUserFilter StaticUsersTheFileHolds();

// Whether a rewrite reached the disk, and why not.
struct [[nodiscard]] StaticCsvSaved {
    bool saved = false;
    Utilities::DualString cause;  // empty when saved
    explicit operator bool() const { return saved; }
};

// A rewrite of static.csv by a management method, made before the method
// changes the table. It holds the lock to the end and first takes in a
// version of the file nobody has read yet, as the poller's check does: so a
// rewrite never runs before the file's first read and never drops a line
// added by hand since the last check. write() then writes after the kept
// lines the agent's own static users of the table and the file's pairs at
// IPs where the table holds none of them, unless this rewrite drops that IP
// (a peer's record or removal never takes a line out), looks at the file
// once more just before the rename (an edit found then is taken in and the
// text built again, a few times at most), and records the version it put in
// place from the temporary's own descriptor, so the poller neither takes the
// agent's own write for an edit nor an edit made just after it for the
// agent's write.
class StaticCsvRewrite {
public:
    explicit StaticCsvRewrite(const Utilities::DualString& path = Utilities::DualString());
    StaticCsvRewrite(const StaticCsvRewrite&) = delete;
    StaticCsvRewrite& operator=(const StaticCsvRewrite&) = delete;

    // Not saved, with the cause and an error record, when the file could not
    // be read first (then it is left as it is) or not be written.
    [[nodiscard]] StaticCsvSaved write();

    // What a method may call saved is what the file holds, not the table: a
    // change whose write failed is in the table only, and is written again
    // when it is made again.
    //
    // Whether the file holds the IP with that user name, as read by this
    // rewrite or unchanged since the version known. A missing file holds
    // nothing, and neither does one that cannot be read now: the version
    // known may not be what is on disk, and the agent could neither read nor
    // rewrite it, so such a pair is written (and answered not saved).
    bool holds(const std::string& ip, const std::string& userName) const;
    // Whether the version known held the IP: the file as read by this
    // rewrite, or the last version read or written when it is missing or
    // cannot be read now. A removal or move of it is then written out, and a
    // file that cannot be read answers that write not saved, with the cause.
    bool held(const std::string& ip) const;
    // This agent's own change takes the IP out of the file, whatever line the
    // version read holds for it.
    void drops(const std::string& ip);

    // Test seams: run just before the last look at the file and just after
    // the rename. Empty to clear.
    static void setBeforeRenameHook(std::function<void()> hook);
    static void setAfterRenameHook(std::function<void()> hook);

private:
    std::lock_guard<std::mutex> lock_;
    Utilities::DualString path_;
    StaticCsvCheck first_;
    Utilities::DualString cause_;
    std::set<std::string> dropped_;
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
