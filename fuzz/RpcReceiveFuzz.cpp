// Drives an RPC server's receive path (reading, taking requests, the end of
// input, a reset) over scripted peers: the input writes requests, raw bytes
// and frames cut short, delivers them in pieces, lets the peers stop and
// resume reading and acknowledge late, ends or resets each connection at a
// place of its choice, moves the clock on (the idle sweep then runs as its
// delayed job does), stops the server as the plug-in's stop does (then, at
// the script's end, the host stops: the sockets its IO jobs watch end and
// every job left is deleted unrun) and picks the order in which the host
// runs the jobs. Everything runs on this
// thread, one job at a time, as one order the host's threads could take;
// the clock is the script's own and the server's wait for an
// acknowledgement counts polls of the script's own, so no input sleeps.
//
// Once nothing is left to run it checks that every whole request the server
// read is answered once or recorded as not run (and nothing behind a frame
// it found it can never read), that a half-closed peer that
// acknowledged a reply since its end of input is not taken for gone, that no
// reply is lost or cut for a peer still there but by the stop, and every one
// made for a gone peer, or that a peer the stop reset had not acknowledged,
// is told once, that no connection is closed under a caller still there
// without a record of why (but one the sweep found idle with nothing under
// way, or the stop), that the sweep closes every such connection, that only calls
// dropped once the stop began are told as not run for it, that connections
// and jobs end after the last reply (the sweep's next run alone waits), and
// that every request and reply byte goes back to its budget. The framework's
// own rules of state are checked after each run of the sweep, each stop and
// each move of the clock, and in full whenever no job is left to run. A
// peer's progress is what it read of its replies (acknowledged), never what
// the server handed its socket; without a floor, a peer that took reply
// bytes within the stall slice never gives way for the reply bound.
//
// The input: a byte of settings (bit 0: two connections; bit 1: the socket's
// watcher takes a reset's error before the read; bit 2: a reset loses what
// was not read yet; bit 3: two turn calls at once, else one; bits 4-5: the
// request budget; bits 6-7: the longest body), a second (bits 0-1: waiting
// turn calls per address; bits 2-3: remote calls at once; bit 4: a peer still
// there at the end resets rather than ends its input; bits 5-6: the most a
// send takes at once; bit 7: no floor, for requests or replies), a third
// (bit 0: peers acknowledge only when the input says, else every byte at
// once; bits 1-2: the server's bound of unsent reply bytes; bits 3-4: a
// connection's; bit 5: a peer with a reply waiting counts as taking nothing
// of it once the clock moved a minute, else at once; bit 6: an idle limit of 2 s,
// else the server's minute; bit 7: the request floor judges requests of any
// size), then one byte an operation (bits 0-3, see play(); bits 4-6 its
// argument; bit 7 the connection), some with bytes of their own. Operation
// 11 is the peer reading again with argument 0 or 1, a move of the clock by
// 0.4, 1, 5, 15 or 60 s with 2 to 6, and the server's stop with 7.
//
// An input of 2 KiB (scripts/fuzz) has room for every request a run takes
// with its pieces, steps and acknowledgements; scripts/fuzz lets libFuzzer
// try that whole length from the start, where its length limit would grow
// from the longest seed too slowly for a short run.
//
// Nothing large is allocated and freed per input: the peers' and the
// script's byte buffers are kept from input to input and a long body's
// padding is blank space, which the server's reader skips.
//
// QM_RPC_RECEIVE_VERBOSE prints what each input did; QM_RPC_RECEIVE_IGNORE
// names the kinds of broken invariant that do not fail an input (see Counts).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FakeRpcSocket.h"
#include "Plugin/Plugin.h"
#include "Plugin/PluginJob.h"
#include "Rpc/RpcConnection.h"
#include "Rpc/RpcEndPoint.h"
#include "Rpc/RpcJobs.h"
#include "Rpc/RpcLog.h"
#include "Rpc/RpcProtocol.h"
#include "Utilities/JsonValue.h"
#include "Utilities/Log.h"

using FakeRpcSocket::Peer;
using Utilities::DualString;
using Utilities::JsonValue;

namespace {

constexpr std::size_t kMaxRequests = 64;
// Far more than any input needs; a run that does not settle by then is a finding.
constexpr std::size_t kMaxSteps = 20000;
constexpr std::size_t kMaxConnections = 2;
constexpr std::uint32_t kShortIdleMs = 2000;
// Each connection has an address of its own, so a record names its connection.
const char* const kPeerIps[kMaxConnections] = {"127.0.0.1", "127.0.0.2"};

// The script's clock, in steady milliseconds: it moves only where the input
// says, so every job between two of its steps sees one time.
constexpr std::int64_t kStartMs = 1000;
std::int64_t gNow = kStartMs;

std::int64_t FixedClock() {
    return gNow;
}

// Around each run of the idle sweep (`done` after it), so the script can
// judge what it closed.
void OnSweep(bool done);

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool empty() const { return position >= size; }
    std::uint8_t byte() { return position < size ? data[position++] : 0; }
    std::string_view bytes(std::size_t count) {
        count = std::min(count, size - position);
        const std::string_view out(reinterpret_cast<const char*>(data + position), count);
        position += count;
        return out;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

// ---- Methods of the three kinds

class FuzzMethod : public RpcMethod {
public:
    FuzzMethod(const char* name, RpcCallKind callKind) : RpcMethod(name) { kind = callKind; }
    bool executeImpl(JsonValue&, JsonValue& output) override {
        output["n"] = 1;
        return true;
    }
};

// ---- The host: queues in order, IO jobs run when their socket has something

enum class Event { kNothing, kReady, kClosed, kError };

class FakeHost final : public PluginHostInterface {
public:
    ~FakeHost() { deleteAll(); }

    bool setLogLevel(const DualString&) override { return false; }
    Utilities::Log* getLog() override { return Utilities::gLog.load(); }
    DualString getVersion() override { return DualString("1.0.0.0"); }
    DualString getOption(const DualString&) override { return DualString(); }
    void* getPluginInterface(const DualString&) override { return nullptr; }
    std::uint32_t nextJobId() override { return ++lastId; }
    void setMaxBlockingThreads(std::uint32_t) override {}
    bool addJob(PluginJob* job) override { return queue(jobs, job); }
    bool addBlockingJob(PluginJob* job) override { return queue(blocking, job); }
    bool addDelayJob(PluginJob* job) override {
        auto* delayJob = dynamic_cast<PluginDelayJob*>(job);
        if (delayJob == nullptr) return false;
        // Its delay counts ticks of a second of the script's clock.
        delayed.push_back(Delayed{job, gNow + std::int64_t{delayJob->delay} * 1000});
        FakeRpcSocket::NoteChange();
        return true;
    }
    bool addIOJob(PluginJob* job) override {
        auto* ioJob = dynamic_cast<PluginIOJob*>(job);
        if (ioJob == nullptr) return false;
        ioJob->socketEntry.owner = ioJob;
        // A job already registered stays so.
        for (const Watched& watched : ioJobs) {
            if (watched.job == ioJob) return true;
        }
        ioJobs.push_back(Watched{ioJob, 0, false});
        FakeRpcSocket::NoteChange();
        return true;
    }
    bool removeIOJob(std::uint32_t jobId) override {
        for (auto it = ioJobs.begin(); it != ioJobs.end(); ++it) {
            if (it->job->id != jobId) continue;
            finished.push_back(it->job);
            ioJobs.erase(it);
            FakeRpcSocket::NoteChange();
            return true;
        }
        return false;
    }

    // As the delay threads once the clock moved: each job whose delay has
    // passed goes to the queue it belongs in, to run when a step picks it.
    void tick() {
        for (auto it = delayed.begin(); it != delayed.end();) {
            if (it->dueAt > gNow) {
                ++it;
                continue;
            }
            PluginJob* job = it->job;
            it = delayed.erase(it);
            queue(dynamic_cast<PluginBlockingJob*>(job) != nullptr ? blocking : jobs, job);
        }
    }

    // Runs one of the jobs that can run, the pick-th; false when none can.
    // With `acknowledgeAll` the peers first acknowledge every byte sent so
    // far. With `takeError` the socket's watcher takes a reset's error before
    // the reading job reads, as a real one usually does.
    bool step(std::size_t pick, bool takeError, bool acknowledgeAll) {
        if (acknowledgeAll) {
            for (auto& [handle, peer] : FakeRpcSocket::Peers()) {
                if (peer.open) FakeRpcSocket::Acknowledge(peer);
            }
        }
        choices.clear();
        for (std::size_t i = 0; i < jobs.size(); ++i) choices.push_back(Choice{0, i, Event::kReady});
        for (std::size_t i = 0; i < blocking.size(); ++i) choices.push_back(Choice{1, i, Event::kReady});
        for (std::size_t i = 0; i < ioJobs.size(); ++i) {
            const Event event = eventOf(ioJobs[i]);
            if (event != Event::kNothing) choices.push_back(Choice{2, i, event});
        }
        if (choices.empty()) return false;
        const Choice choice = choices[pick % choices.size()];
        if (choice.queue < 2) {
            std::deque<PluginJob*>& from = choice.queue == 0 ? jobs : blocking;
            PluginJob* job = from[choice.index];
            from.erase(from.begin() + static_cast<std::ptrdiff_t>(choice.index));
            const bool sweep = dynamic_cast<RpcIdleConnectionJob*>(job) != nullptr;
            if (sweep) OnSweep(false);
            job->run();
            if (sweep) OnSweep(true);
            delete job;
            FakeRpcSocket::NoteChange();
            return true;
        }
        runIOJob(ioJobs[choice.index].job, choice.event, takeError);
        return true;
    }

    bool empty() const { return jobs.empty() && blocking.empty() && delayed.empty() && ioJobs.empty(); }
    // Nothing is left to run and, of the delayed jobs, the idle sweep's
    // next run alone waits, as long as the server lasts.
    bool settled() const {
        return jobs.empty() && blocking.empty() && ioJobs.empty() && delayed.size() == 1 &&
               dynamic_cast<RpcIdleConnectionJob*>(delayed.front().job) != nullptr;
    }
    std::size_t ioJobCount() const { return ioJobs.size(); }

    // As the host's stop: each socket an IO job watches is closed under it.
    // A close with bytes unread resets a peer still there: what it had not
    // acknowledged never reaches it.
    void endWatchedSockets() {
        for (const Watched& watched : ioJobs) {
            Peer* peer = FakeRpcSocket::Find(static_cast<int>(watched.job->socketEntry.socket));
            if (peer == nullptr) continue;
            FakeRpcSocket::Shut(*peer);
            if (peer->hasUnread() && !peer->reset)
                peer->sent.resize(std::min(peer->sent.size(), peer->acknowledged));
        }
    }

    // As the host at its exit: a deleted job may hand in another, so a few rounds.
    void deleteAll() {
        for (int round = 0; round < 8 && !(empty() && finished.empty()); ++round) {
            std::vector<PluginJob*> all(jobs.begin(), jobs.end());
            all.insert(all.end(), blocking.begin(), blocking.end());
            for (const Delayed& waiting : delayed) all.push_back(waiting.job);
            for (const Watched& watched : ioJobs) all.push_back(watched.job);
            all.insert(all.end(), finished.begin(), finished.end());
            jobs.clear();
            blocking.clear();
            delayed.clear();
            ioJobs.clear();
            finished.clear();
            for (PluginJob* job : all) delete job;
        }
    }

private:
    struct Watched {
        PluginIOJob* job;
        // What the sockets had seen when it last ran and stayed: a job that
        // changed nothing is not run again until something changes, where a
        // level-triggered wait would run it without end.
        std::uint64_t ranAt;
        bool ran;
    };
    struct Delayed {
        PluginJob* job;
        std::int64_t dueAt;
    };
    struct Choice {
        int queue;  // 0 non-blocking, 1 blocking, 2 IO
        std::size_t index;
        Event event;
    };

    bool queue(std::deque<PluginJob*>& to, PluginJob* job) {
        if (job == nullptr) return false;
        to.push_back(job);
        FakeRpcSocket::NoteChange();
        return true;
    }

    // What a watcher of the socket would report to this job.
    static Event eventOf(const Watched& watched) {
        const Peer* peer = FakeRpcSocket::Find(static_cast<int>(watched.job->socketEntry.socket));
        if (peer == nullptr) return Event::kError;
        const bool read = watched.job->socketEntry.interest == SocketEventEntry::kInterestRead;
        Event event = Event::kNothing;
        if (peer->shut) {
            event = read ? Event::kClosed : Event::kError;
        } else if (peer->reset) {
            event = Event::kError;
        } else if (read) {
            event = peer->hasUnread() ? Event::kReady : peer->ended ? Event::kClosed : Event::kNothing;
        } else {
            event = peer->window > 0 ? Event::kReady : Event::kNothing;
        }
        if (event == Event::kReady && watched.ran && watched.ranAt == FakeRpcSocket::Changes())
            return Event::kNothing;
        return event;
    }

    // As the IO thread: a job whose socket reported its close or an error is
    // dropped after that run; a job that removed itself goes once it ran.
    void runIOJob(PluginIOJob* job, Event event, bool takeError) {
        if (event == Event::kError && takeError) {
            if (Peer* peer = FakeRpcSocket::Find(static_cast<int>(job->socketEntry.socket)))
                peer->resetErrorPending = false;
        }
        job->run();
        for (auto it = ioJobs.begin(); it != ioJobs.end(); ++it) {
            if (it->job != job) continue;
            if (event == Event::kClosed || event == Event::kError) {
                finished.push_back(job);
                ioJobs.erase(it);
            } else {
                it->ran = true;
                it->ranAt = FakeRpcSocket::Changes();
            }
            break;
        }
        if (finished.empty()) return;
        std::vector<PluginJob*> done;
        done.swap(finished);
        for (PluginJob* gone : done) delete gone;
        FakeRpcSocket::NoteChange();
    }

    std::uint32_t lastId = 0;
    std::deque<PluginJob*> jobs;
    std::deque<PluginJob*> blocking;
    std::vector<Delayed> delayed;
    std::vector<Watched> ioJobs;
    std::vector<PluginJob*> finished;
    // What step() can run, kept so that a step allocates nothing.
    std::vector<Choice> choices;
};

class FuzzPlugin final : public Plugin {
public:
    explicit FuzzPlugin(PluginHostInterface* host) : Plugin(nullptr, "", host) {}
    void* getInterface() override { return nullptr; }
    DualString getName() override { return DualString("RpcReceiveFuzz"); }
    DualString getVersion() override { return DualString("1"); }
    bool start() override { return true; }
    bool stop() override { return true; }
};

// ---- Records

// A peer as it stood when a record was made.
struct PeerState {
    bool endRead = false;
    std::size_t sentAtEndRead = 0;
    std::size_t acknowledged = 0;
    bool reset = false;
    bool shut = false;
    // A record had named why the server closed the connection.
    bool closedForCause = false;
};

struct Record {
    enum Kind {
        kOther,
        kNotRun,
        kMoreNotRun,
        kReachedNobody,
        kMoreReachedNobody,
        kClosedForCause,
        kReplyWritten
    } kind = kOther;
    std::size_t connection = kMaxConnections;  // by the address it names; none
    bool stubKnown = false;
    std::int32_t stub = 0;
    std::size_t count = 0;  // requests or replies a summary counts
    // The cause of a close is a frame that can never be read.
    bool invalidFrame = false;
    // It gave way for the server's bound of unsent reply bytes.
    bool gaveWayForReplies = false;
    // A call not run because the server stops, and whether the stop had begun.
    bool serverStops = false;
    bool afterStop = false;
    bool frame = false;  // from the frames' channel
    PeerState state;
    std::string text;
};

std::size_t ConnectionOf(std::string_view ip) {
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        if (ip == kPeerIps[i]) return i;
    }
    return kMaxConnections;
}

bool ParseInt(std::string_view text, std::int32_t& value) {
    if (text.empty() || text.size() > 11) return false;
    char* end = nullptr;
    const std::string copy(text);
    const long parsed = std::strtol(copy.c_str(), &end, 10);
    if (end != copy.c_str() + copy.size()) return false;
    value = static_cast<std::int32_t>(parsed);
    return true;
}

// The Stub at the end of a reply's body: the writer puts the members in
// order of their names, Stub last. False for a body cut short.
bool StubOfReply(std::string_view body, std::int32_t& stub) {
    const std::size_t at = body.rfind("\"Stub\":");
    return at != std::string_view::npos && body.ends_with('}') &&
           ParseInt(body.substr(at + 7, body.size() - at - 8), stub);
}

// The records that name a call or count several, each naming the peer's
// address: "<Method>(<stub>)<lead><ip><tail><why>" or "<n><lead><ip><tail><why>".
struct CallForm {
    std::string_view lead;
    std::string_view tail;
    Record::Kind kind;
    bool counted;
};
constexpr CallForm kCallForms[] = {
    {" rpc call from ", " not run: ", Record::kNotRun, false},
    {" more rpc requests from ", " not run: ", Record::kMoreNotRun, true},
    {" rpc call from ", " ran, but its reply reached nobody: ", Record::kReachedNobody, false},
    {" more rpc calls from ", " ran, but their replies reached nobody: ", Record::kMoreReachedNobody, true},
};

// What a record says about requests, replies and connections: the forms
// above, "Invalid rpc request from <ip>", "Rpc connection from <ip> closed:
// <why>" and, in the frames' channel, "RPC response: <body>" for each reply
// made. The caller keeps the text.
Record ParseRecord(const std::string& text, bool frameChannel) {
    Record record;
    record.frame = frameChannel;
    const std::string_view view(text);
    if (frameChannel) {
        constexpr std::string_view kReply = "RPC response: ";
        if (!view.starts_with(kReply)) return record;
        record.kind = Record::kReplyWritten;
        record.stubKnown = StubOfReply(view, record.stub);
        return record;
    }
    for (const CallForm& form : kCallForms) {
        const std::size_t lead = view.find(form.lead);
        const std::size_t tail = view.find(form.tail);
        if (lead == std::string_view::npos || tail == std::string_view::npos || lead > tail) continue;
        const std::size_t connection =
            ConnectionOf(view.substr(lead + form.lead.size(), tail - lead - form.lead.size()));
        if (form.counted) {
            std::int32_t count = 0;
            if (!ParseInt(view.substr(0, lead), count) || count <= 0) return record;
            record.count = static_cast<std::size_t>(count);
        } else {
            const std::size_t open = view.substr(0, lead).rfind('(');
            if (lead > 0 && open != std::string_view::npos && view[lead - 1] == ')')
                record.stubKnown = ParseInt(view.substr(open + 1, lead - 1 - open - 1), record.stub);
        }
        record.kind = form.kind;
        record.connection = connection;
        record.serverStops = view.substr(tail + form.tail.size()) == "the server stops";
        return record;
    }
    constexpr std::string_view kInvalid = "Invalid rpc request from ";
    constexpr std::string_view kClosed = "Rpc connection from ";
    if (view.starts_with(kInvalid)) {
        record.kind = Record::kClosedForCause;
        record.connection = ConnectionOf(view.substr(kInvalid.size()));
        record.invalidFrame = true;
    } else if (view.starts_with(kClosed)) {
        const std::size_t end = view.find(" closed: ");
        if (end != std::string_view::npos) {
            record.kind = Record::kClosedForCause;
            record.connection = ConnectionOf(view.substr(kClosed.size(), end - kClosed.size()));
            record.gaveWayForReplies = view.find(" its replies not taken held the most ") != std::string_view::npos;
        }
    }
    return record;
}

// ---- One run

// What the peers wrote and was not delivered yet: kept from input to input,
// so that long requests cost no allocation (and return of memory) each time.
std::string gOutgoing[kMaxConnections];

struct Connection {
    int handle = -1;
    // Written by the peer: delivered up to `delivered`, the rest not yet.
    std::string* outgoing = nullptr;
    std::size_t delivered = 0;
    std::weak_ptr<RpcConnection> object;

    std::string_view pending() const { return std::string_view(*outgoing).substr(delivered); }
    void take(std::size_t length) {
        delivered += length;
        if (delivered == outgoing->size()) clear();
    }
    void clear() {
        outgoing->clear();
        delivered = 0;
    }
};

// Appends a frame whose body is `head`, `pad` blanks and `tail`, written in
// place: a long body is never built apart and copied.
void AppendFrame(std::string& to, std::string_view head, std::size_t pad = 0, std::string_view tail = {},
                 std::string_view type = "application/json", bool lf = false) {
    const char* eol = lf ? "\n" : "\r\n";
    to += "HTTP/1.1 200 OK";
    to += eol;
    to += "Server: RPC";
    to += eol;
    to += "Content-Type: ";
    to += type;
    to += eol;
    to += "Content-Length: ";
    to += std::to_string(head.size() + pad + tail.size());
    to += eol;
    to += eol;
    to += head;
    to.append(pad, ' ');
    to += tail;
}

// A JSON request's body is this, its padding and the tail below. The
// padding is blank space between members: it counts against the bounds of a
// body and of the budgets as any byte does, while the reader skips it and
// the logged request leaves it out, so a long body costs no long string.
constexpr std::string_view kJsonHead = "{\"MethodInput\":{\"k\":\"v\"}";

std::string JsonTail(const char* method, std::int32_t stub) {
    return std::string(",\"MethodName\":\"") + method + "\",\"Stub\":" + std::to_string(stub) + "}";
}

class Run;
Run* gRun = nullptr;
void Pause(std::uint32_t milliseconds);
std::vector<std::int32_t> Replies(std::string_view bytes, std::size_t& rest);

class RecordStorage : public Utilities::LogStorage {
public:
    explicit RecordStorage(bool frames) : frames(frames) {}
    bool write(const Utilities::LogRecord& record) override;

private:
    bool frames;
};

class Run {
public:
    explicit Run(Input& input) : input(input) {
        gNow = kStartMs;
        const std::uint8_t first = input.byte();
        const std::uint8_t second = input.byte();
        const std::uint8_t third = input.byte();
        count = (first & 1) != 0 ? 2 : 1;
        takeError = (first & 2) != 0;
        discardUnread = (first & 4) != 0;
        static constexpr std::size_t kBudgets[] = {RpcServer::kMaxBufferedBytes, 700, 2500, 9000};
        static constexpr std::size_t kBodies[] = {kRpcMaxBody, 120, 600, 5000};
        static constexpr std::uint32_t kWaiting[] = {RpcServer::kMaxTurnsWaitingPerAddress, 1, 2, 5};
        static constexpr std::uint32_t kRemote[] = {RpcServer::kMaxBlockingCalls, 1, 2, 0};
        static constexpr std::size_t kSendPieces[] = {SIZE_MAX, 1, 7, 100};
        // A reply is some 165 bytes: the server's bound holds none, two or
        // seven waiting untaken, a connection's none, one or six.
        static constexpr std::size_t kReplyBudgets[] = {RpcServer::kMaxUnsentReplyBytesInAll, 150, 400, 1200};
        static constexpr std::size_t kUnsentBounds[] = {RpcConnection::kMaxUnsentReplyBytes, 0, 300, 1000};
        finalReset = (second & 0x10) != 0;
        acknowledgeAll = (third & 1) == 0;

        server = std::make_shared<RpcServer>();
        server->uploads = RpcUploads{};
        server->maxBody = kBodies[(first >> 6) & 3];
        server->requestBudget = std::make_shared<RpcRequestBudget>(kBudgets[(first >> 4) & 3]);
        server->maxTurnsRunning = 1 + ((first >> 3) & 1);
        server->maxTurnsWaitingPerAddress = kWaiting[second & 3];
        server->maxBlockingCalls = kRemote[(second >> 2) & 3];
        server->clock = &FixedClock;
        server->pauseForAcknowledgement = &Pause;
        server->pauseAtStop = &Pause;
        server->replyBudget->limit = kReplyBudgets[(third >> 1) & 3];
        // A peer with a reply waiting takes nothing of it at once, or once
        // the clock has moved the server's slice.
        server->replyStallMs = (third & 0x20) != 0 ? RpcServer::kReplyStallMs : 0;
        // Without a floor, only the stall makes a peer give way for replies.
        if ((second & 0x80) != 0) {
            server->minRequestRate = 0;
            server->minReplyRate = 0;
        }
        // A short idle limit, which a few steps of the clock pass, is swept
        // every second; the server's own every 5 s.
        server->idleTimeoutMs = (third & 0x40) != 0 ? kShortIdleMs : RpcServer::kIdleTimeoutMs;
        // The rate floor judges requests of any size, while the budget is contended.
        if ((third & 0x80) != 0) server->minFlooredRequest = 0;
        server->maxUnsentReplyBytes = kUnsentBounds[(third >> 3) & 3];
        server->addMethod(new FuzzMethod("Echo", RpcCallKind::kQuick));
        server->addMethod(new FuzzMethod("Turn", RpcCallKind::kTurn));
        server->addMethod(new FuzzMethod("Remote", RpcCallKind::kRemote));
        budget = server->requestBudget;
        // As the server's start: the idle sweep runs when its delay has passed.
        SubmitJob(&host, &PluginHostInterface::addDelayJob,
                  new RpcIdleConnectionJob(&plugin, host.nextJobId(), server));

        for (std::size_t i = 0; i < count; ++i) {
            const int handle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (handle < 0) std::abort();
            Peer& peer = FakeRpcSocket::Open(handle);
            peer.ip = kPeerIps[i];
            peer.port = 50000 + static_cast<std::uint32_t>(i);
            peer.sendPiece = kSendPieces[(second >> 5) & 3];
            connections[i].handle = handle;
            connections[i].outgoing = &gOutgoing[i];
            connections[i].clear();
            // As the listening job makes an accepted connection.
            auto connection = std::make_shared<RpcConnection>(
                std::make_unique<Utilities::TcpSocket>(handle, Utilities::kFamilyIPv4), peer.ip, peer.port);
            connection->setUploads(server->uploads);
            connection->setBudget(server->requestBudget);
            connection->setClock(server->clock);
            server->admit(*connection);
            std::shared_ptr<RpcConnection> displaced;
            if (!server->placeConnection(connection, displaced) || displaced) std::abort();
            connections[i].object = connection;
            SubmitJob(&host, &PluginHostInterface::addIOJob,
                      new RpcRequestReceivingJob(&plugin, host.nextJobId(), server, connection));
        }
    }

    ~Run() {
        host.deleteAll();
        server.reset();
        host.deleteAll();
        FakeRpcSocket::CloseAll();
    }

    void onRecord(const std::string& text, bool frames) {
        Record record = ParseRecord(text, frames);
        // Of the frames' channel only the replies made are checked.
        if (record.frame && record.kind != Record::kReplyWritten) return;
        record.text = text;
        if (record.gaveWayForReplies && record.connection < count) {
            // Whatever it took since the last look, it took now.
            noteProgress();
            const std::int64_t took = lastTook[record.connection];
            if (server->minReplyRate == 0 && gNow - took < static_cast<std::int64_t>(server->replyStallMs)) {
                cutWhileTaking.push_back("connection " + std::to_string(record.connection) +
                                         " took reply bytes at " + std::to_string(took) + " ms and gave way at " +
                                         std::to_string(gNow) + " ms");
            }
        }
        if (record.connection < count) {
            PeerState& state = record.state;
            const Peer& peer = peerOf(record.connection);
            state.endRead = peer.endRead;
            state.sentAtEndRead = peer.sentAtEndRead;
            state.acknowledged = peer.acknowledged;
            state.reset = peer.reset;
            state.shut = peer.shut;
            state.closedForCause = closedForCause[record.connection];
            if (record.kind == Record::kNotRun || record.kind == Record::kMoreNotRun)
                toldNotRun[record.connection] += std::max<std::size_t>(record.count, 1);
            if (record.kind == Record::kClosedForCause) {
                closedForCause[record.connection] = true;
                if (record.invalidFrame) invalidFound[record.connection] = true;
            }
        }
        record.afterStop = stopped;
        records.push_back(std::move(record));
    }

    // One step of the server's wait for an acknowledgement: the peers whose
    // time has come acknowledge. No job runs meanwhile, as on one thread.
    void onPoll() {
        ++polls;
        for (std::size_t i = 0; i < count; ++i) {
            if (acknowledgeAt[i] == 0 || polls < acknowledgeAt[i]) continue;
            acknowledgeAt[i] = 0;
            FakeRpcSocket::Acknowledge(peerOf(i));
        }
    }

    void play() {
        while (!input.empty()) {
            const std::uint8_t op = input.byte();
            const std::size_t index = count == 2 ? op >> 7 : 0;
            const unsigned arg = (op >> 4) & 7;
            Connection& connection = connections[index];
            Peer& peer = peerOf(index);
            switch (op & 15) {
                case 0:
                    jsonRequest(connection, "Echo");
                    break;
                case 1:
                    jsonRequest(connection, "Turn");
                    break;
                case 2:
                    jsonRequest(connection, "Remote");
                    break;
                case 3:
                    // A method the server does not have, in a header of bare line feeds.
                    jsonRequest(connection, "Missing", 0, true);
                    break;
                case 4: {
                    const std::string body = "MethodName=Echo&Stub=" + std::to_string(nextStub()) + "&k=v";
                    if (mayRequest())
                        AppendFrame(*connection.outgoing, body, 0, {}, "application/x-www-form-urlencoded");
                    break;
                }
                case 5:
                    *connection.outgoing += input.bytes(input.byte());
                    break;
                case 6: {
                    // A request cut short: what follows completes its frame, if anything.
                    const std::string tail = JsonTail("Echo", nextStub());
                    const std::uint8_t cut = input.byte();
                    if (!mayRequest()) break;
                    std::string& out = *connection.outgoing;
                    const std::size_t start = out.size();
                    AppendFrame(out, kJsonHead, 0, tail);
                    out.resize(start + cut % (out.size() - start));
                    break;
                }
                case 7: {
                    // All, the next few bytes, or all but the last few (a body left unfinished).
                    const std::size_t few = arg == 0 ? 0 : input.byte() + 1u;
                    const std::size_t all = connection.pending().size();
                    const std::size_t length = std::min(all, arg == 0   ? all
                                                             : arg == 7 ? all - std::min(few, all)
                                                                        : few);
                    FakeRpcSocket::Deliver(peer, connection.pending().substr(0, length));
                    connection.take(length);
                    break;
                }
                case 8:
                    for (unsigned i = 0; i <= arg && steps < kMaxSteps; ++i, ++steps) {
                        if (!host.step(input.byte(), takeError, acknowledgeAll)) break;
                    }
                    break;
                case 9:
                    drain();
                    break;
                case 10:
                    acknowledgeOrStopReading(index, arg);
                    break;
                case 11:
                    // The peer reads again, the clock moves on, or the server stops.
                    if (arg < 2) {
                        peer.window = SIZE_MAX;
                    } else if (arg < 7) {
                        passTime(arg - 2);
                    } else {
                        stop();
                    }
                    break;
                case 12:
                    end(connection, peer);
                    break;
                case 13:
                    connection.clear();
                    FakeRpcSocket::Reset(peer, discardUnread);
                    break;
                case 14:
                    // Requests the server can never take.
                    if (mayRequest()) {
                        *connection.outgoing +=
                            (arg & 1) != 0 ? "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                           : "POST / HTTP/1.1\r\nContent-Type: application/json\r\n\r\n{}";
                    }
                    break;
                default:
                    // 50 bytes of padding to 6,400: past the smaller budgets and longest bodies.
                    jsonRequest(connection, "Echo", 50u << arg);
                    break;
            }
        }
        // After the plug-in's stop the host stops: nothing more runs.
        if (stopped) {
            hostStops();
            return;
        }
        // Every peer reads from here on (acknowledging as its settings say)
        // and ends or resets, so everything can end.
        for (std::size_t i = 0; i < count; ++i) {
            Peer& peer = peerOf(i);
            peer.window = SIZE_MAX;
            if (peer.ended || peer.reset) continue;
            if (finalReset) {
                FakeRpcSocket::Reset(peer, discardUnread);
            } else {
                end(connections[i], peer);
            }
        }
        drain();
    }

    // The invariants, once nothing is left to run; each broken one a line.
    std::vector<std::string> check();

    // Before the idle sweep runs (`done` false) and after.
    void onSweep(bool done);

private:
    Peer& peerOf(std::size_t index) { return *FakeRpcSocket::Find(connections[index].handle); }

    std::int32_t nextStub() { return ++lastStub; }

    // Whether one more request may be written; it counts as written.
    bool mayRequest() {
        if (requests >= kMaxRequests) return false;
        ++requests;
        return true;
    }

    // The Stub is drawn even when no more requests are written.
    void jsonRequest(Connection& connection, const char* method, std::size_t pad = 0, bool lf = false) {
        const std::string tail = JsonTail(method, nextStub());
        if (mayRequest()) AppendFrame(*connection.outgoing, kJsonHead, pad, tail, "application/json", lf);
    }

    void end(Connection& connection, Peer& peer) {
        FakeRpcSocket::Deliver(peer, connection.pending());
        connection.clear();
        FakeRpcSocket::End(peer);
    }

    void drain() {
        while (steps < kMaxSteps && host.step(steps, takeError, acknowledgeAll)) ++steps;
        checkInvariants();
    }

    // With every job between two runs, the framework's rules of state hold
    // (checked in full: it aborts on one broken); those of what ends only
    // once no job is left to run.
    void checkInvariants(RpcConnection::Moment moment = RpcConnection::Moment::kJobsRan) {
        for (std::size_t i = 0; i < count; ++i) {
            if (const std::shared_ptr<RpcConnection> connection = connections[i].object.lock())
                connection->checkInvariants(moment);
        }
        server->checkInvariants();
    }

    // The clock moves on: 0.4 s and 1 s stay below the short idle limit, 5 s
    // passes it, 15 s the request floor's window, a minute the server's own
    // idle limit, the reply stall and the reply floor's window. The delayed
    // jobs due by then, the idle sweep's among them, queue to run when a
    // step picks them.
    void passTime(unsigned which) {
        static constexpr std::int64_t kSteps[] = {400, 1000, 5000, RpcServer::kRateWindowMs,
                                                  RpcServer::kIdleTimeoutMs};
        static_assert(RpcServer::kReplyStallMs <= RpcServer::kIdleTimeoutMs &&
                          RpcServer::kReplyRateWindowMs <= RpcServer::kIdleTimeoutMs,
                      "one step of the clock runs the reply stall and the reply floor's window");
        noteProgress();
        gNow += kSteps[which];
        host.tick();
        checkInvariants(RpcConnection::Moment::kSendDecided);
    }

    // As the plug-in's stop: the calls waiting their turn, and those kept
    // until their peer takes a reply, are dropped, each with its record,
    // none waits or starts from here on, and every connection ends with
    // what it leaves told; the calls under way run to their end, until the
    // host stops too (the script's end).
    void stop() {
        if (!stopped) {
            constexpr std::size_t kStopPolls = RpcServer::kStopAcknowledgementWaitMs / RpcServer::kReadsShownPollMs;
            for (std::size_t i = 0; i < count; ++i) {
                const Peer& peer = peerOf(i);
                shutBeforeStop[i] = peer.shut;
                std::size_t rest = 0;
                if (!peer.reset && !peer.shut && acknowledgeAt[i] != 0 && acknowledgeAt[i] <= polls + kStopPolls)
                    acknowledgedInTheStop[i] = Replies(peer.sent, rest);
            }
        }
        stopped = true;
        server->stop();
        checkInvariants(RpcConnection::Moment::kSendDecided);
    }

    // As the host once the plug-ins stopped: its IO threads end the sockets
    // their jobs watch, and every job left is deleted unrun.
    void hostStops() {
        host.endWatchedSockets();
        host.deleteAll();
        hostStopped = true;
    }

    // The peers' progress (request bytes read, reply bytes acknowledged):
    // the clock moves only between the script's steps, so whatever a peer
    // did since the last look happened at the time it shows now. The server
    // learns of an acknowledgement when it next asks its socket, at the
    // latest at its next sweep: `atSweep` notes that later bound too.
    void noteProgress(bool atSweep = false) {
        for (std::size_t i = 0; i < count; ++i) {
            const Peer& peer = peerOf(i);
            if (peer.acknowledged != tookBytes[i]) {
                tookBytes[i] = peer.acknowledged;
                lastTook[i] = gNow;
            }
            const std::size_t bytes = peer.received.size() + peer.acknowledged;
            if (bytes != progressBytes[i]) {
                progressBytes[i] = bytes;
                lastProgress[i] = gNow;
            }
            if (atSweep && bytes != progressSeenBytes[i]) {
                progressSeenBytes[i] = bytes;
                progressSeen[i] = gNow;
            }
        }
    }

    // A caller still there, without progress for the idle limit since
    // `since`, with no request under way and every whole one it sent
    // answered or told as not run.
    bool idleWithNothingUnderWay(std::size_t index, const std::int64_t (&since)[kMaxConnections]);

    // With argument 0 the peer's receive window shrinks to a few bytes, or
    // none; otherwise it acknowledges what it was sent: all of it or a few more
    // bytes now, or all once the server has polled for an acknowledgement so
    // many times more (around the end of one wait: acknowledged just in
    // time, or just too late).
    void acknowledgeOrStopReading(std::size_t index, unsigned arg) {
        Peer& peer = peerOf(index);
        constexpr std::size_t kPolls = RpcServer::kReadsShownWaitMs / RpcServer::kReadsShownPollMs;
        static constexpr std::size_t kAfterPolls[] = {1, 2, kPolls - 1, kPolls, kPolls + 1};
        if (arg == 0) {
            peer.window = std::size_t{input.byte()} * 4;
        } else if (arg == 1) {
            FakeRpcSocket::Acknowledge(peer);
        } else if (arg == 2) {
            FakeRpcSocket::Acknowledge(peer, input.byte() + 1u);
        } else {
            acknowledgeAt[index] = polls + kAfterPolls[arg - 3];
        }
    }

    Input& input;
    std::size_t count = 1;
    bool takeError = false;
    bool discardUnread = false;
    bool finalReset = false;
    bool acknowledgeAll = true;
    std::size_t requests = 0;
    std::size_t steps = 0;
    std::int32_t lastStub = 0;

    FakeHost host;
    FuzzPlugin plugin{&host};
    std::shared_ptr<RpcServer> server;
    std::shared_ptr<RpcRequestBudget> budget;
    Connection connections[kMaxConnections];
    bool closedForCause[kMaxConnections] = {};
    bool invalidFound[kMaxConnections] = {};
    // The server's polls for an acknowledgement so far, and the poll at
    // which each peer acknowledges what it was sent (0: none due).
    std::size_t polls = 0;
    std::size_t acknowledgeAt[kMaxConnections] = {};
    // The plug-in's stop ran, and which sockets were shut before it; the
    // host's stop followed.
    bool stopped = false;
    bool shutBeforeStop[kMaxConnections] = {};
    // Per connection, as the stop began: the replies its peer had been sent
    // whole, when it acknowledges them within the stop's wait.
    std::vector<std::int32_t> acknowledgedInTheStop[kMaxConnections];
    bool hostStopped = false;
    // Per connection: calls told as not run so far; when its peer last made
    // progress, and its bytes read and sent then; whether the sweep about to
    // run must close it as idle, and whether one did.
    std::size_t toldNotRun[kMaxConnections] = {};
    std::int64_t lastProgress[kMaxConnections] = {kStartMs, kStartMs};
    std::size_t progressBytes[kMaxConnections] = {};
    // The same as a sweep first saw it: the server has seen the progress by
    // then at the latest.
    std::int64_t progressSeen[kMaxConnections] = {kStartMs, kStartMs};
    std::size_t progressSeenBytes[kMaxConnections] = {};
    // When each peer last took reply bytes, and how many it had taken.
    std::int64_t lastTook[kMaxConnections] = {kStartMs, kStartMs};
    std::size_t tookBytes[kMaxConnections] = {};
    // Whether the sweep about to run may close it as idle, and must.
    bool mayCloseIdle[kMaxConnections] = {};
    bool idleBeforeSweep[kMaxConnections] = {};
    bool closedIdle[kMaxConnections] = {};
    // Idle connections a sweep left open.
    std::vector<std::string> keptIdle;
    // Peers that took reply bytes within the slice, no floor set, yet gave
    // way for the reply bound.
    std::vector<std::string> cutWhileTaking;

    // Per connection, as check() found it: its peer's state at the end, the
    // Stubs of the whole requests it read and of the replies it was sent.
    struct Seen {
        PeerState end;
        std::vector<std::int32_t> requests;
        std::vector<std::int32_t> replies;
    };
    Seen seen[kMaxConnections];
    // Shut by the stop (the plug-in's or the host's), as check() found it.
    bool endedByStop[kMaxConnections] = {};

public:
    std::vector<Record> records;

    // What check() saw on each connection, for an input that is reported.
    std::vector<std::string> outline() const;
};

void Pause(std::uint32_t) {
    if (gRun != nullptr) gRun->onPoll();
}

void OnSweep(bool done) {
    if (gRun != nullptr) gRun->onSweep(done);
}

bool RecordStorage::write(const Utilities::LogRecord& record) {
    if (gRun != nullptr) gRun->onRecord(record.getMessage().str(), frames);
    return true;
}

// The whole requests at the front of what the server read, as it reads
// them: up to the first frame that is not whole or never will be, where
// `bytes` is left.
std::vector<std::int32_t> WholeRequests(std::string_view& bytes, std::size_t maxBody) {
    std::vector<std::int32_t> stubs;
    for (;;) {
        std::size_t taken = 0;
        std::unique_ptr<RpcRequest> request;
        const char* why = nullptr;
        if (RpcProtocol::read(bytes, taken, request, RpcUploads{}, maxBody, &why) != RpcReadResult::kFrame)
            break;
        stubs.push_back(request->Stub);
        bytes.remove_prefix(taken);
    }
    return stubs;
}

// The whole frames at the front of what the server read, by their lengths
// alone, as the server counts what it drops unread; `rest` is what follows them.
std::size_t WholeFrames(std::string_view bytes, std::size_t maxBody, std::size_t* rest = nullptr) {
    std::size_t frames = 0;
    for (;;) {
        const std::size_t length = RpcProtocol::frameLength(bytes, maxBody);
        if (length == 0 || length > bytes.size()) break;
        ++frames;
        bytes.remove_prefix(length);
    }
    if (rest != nullptr) *rest = bytes.size();
    return frames;
}

// The replies in what a peer was sent; `rest` is what follows the last whole one.
// The server wrote them: their frames need no checking, only their Stubs.
std::vector<std::int32_t> Replies(std::string_view bytes, std::size_t& rest) {
    std::vector<std::int32_t> stubs;
    for (;;) {
        const std::size_t length = RpcProtocol::frameLength(bytes);
        std::int32_t stub = 0;
        if (length == 0 || length > bytes.size() || !StubOfReply(bytes.substr(0, length), stub)) break;
        stubs.push_back(stub);
        bytes.remove_prefix(length);
    }
    rest = bytes.size();
    return stubs;
}

bool Run::idleWithNothingUnderWay(std::size_t index, const std::int64_t (&since)[kMaxConnections]) {
    const Peer& peer = peerOf(index);
    if (peer.shut || peer.reset || peer.endRead || connections[index].object.expired()) return false;
    if (gNow - since[index] < server->idleTimeoutMs) return false;
    std::size_t unfinished = 0;
    const std::size_t frames = WholeFrames(peer.received, server->maxBody, &unfinished);
    std::size_t replyCut = 0;
    const std::size_t replies = Replies(peer.sent, replyCut).size();
    return unfinished == 0 && replyCut == 0 && frames == replies + toldNotRun[index];
}

// A connection the sweep finds idle with nothing under way it closes
// without a record; any other it closes names why (or it closes none).
void Run::onSweep(bool done) {
    if (!done) {
        noteProgress(true);
        for (std::size_t i = 0; i < count; ++i) {
            mayCloseIdle[i] = idleWithNothingUnderWay(i, lastProgress);
            idleBeforeSweep[i] = idleWithNothingUnderWay(i, progressSeen);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (mayCloseIdle[i] && peerOf(i).shut) closedIdle[i] = true;
        if (!idleBeforeSweep[i]) continue;
        if (!peerOf(i).shut) {
            keptIdle.push_back("connection " + std::to_string(i) + " idle since " +
                               std::to_string(lastProgress[i]) + " ms with nothing under way, left open at " +
                               std::to_string(gNow) + " ms");
        }
    }
    checkInvariants(RpcConnection::Moment::kSendDecided);
}

std::string Describe(const PeerState& state) {
    std::string text;
    text += state.reset ? "reset" : state.endRead ? "input ended" : "open";
    if (state.shut) text += ", shut";
    if (state.closedForCause) text += ", closed for a cause";
    if (state.endRead && !state.reset) {
        text += ", " + std::to_string(state.acknowledged) + " bytes acknowledged, " +
                std::to_string(state.sentAtEndRead) + " sent at the end of input";
    }
    return text;
}

// Whether a broken invariant of this kind fails the input: every kind but
// those QM_RPC_RECEIVE_IGNORE names (comma-separated).
bool Counts(std::string_view kind) {
    static const std::string ignored = [] {
        const char* value = std::getenv("QM_RPC_RECEIVE_IGNORE");
        return "," + std::string(value != nullptr ? value : "") + ",";
    }();
    return ignored.find("," + std::string(kind) + ",") == std::string::npos;
}

// Counts by Stub, and what records with a Stub cut off or summaries add.
struct Tally {
    std::map<std::int32_t, int> byStub;
    std::size_t unknown = 0;
    std::size_t summarised = 0;

    void add(const Record& record) {
        if (record.count > 0) {
            summarised += record.count;
        } else if (record.stubKnown) {
            ++byStub[record.stub];
        } else {
            ++unknown;
        }
    }
    int of(std::int32_t stub) const {
        const auto found = byStub.find(stub);
        return found == byStub.end() ? 0 : found->second;
    }
    std::size_t named() const {
        std::size_t total = 0;
        for (const auto& [stub, times] : byStub) total += static_cast<std::size_t>(times);
        return total;
    }
};

std::vector<std::string> Run::check() {
    checkInvariants();
    std::vector<std::string> broken;
    auto fail = [&](std::string_view kind, const std::string& what) {
        if (Counts(kind)) broken.push_back("[" + std::string(kind) + "] " + what);
    };

    if (steps >= kMaxSteps)
        fail("settle", "did not settle within " + std::to_string(kMaxSteps) + " job runs");
    // Left over once everything ended: a connection closes (shut, or its
    // socket closed with it) once its peer ended or reset and all is answered.
    if (hostStopped ? !host.empty() : !host.settled())
        fail("left-over", std::to_string(host.ioJobCount()) +
                              " IO jobs or queued jobs remain, or the idle sweep does not wait alone");
    if (server->getWaitingTurnCount() != 0) fail("left-over", "calls still wait their turn");
    if (server->getConnectionCount() != 0) fail("left-over", "connections remain in the server's table");
    for (std::size_t i = 0; i < count; ++i) {
        if (!connections[i].object.expired())
            fail("left-over", "connection " + std::to_string(i) + " still held");
    }
    if (budget->used() != 0)
        fail("budget", std::to_string(budget->used()) + " request bytes not given back after the end");
    if (server->replyBudget->used() != 0)
        fail("budget",
             std::to_string(server->replyBudget->used()) + " reply bytes not given back after the end");

    // The readers below record frames too: those are no server records.
    Utilities::Log* const frameLog = gRpcLog.exchange(nullptr);
    std::map<std::int32_t, int> requested;
    std::map<std::int32_t, int> sent;
    std::map<std::int32_t, std::size_t> connectionOfStub;  // kMaxConnections when on both
    // Whole frames the server read behind its readable requests: one that
    // can never be read, and what follows it.
    std::size_t framesBehind[kMaxConnections] = {};
    for (std::size_t i = 0; i < count; ++i) {
        const Peer& peer = peerOf(i);
        Seen& on = seen[i];
        on.end = PeerState{peer.endRead, peer.sentAtEndRead, peer.acknowledged,
                           peer.reset,   peer.shut,          closedForCause[i]};
        std::string_view behind = peer.received;
        on.requests = WholeRequests(behind, server->maxBody);
        framesBehind[i] = WholeFrames(behind, server->maxBody);
        for (const std::int32_t stub : on.requests) {
            ++requested[stub];
            const auto [where, added] = connectionOfStub.emplace(stub, i);
            if (!added && where->second != i) where->second = kMaxConnections;
        }
        std::size_t rest = 0;
        on.replies = Replies(peer.sent, rest);
        for (const std::int32_t stub : on.replies) ++sent[stub];
        // The stop cuts what it ends; what it cuts is told below.
        endedByStop[i] = stopped && !shutBeforeStop[i] && peer.shut;
        if (!peer.reset && !closedForCause[i] && !endedByStop[i] && rest != 0)
            fail("reply-cut", std::to_string(rest) + " bytes of a reply left unsent on connection " +
                                  std::to_string(i) + " (" + Describe(on.end) + ")");
        // The end of input answered, a reset, a cause its record names, the
        // sweep found it idle with nothing under way, or the stop.
        if (peer.shutWhileThere && !closedForCause[i] && !closedIdle[i] && !endedByStop[i])
            fail("closed-silently", "connection " + std::to_string(i) +
                                        " closed under a caller still there, with no record of why");
    }
    gRpcLog.store(frameLog);

    Tally written;
    Tally notRun;
    Tally reachedNobody;
    std::size_t summarisedOn[kMaxConnections] = {};
    for (const Record& record : records) {
        switch (record.kind) {
            case Record::kReplyWritten:
                written.add(record);
                continue;
            case Record::kNotRun:
            case Record::kMoreNotRun:
                notRun.add(record);
                break;
            case Record::kReachedNobody:
            case Record::kMoreReachedNobody:
                reachedNobody.add(record);
                break;
            default:
                continue;
        }
        if (record.connection >= count) {
            fail("records", "of no connection: " + record.text);
            continue;
        }
        const PeerState& state = record.state;
        if (record.kind == Record::kReachedNobody || record.kind == Record::kMoreReachedNobody) {
            if (!state.reset && !state.shut)
                fail("records", "a reply told as lost while its connection is there: " + record.text);
            continue;
        }
        summarisedOn[record.connection] += record.count;
        // Behind a frame the server found it can never read, nothing is a
        // request, as on an open connection.
        if (record.stubKnown && requested.count(record.stub) == 0 && invalidFound[record.connection])
            fail("records", "a call behind a frame that can never be read told as not run: " + record.text);
        // The stop drops calls whatever their callers do, and only once it began.
        if (record.serverStops) {
            if (!record.afterStop) fail("records", "a call told as dropped for a stop yet to come: " + record.text);
            continue;
        }
        // A caller that ended its input and has since acknowledged a reply
        // sent after that end still reads: its calls are not gone.
        if (state.reset || state.shut || state.closedForCause) continue;
        if (!state.endRead) {
            fail("not-run-open", record.text + " (" + Describe(state) + ")");
        } else if (state.acknowledged > state.sentAtEndRead) {
            fail("half-closed",
                 "a caller that still reads taken for gone: " + record.text + " (" + Describe(state) + ")");
        }
    }

    std::size_t droppedOn[kMaxConnections] = {};
    std::size_t droppedOnBoth = 0;
    std::size_t droppedTold = 0;
    std::string droppedStubs;
    std::size_t unsent = 0;
    for (const auto& [stub, times] : requested) {
        const std::size_t on = connectionOfStub[stub];
        const int handled = written.of(stub) + notRun.of(stub);
        if (handled > times) {
            fail("twice", "Stub " + std::to_string(stub) + " requested " + std::to_string(times) +
                              " times, " + std::to_string(written.of(stub)) + " replies made, " +
                              std::to_string(notRun.of(stub)) + " not-run records");
        }
        if (handled < times) {
            const auto missing = static_cast<std::size_t>(times - handled);
            const std::string text =
                " " + std::to_string(stub) + "(" + (on < count ? Describe(seen[on].end) : "both") + ")";
            (on < count ? droppedOn[on] : droppedOnBoth) += missing;
            droppedTold += missing;
            droppedStubs += text;
        }
        const int notSent = written.of(stub) - std::min(written.of(stub), sent[stub]);
        unsent += static_cast<std::size_t>(notSent);
        // A reply made for a peer that still reads must reach it, unless the
        // stop ended its connection (it is told as reaching nobody).
        if (notSent > 0 && on < count && !seen[on].end.reset && !seen[on].end.closedForCause &&
            !endedByStop[on]) {
            fail("reply-lost", "the reply to Stub " + std::to_string(stub) + " was made but never sent (" +
                                   Describe(seen[on].end) + ")");
        }
        if (reachedNobody.of(stub) > notSent)
            fail("twice", "the reply to Stub " + std::to_string(stub) + " told as lost " +
                              std::to_string(reachedNobody.of(stub)) + " times, " + std::to_string(notSent) +
                              " not sent");
    }
    for (const auto& [stub, times] : sent) {
        if (times > written.of(stub) || requested[stub] < times)
            fail("twice", "Stub " + std::to_string(stub) + " answered " + std::to_string(times) + " times");
    }
    for (const auto& [stub, times] : written.byStub) {
        if (times > 0 && requested[stub] == 0)
            fail("twice", "a reply to no request: Stub " + std::to_string(stub));
    }
    const std::size_t unknown = written.unknown + notRun.unknown;
    if (droppedTold > notRun.summarised + unknown) {
        fail("dropped", std::to_string(droppedTold - notRun.summarised) +
                            " whole requests dropped with no record, Stubs" + droppedStubs);
    }
    // Past the named ones the server counts whole frames by length alone,
    // unreadable ones too, up to one it finds it can never read (which may
    // lie behind such a frame it counted unread).
    std::size_t overCounted = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t most = droppedOn[i] + framesBehind[i];
        if (summarisedOn[i] > most) overCounted += summarisedOn[i] - most;
    }
    if (unknown == 0 && overCounted > droppedOnBoth) {
        fail("records", "records count " + std::to_string(notRun.summarised) + " requests dropped, " +
                            std::to_string(overCounted - droppedOnBoth) + " more than were");
    }
    // A reply its caller acknowledged while the stop waited reached it.
    for (std::size_t i = 0; i < count; ++i) {
        for (const std::int32_t stub : acknowledgedInTheStop[i]) {
            if (reachedNobody.of(stub) > 0)
                fail("stop-too-soon", "the reply to Stub " + std::to_string(stub) +
                                          " told as reaching nobody, though its caller acknowledged it while "
                                          "the stop waited");
        }
    }
    // Every reply made and never sent whole reached nobody, and is told so once.
    for (const std::string& kept : keptIdle) fail("idle-kept", kept);
    for (const std::string& cut : cutWhileTaking) fail("cut-while-taking", cut);
    const std::size_t toldLost = reachedNobody.named() + reachedNobody.summarised;
    if (unsent > toldLost + reachedNobody.unknown + written.unknown)
        fail("untold", std::to_string(unsent) + " replies made and never sent, " + std::to_string(toldLost) +
                           " told as reaching nobody");
    if (reachedNobody.unknown == 0 && written.unknown == 0 && toldLost > unsent)
        fail("records", std::to_string(toldLost) + " replies told as reaching nobody, " +
                            std::to_string(unsent) + " never sent");
    return broken;
}

std::vector<std::string> Run::outline() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = "connection " + std::to_string(i) + " (" + Describe(seen[i].end) + "): requests";
        for (const std::int32_t stub : seen[i].requests) line += " " + std::to_string(stub);
        line += ", replies sent";
        for (const std::int32_t stub : seen[i].replies) line += " " + std::to_string(stub);
        lines.push_back(line);
    }
    lines.push_back("the server polled " + std::to_string(polls) +
                    " times for an acknowledgement; the clock ended at " + std::to_string(gNow) + " ms" +
                    (stopped ? "; the server stopped, then the host" : ""));
    return lines;
}

Utilities::Log* NewCapture(std::uint32_t level, bool frames) {
    auto* log = new Utilities::Log(level);
    log->addStorage(new RecordStorage(frames));
    return log;
}

}  // namespace

// All a run makes dies with its input, which frees 2 MB at most: a
// quarantine of 32 MB still spans many inputs, where ASan's 256 MB kept the
// heap of a short run growing, each allocation on a fresh page (three times
// the page faults). ASAN_OPTIONS still decides.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Warnings and errors of the framework (a channel level of 5 passes
    // them); every frame made, from the frames' channel (debug records,
    // which the framework's own channel leaves out).
    Utilities::gLog.store(NewCapture(5, false));
    gRpcLog.store(NewCapture(8, true));
    Utilities::gLogLevel.store(8);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Set to see the records of inputs that pass too.
    static const bool verbose = std::getenv("QM_RPC_RECEIVE_VERBOSE") != nullptr;
    Input input(data, size);
    std::vector<std::string> broken;
    std::vector<std::string> texts;
    {
        Run run(input);
        gRun = &run;
        run.play();
        broken = run.check();
        gRun = nullptr;
        if (!broken.empty() || verbose) {
            texts = run.outline();
            texts.emplace_back("records:");
            for (const Record& record : run.records) {
                if (!record.frame || record.kind == Record::kReplyWritten) texts.push_back(record.text);
            }
        }
    }
    if (broken.empty() && !verbose) return 0;
    std::fprintf(stderr, "RpcReceiveFuzz: %zu invariants broken\n", broken.size());
    for (const std::string& line : broken) std::fprintf(stderr, "  %s\n", line.c_str());
    for (const std::string& text : texts) std::fprintf(stderr, "  %s\n", text.c_str());
    if (!broken.empty()) std::abort();
    return 0;
}
