/*
 * Runs one command-line RPC command against a server. The command connects over a non-blocking TCP
 * socket, sends one JSON request framed by RpcProtocol, and awaits one HTTP-style answer. A single
 * RpcIOThread per TamrixSession watches every socket in the session's RpcIOList. It judges
 * connects, reads and timeouts against one time budget and calls back into the owning Tamrix
 * through setConnected, notifyConnect, recvResponse and failResponse. The calling thread blocks on
 * connectEvent during init, and finish signals the session's responseEvent. Commands are either
 * sent directly or tunnelled as base64 inside a ForwardTamrix request that getResult unpacks, and
 * they are looked up by name in a factory registry.
 */
#include "Tamrix/Tamrix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "Rpc/RpcProtocol.h"
#include "Rpc/RpcSocket.h"
#include "Utilities/Base64.h"
#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/Posix/ConnectTo.h"
#include "Utilities/System.h"
#include "Utilities/Validators.h"

using Utilities::DualString;
using Utilities::JsonValue;
using Utilities::SyncLock;

namespace {

// Overrides the program-wide session in CurrentSession while it is non-null; SetCurrentSession
// sets it.
std::atomic<TamrixSession*> gSession{nullptr};

// Formats one int into a fixed 256-byte buffer; snprintf truncates longer output, so the result
// holds at most 255 characters.
std::string Format(const char* format, int value) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// endl flushes, so each progress line shows at once.
void PrintLine(const char* text) {
    std::cout << text << std::endl;
}

// Port 0 only fills the conversion's port; a zero result means the text parsed as a numeric
// address, so host names are rejected.
bool IsIpAddress(const DualString& text) {
    Utilities::SocketAddress address;
    return Utilities::Socket::IpToSocketAddress(text, 0, address) == 0;
}

// Codes a non-blocking read or write gives when it merely has to wait.
bool MustWait(int error) {
    // Used by recvResponse to tell a read that merely ran dry from a real receive error.
    return error == 4 || error == 11 || error == static_cast<int>(Utilities::SocketError::kWouldBlock) ||
           error == static_cast<int>(Utilities::SocketError::kInProgress);
}

// The decimal number at the start of the text as the C library reads it,
// clamped to the 64-bit range; no digits give 0.
long long LeadingNumber(const char* text) {
    // errno is cleared so that afterwards it reflects only this strtoll call; e.g. "12\r\n" gives
    // 12 and "abc" gives 0.
    errno = 0;
    return std::strtoll(text, nullptr, 10);
}

// A value turned into an object, so an empty MethodInput or MethodOutput is written as an object.
JsonValue EmptyObject() {
    JsonValue value;
    value.makeObject();
    return value;
}

// A function-local static is built on its first call, so registerCommand works even when it is
// called from another file's static initializers.
std::map<DualString, TamrixFactory>& Registry() {
    static std::map<DualString, TamrixFactory> registry;
    return registry;
}

}  // namespace

// ---------------------------------------------------------------------------
// RpcIOList

void RpcIOList::add(const RpcIOEntry& entry) {
    SyncLock lock(this);
    entries_.push_back(entry);
}

// Entries are matched by serial alone, so the caller's copy need not be the stored one; a serial
// that is not in the list is ignored.
void RpcIOList::remove(const RpcIOEntry& entry) {
    SyncLock lock(this);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const RpcIOEntry& e) { return e.serial == entry.serial; });
    if (found != entries_.end()) entries_.erase(found);
}

// Only interest and event are copied; the stored socket and owner stay as they were, and an
// unknown serial changes nothing.
void RpcIOList::update(const RpcIOEntry& entry) {
    SyncLock lock(this);
    for (RpcIOEntry& e : entries_) {
        if (e.serial == entry.serial) {
            e.entry.interest = entry.entry.interest;
            e.entry.event = entry.entry.event;
            return;
        }
    }
}

bool RpcIOList::contains(const RpcIOEntry& entry) {
    SyncLock lock(this);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const RpcIOEntry& e) { return e.serial == entry.serial; });
}

// Returns a copy taken under the lock, so the I/O thread can walk it while it waits without
// holding the list.
std::deque<RpcIOEntry> RpcIOList::copy() {
    SyncLock lock(this);
    return entries_;
}

// ---------------------------------------------------------------------------
// RpcIOThread

RpcIOThread::RpcIOThread(RpcIOList& list) : list_(list) {}

RpcIOThread::~RpcIOThread() = default;

void RpcIOThread::markStart() {
    // The start is kept as raw steady_clock ticks and is stored before started_ is set.
    startTicks_ = std::chrono::steady_clock::now().time_since_epoch().count();
    started_ = true;
}

// Milliseconds since markStart, or 0 before it; the cast to 32 bits wraps after about 49.7 days.
std::uint32_t RpcIOThread::elapsed() const {
    if (!started_) return 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto nanoseconds = std::chrono::steady_clock::duration(now - startTicks_.load());
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(nanoseconds).count());
}

// Taking and releasing dispatch_ waits until any handle call in progress ends; the Tamrix
// destructor relies on this after removing its entry, so the thread no longer touches the object.
void RpcIOThread::quiesce() {
    std::lock_guard<std::mutex> guard(dispatch_);
}

// Passes repeat until stopFlag is set; finish and TamrixSession::stop set it.
bool RpcIOThread::runImpl() {
    while (!stopFlag) onePass();
    return true;
}

// With entries, it waits on their sockets through events_ and reports kWaitObject0 whatever
// happened. With none, it uses the plain thread wait, which a wake also ends. The state reads as
// waiting meanwhile, and TamrixSession::start polls for that state.
std::uint32_t RpcIOThread::wait(std::uint32_t milliseconds) {
    setState(kStateWaiting);
    std::uint32_t result = Utilities::kWaitObject0;
    if (!waitEntries_.empty()) {
        events_.wait(waitEntries_, milliseconds);
    } else {
        result = Thread::wait(milliseconds);
    }
    setState(kStateRunning);
    return result;
}

bool RpcIOThread::wake() {
    // Both: the thread may be between choosing its wait and entering it. A
    // wake that finds nobody only costs one extra pass.
    events_.wake();
    return Thread::wake();
}

// One pass snapshots the list, waits on all its sockets for the time left, and then hands each
// entry the event its socket reported.
void RpcIOThread::onePass() {
    snapshot_ = list_.copy();
    waitEntries_.clear();
    bool connecting = false;
    for (const RpcIOEntry& item : snapshot_) {
        waitEntries_.push_back(item.entry);
        connecting = connecting || item.entry.interest == SocketEventEntry::kInterestWrite;
    }
    // idleWait counts seconds; e.g. 5 gives a 5000 ms wait while no command has started.
    const std::uint32_t idle = static_cast<std::uint32_t>(idleWait.load()) * 1000u;
    const std::uint32_t limit = budget();
    std::uint32_t milliseconds = idle;
    // With a 3000 ms budget: at 1000 ms spent the wait is 2000 ms. At 4000 ms with only read
    // entries it is 6000 - 4000 = 2000 ms. With any connect still pending, or from 6000 ms on, it
    // is 0.
    if (started_) {
        const std::uint32_t spent = elapsed();
        if (spent > limit) {
            TLOG_DEBUG("[RpcIOThread::runImpl] run timeout, no need to wait");
            // Connects still pending fail at once; answers get one more period.
            const std::uint64_t graceEnd = 2ull * limit;
            // An empty list keeps the idle wait, since nothing is left to time out.
            if (!snapshot_.empty()) {
                milliseconds =
                    connecting || spent >= graceEnd ? 0 : static_cast<std::uint32_t>(graceEnd - spent);
            }
        } else {
            TLOG_DEBUG("[RpcIOThread::runImpl] wait for channel, elapsed(%dms), timeout(%dms)", int(spent),
                       int(limit));
            milliseconds = limit - spent;
        }
    } else {
        TLOG_DEBUG("[RpcIOThread::runImpl] no channel, wait(%dms)", int(idle));
    }
    wait(milliseconds);
    // Indices line up because waitEntries_ was built from snapshot_ in order, and the wait wrote
    // each socket's event back into waitEntries_.
    for (std::size_t i = 0; i < snapshot_.size(); ++i) {
        snapshot_[i].entry.event = waitEntries_[i].event;
        handle(snapshot_[i]);
    }
}

void RpcIOThread::handle(RpcIOEntry& item) {
    // Held for the whole call so that quiesce can wait it out.
    std::lock_guard<std::mutex> guard(dispatch_);
    // Its command may have moved on during the wait.
    if (!list_.contains(item)) return;
    Tamrix* owner = item.owner;
    SocketEventEntry& entry = item.entry;
    const std::uint32_t spent = elapsed();
    const std::uint32_t limit = budget();
    const bool ready =
        entry.event == SocketEventEntry::kEventReady || entry.event == SocketEventEntry::kEventConnected;

    if (entry.interest == SocketEventEntry::kInterestWrite) {
        // The connect counts as failed once the whole budget is spent, even if the socket turned
        // ready in this same pass.
        bool failed = spent >= limit;
        if (failed) {
            TLOG_DEBUG("[RpcIOThread::runImpl] run timeout and fail to connect to server");
        } else if (ready) {
            TLOG_DEBUG("[RpcIOThread::runImpl] connected to server");
            // Read interest moves the entry into the response phase on later passes; the notify
            // then releases init, which is blocked on connectEvent.
            entry.interest = SocketEventEntry::kInterestRead;
            list_.update(item);
            owner->setConnected(true);
            owner->notifyConnect();
            return;
        } else {
            // A wait that a wake ended leaves every entry at "nothing": only
            // the socket itself says whether its connect failed.
            failed =
                entry.event == SocketEventEntry::kEventError ||
                (owner->connectStarted() && TamrixPlatform::ConnectFailed(static_cast<int>(entry.socket)));
            // Still pending: the next pass checks again.
            if (!failed) return;
            TLOG_DEBUG("[RpcIOThread::runImpl] failed to connect to server");
        }
        // The entry leaves the list before connectEvent is signalled; init then finds connected
        // false and retries or gives up.
        list_.remove(item);
        owner->setConnected(false);
        owner->notifyConnect();
        return;
    }

    // In the read phase an error ends the command at once with a failure response.
    if (entry.event == SocketEventEntry::kEventError) {
        TLOG_DEBUG("[RpcIOThread::runImpl] connection closed");
        TLOG_ERROR("[RpcIOThread::runImpl] connection failed before the response");
        list_.remove(item);
        owner->failResponse("Read from server error.");
        return;
    }
    if (entry.event == SocketEventEntry::kEventClosed) {
        // What came before the close may already be the whole answer.
        TLOG_DEBUG("[RpcIOThread::runImpl] connection closed");
        owner->recvResponse(entry);
        return;
    }
    if (ready) {
        // Data is read only while the owner counts as connected.
        if (!owner->isConnected()) return;
        // Past the budget a readable socket is still read; only the log line differs.
        if (spent < limit) {
            TLOG_DEBUG("[RpcIOThread::runImpl] try to get response");
        } else {
            TLOG_DEBUG("[RpcIOThread::runImpl] run timeout but connected then try to get response");
        }
        owner->recvResponse(entry);
        return;
    }
    // Neither ready nor closed: the answer times out only at twice the budget, matching onePass's
    // grace period; e.g. a 3000 ms budget gives up at 6000 ms.
    if (spent >= 2ull * limit) {
        TLOG_ERROR("[RpcIOThread::runImpl] no response within the time-out, elapsed(%dms)", int(spent));
        list_.remove(item);
        owner->failResponse("Timeout in waiting for response from server.");
    }
}

// ---------------------------------------------------------------------------
// TamrixSession

int TamrixSession::start() {
    // Returns how many 1 ms polls it took for the thread to reach its first wait, at most 10000,
    // about ten seconds.
    thread.start();
    int polls = 0;
    // Bounded: a thread that cannot start stays in state 1.
    while (thread.getState() < Utilities::Thread::kStateWaiting && polls < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++polls;
    }
    return polls;
}

void TamrixSession::stop() {
    // Up to 600 joins of 100 ms each, about a minute. The flag and the wake are repeated every
    // round, in case the thread entered a new wait. A thread that never started returns at once.
    for (int round = 0; round < 600; ++round) {
        thread.stopFlag = true;
        thread.wake();
        if (thread.getState() == Utilities::Thread::kStateNew || thread.join(100)) return;
    }
}

// The session set through SetCurrentSession if there is one, or else a program-wide session
// created on first use.
TamrixSession& CurrentSession() {
    static TamrixSession programSession;
    TamrixSession* session = gSession.load();
    return session != nullptr ? *session : programSession;
}

void SetCurrentSession(TamrixSession* session) {
    gSession = session;
}

// ---------------------------------------------------------------------------
// Tamrix

Tamrix::Tamrix(const DualString& server, int port, bool verbose, int tries, int waitretries,
               const DualString& apiKey)
    : server(server),
      port(port),
      verbose(verbose),
      tries(tries),
      waitretries(waitretries),
      apiKey(apiKey),
      session_(CurrentSession()) {}

// A command that still has a list entry removes it and then waits out any handle running on the
// I/O thread, so no callback uses this object after destruction.
Tamrix::~Tamrix() {
    if (entry_.serial != 0) {
        session_.list.remove(entry_);
        session_.thread.quiesce();
    }
}

int Tamrix::DrawStub() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(mutex);
    // The shared generator is used under a lock. The mask gives 0 to 32767, and the modulo folds
    // 32767 into 0, so stubs fall in 0 to 32766.
    return static_cast<int>(generator() & 0x7FFF) % 32767;
}

// Builds a 200 OK response header with the given Content-Length, ending in the blank line; e.g. 12
// gives "Content-Length: 12\r\n\r\n" at the end.
std::string Tamrix::buildRequestHeader(unsigned length) {
    return "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

bool Tamrix::execute(const JsonValue& args, DualString& message) {
    // markStart comes first because init's connect and send's waits all draw on the budget it
    // starts.
    session_.thread.markStart();
    if (!init(message)) return false;
    if (verbose) PrintLine("Executing command...");

    JsonValue inner;
    buildRequest(args, inner);
    RpcRequest outer;
    // A direct command sends its inner request as the outer one. Any other command is tunnelled:
    // the inner JSON goes base64-encoded under ForwardTamrix with a fresh Stub, and getResult
    // undoes this.
    if (direct()) {
        outer.Stub = inner["Stub"].asInt();
        outer.MethodName = inner["MethodName"].asCString();
        outer.MethodInput = inner["MethodInput"];
    } else {
        std::string innerText;
        inner.toString(innerText);
        outer.Stub = DrawStub();
        outer.MethodName = "ForwardTamrix";
        outer.MethodInput["APIInput"] = Utilities::Base64::Encode(
            reinterpret_cast<const std::uint8_t*>(innerText.data()), innerText.size());
    }
    std::string data;
    RpcProtocol::write(outer, data);
    {
        // request keeps what was really sent, so recvResponse can compare Stub and MethodName and
        // failResponse can echo them.
        SyncLock lock(this);
        request.clear();
        request["Stub"] = static_cast<int>(outer.Stub);
        request["MethodName"] = outer.MethodName.str();
        request["MethodInput"] = outer.MethodInput;
    }
    if (Utilities::ShouldLog(&TamrixLog::instance(), Utilities::kLogDebug)) {
        // The tunnel's input carries the API key.
        RpcRequest shown = outer;
        if (!direct()) shown.MethodInput["APIInput"] = "";
        std::string shownData;
        RpcProtocol::write(shown, shownData);
        TLOG_DEBUG("[Tamrix::execute] send request to server, data(%s)", shownData.c_str());
    }

    int error = 0;
    // Only send errors are reported here; the answer arrives later through the I/O thread's
    // callbacks.
    if (!send(data, error)) {
        message = Format("Send Request to server error(%d).", error);
        TLOG_ERROR("[Tamrix::execute] send request to server failed, error(%d)", error);
        return false;
    }
    return true;
}

bool Tamrix::init(DualString& message) {
    if (verbose) PrintLine("Connecting to server...");
    // At least one attempt is made even when tries is zero or negative, while the log lines still
    // show tries as given.
    const int attempts = std::max(tries, 1);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // An empty server becomes the loopback address and stays so for later attempts.
        if (server.empty()) server = "127.0.0.1";
        TLOG_DEBUG("[Tamrix::init] Try to connect to server (%d/%d)", attempt, tries);
        // Tests move the fixed ports aside through the connection redirect.
        std::string target = server.str();
        std::uint32_t targetPort = static_cast<std::uint32_t>(port);
        Utilities::ConnectTo::Find(server.str(), targetPort, target, targetPort);
        const DualString address(target);
        const bool ipv6 = target.find(':') != std::string::npos;
        socket = Utilities::TcpSocket::Create(ipv6);
        if (socket == nullptr) {
            // Counted as a failed attempt, so the retries still apply.
            TLOG_ERROR("[Tamrix::init] cannot create socket, error(%d)",
                       int(Utilities::System::GetLastError()));
        } else {
            RpcSocket::SetNonBlocking(*socket);
            // True only for numeric addresses; for host names, handle skips the ConnectFailed
            // probe and relies on error events or the budget.
            connectStarted_ = IsIpAddress(address);
            socket->connect(address, static_cast<std::uint16_t>(targetPort));
            // Write interest marks the connect phase for the I/O thread. The serial from the list
            // is what remove and update match on.
            entry_.entry = SocketEventEntry{static_cast<std::uint32_t>(socket->getHandle()),
                                            SocketEventEntry::kInterestWrite, 0, nullptr};
            entry_.owner = this;
            entry_.serial = session_.list.nextSerial();
            session_.list.add(entry_);
            TLOG_DEBUG("[Tamrix::init] thread state(%d) and release thread", int(session_.thread.getState()));
            session_.thread.wake();
            // The I/O thread decides every attempt within the time budget.
            connectEvent.wait();
        }
        // Read under the object's lock because setConnected runs on the I/O thread.
        SyncLock lock(this);
        if (connected) return true;
        TLOG_DEBUG("[Tamrix::init] Try to connect to server failed(%d/%d)", attempt, tries);
        // A failed attempt drops its entry and socket before the next try; an entry the I/O thread
        // has already removed is simply not found.
        if (entry_.serial != 0) session_.list.remove(entry_);
        entry_.serial = 0;
        socket.reset();
        // No pause follows the last attempt, and a negative waitretries counts as 0.
        if (attempt < attempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(waitretries, 0)));
    }
    // The printed line is all a script sees; the log keeps where it went.
    TLOG_ERROR("[Tamrix::init] failed to connect to server(%s), port(%d), tries(%d)", server.c_str(), port,
               attempts);
    message = "Failed to connect to server";
    return false;
}

bool Tamrix::send(const std::string& text, int& error) {
    // Sends chunks of at most 4096 bytes and holds the lock only for each Send call, never while
    // waiting for room.
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t sent = 0;
        std::uint32_t code = 0;
        {
            SyncLock lock(this);
            code = RpcSocket::Send(*socket, text.data() + offset,
                                   std::min<std::size_t>(4096, text.size() - offset), sent);
        }
        // kWouldBlock leaves offset unchanged, so the same chunk is retried once the socket is
        // writable. The deadline is twice the budget from markStart; e.g. a 3000 ms budget with
        // 5000 ms spent leaves 1000 ms.
        if (code == Utilities::SocketError::kWouldBlock) {
            // Wait for room, at most as long as an answer would be awaited.
            const std::uint64_t end = 2ull * session_.thread.budget();
            const std::uint32_t spent = session_.thread.elapsed();
            if (spent >= end ||
                !TamrixPlatform::WaitWritable(socket->getHandle(), static_cast<std::uint32_t>(end - spent))) {
                error = static_cast<int>(Utilities::SocketError::kTimedOut);
                return false;
            }
            continue;
        }
        if (code != 0) {
            error = static_cast<int>(code);
            return false;
        }
        offset += sent;
    }
    error = 0;
    return true;
}

// Appends whatever the socket holds until it runs dry, fails or closes, and always returns true;
// error says why it stopped: 0 for a closed peer, or else the socket code.
bool Tamrix::receiveAll(std::string& data, int& error) {
    SyncLock lock(this);
    char buffer[4096];
    for (;;) {
        // The wait code keeps recvResponse from counting this as a failure, and completeness then
        // rejects the size.
        if (data.size() > kMaxResponseSize) {
            // Enough to tell the answer is too large.
            error = static_cast<int>(Utilities::SocketError::kWouldBlock);
            return true;
        }
        std::size_t received = 0;
        const std::uint32_t code = RpcSocket::Receive(*socket, buffer, sizeof buffer, received);
        if (code != 0) {
            error = static_cast<int>(code);
            return true;
        }
        if (received == 0) {
            error = 0;
            return true;
        }
        data.append(buffer, received);
    }
}

// Gives kMaybe while the header's blank line is missing or the body is short. Gives kNever for an
// oversize answer, a missing Content-Length or an impossible length. Gives kComplete once header
// plus Content-Length bytes are present; e.g. a 40-byte header with Content-Length 10 is complete
// from 50 bytes on.
Tamrix::Completeness Tamrix::completeness(const std::string& data) const {
    if (data.size() > kMaxResponseSize) return Completeness::kNever;
    // A CRLF blank line is looked for first, and a bare LF one is accepted after it.
    std::size_t bodyStart = data.find("\r\n\r\n");
    if (bodyStart != std::string::npos) {
        bodyStart += 4;
    } else if ((bodyStart = data.find("\n\n")) != std::string::npos) {
        bodyStart += 2;
    } else {
        return Completeness::kMaybe;
    }
    const std::size_t field = data.find("Content-Length: ");
    if (field == std::string::npos) return Completeness::kNever;
    // 16 is the length of "Content-Length: " including its space.
    const long long length = LeadingNumber(data.c_str() + field + 16);
    if (length < 0 || length > static_cast<long long>(kMaxResponseSize)) return Completeness::kNever;
    return data.size() >= bodyStart + static_cast<std::size_t>(length) ? Completeness::kComplete
                                                                       : Completeness::kMaybe;
}

bool Tamrix::recvResponse(const SocketEventEntry& entry) {
    TLOG_DEBUG("[Tamrix::recvResponse] receive response from server");
    // Called by the I/O thread. An event for another socket, or a command that has already
    // finished, is ignored and reported as handled.
    if (socket == nullptr || entry.socket != static_cast<std::uint32_t>(socket->getHandle()) || finished_) {
        return true;
    }
    int error = 0;
    receiveAll(received_, error);
    if (error != 0 && !MustWait(error)) {
        TLOG_ERROR("[Tamrix::recvResponse] receive from server error(%d)", error);
        failResponse(Format("Receive Response from server error(%d).", error));
        return false;
    }
    // After the filter above, error 0 can only mean receiveAll stopped on a closed connection.
    const bool closed = error == 0;
    const Completeness state = completeness(received_);
    if (state == Completeness::kMaybe && !closed) return true;  // the rest is on its way
    // A close with nothing received means no answer came. A close with a partial or unframed
    // answer still reaches parseResp, which rejects it.
    if (state == Completeness::kMaybe && received_.empty()) {
        failResponse("Server cannot be accessable.");
        return false;
    }
    if (!parseResp(received_)) {
        failResponse("Response data format error.data:" + received_);
        return false;
    }

    bool match = false;
    int stubIn = 0, stubOut = 0;
    std::string nameIn, nameOut;
    {
        SyncLock lock(this);
        stubIn = request["Stub"].asInt();
        nameIn = request["MethodName"].asCString();
        stubOut = response["Stub"].asInt();
        nameOut = response["MethodName"].asCString();
        // Stub and MethodName must echo the request. A mismatch keeps the parsed response but
        // overrides Result and Message.
        match = stubIn == stubOut && nameIn == nameOut;
        if (!match) {
            response["Result"] = false;
            response["Message"] = "Stub or Method Name received does not match with sent.";
        }
    }
    if (!match) {
        TLOG_ERROR(
            "[Tamrix::recvResponse] stub or methodname does not match, stubIn(%d), stubOut(%d), "
            "MethodNameIn(%s), MethodNameOut(%s)",
            stubIn, stubOut, nameIn.c_str(), nameOut.c_str());
    }
    // finish runs both on a match and on a mismatch; the return value only tells which.
    finish();
    return match;
}

// Checks the same framing as completeness, then requires an integer Stub, a boolean Result, and
// string Message and MethodName; response changes only on success.
bool Tamrix::parseResp(const std::string& data) {
    TLOG_DEBUG("[Tamrix::parseResp] %s", data.c_str());
    const std::size_t field = data.find("Content-Length: ");
    if (field == std::string::npos) {
        TLOG_ERROR("[Tamrix::parseResp] data does not contian Content-Length:");
        return false;
    }
    const long long length = LeadingNumber(data.c_str() + field + 16);
    if (length < 0 || length > static_cast<long long>(kMaxResponseSize)) {
        TLOG_ERROR("[Tamrix::parseResp] invalid body length(%lld)", length);
        return false;
    }
    std::size_t bodyStart = data.find("\r\n\r\n");
    if (bodyStart != std::string::npos) {
        bodyStart += 4;
    } else if ((bodyStart = data.find("\n\n")) != std::string::npos) {
        bodyStart += 2;
    } else {
        TLOG_ERROR("[Tamrix::parseResp] data does not contian two empty lines");
        return false;
    }
    if (data.size() < bodyStart + static_cast<std::size_t>(length)) {
        TLOG_ERROR("[Tamrix::parseResp] data size(%d) is less than total length(%d)", int(data.size()),
                   int(bodyStart + length));
        return false;
    }
    JsonValue parsed;
    try {
        // Exactly length bytes after the header are parsed; anything after them is ignored.
        if (!parsed.fromString(data.substr(bodyStart, static_cast<std::size_t>(length)))) return false;
        if (parsed["Stub"].kind() != JsonValue::kInteger || parsed["Result"].kind() != JsonValue::kBoolean ||
            parsed["Message"].kind() != JsonValue::kString ||
            parsed["MethodName"].kind() != JsonValue::kString) {
            return false;
        }
    } catch (const Utilities::JsonTypeMismatch&) {
        return false;
    }
    SyncLock lock(this);
    response = std::move(parsed);
    return true;
}

// Builds a response in the shape parseResp accepts and echoes the request's Stub and MethodName
// when they were set, so getResult reads a failure like any other answer.
void Tamrix::failResponse(const DualString& message) {
    {
        SyncLock lock(this);
        JsonValue failure;
        failure["Stub"] = request["Stub"].kind() == JsonValue::kInteger ? request["Stub"].asInt() : 0;
        failure["Result"] = false;
        failure["Message"] = message.str();
        failure["MethodName"] =
            request["MethodName"].kind() == JsonValue::kString ? request["MethodName"].asCString() : "";
        failure["MethodOutput"] = EmptyObject();
        response = std::move(failure);
    }
    finish();
}

void Tamrix::finish() {
    // finished_ makes later recvResponse calls return early. Stopping the I/O thread ends its loop
    // after this command, and responseEvent releases whoever waits for the result.
    finished_ = true;
    // On the I/O thread, inside its hand-over: the entry just leaves the list.
    if (entry_.serial != 0) session_.list.remove(entry_);
    session_.thread.stopFlag = true;
    session_.thread.wake();
    session_.responseEvent.signal();
}

void Tamrix::setConnected(bool value) {
    SyncLock lock(this);
    connected = value;
}

bool Tamrix::isConnected() {
    SyncLock lock(this);
    return connected;
}

void Tamrix::notifyConnect() {
    connectEvent.signal();
}

// Returns only Result, Message and MethodOutput. For a tunnelled command that succeeded, APIOutput
// is base64-decoded and parsed as JSON, and a body that does not parse throws JsonTypeMismatch.
JsonValue Tamrix::getResult() {
    JsonValue result;
    SyncLock lock(this);
    result["Result"] = response["Result"];
    result["Message"] = response["Message"];
    result["MethodOutput"] = response["MethodOutput"];
    if (!direct() && response["Result"].asBool()) {
        std::vector<std::uint8_t> bytes;
        Utilities::Base64::Decode(response["MethodOutput"]["APIOutput"].asCString(), bytes);
        JsonValue output;
        if (!output.fromString(std::string(bytes.begin(), bytes.end()))) throw Utilities::JsonTypeMismatch();
        result["MethodOutput"] = std::move(output);
    }
    return result;
}

// The raw bytes received, headers included; they stay after parsing.
const std::string& Tamrix::responseData() const {
    return received_;
}

// ---------------------------------------------------------------------------
// Commands

namespace {

// The argument count, then the address that comes first; the records name
// the command.
bool CheckAddress(const char* where, const char* countWord, const JsonValue& args, unsigned count,
                  unsigned expected, DualString& ip) {
    if (count != expected) {
        TLOG_ERROR("%s invalid argument %s(%d)", where, countWord, int(count));
        return false;
    }
    JsonValue list = args;
    ip = list[std::size_t{0}].asCString();
    if (!IsIpAddress(ip)) {
        TLOG_ERROR("%s invalid ip(%s)", where, ip.c_str());
        return false;
    }
    return true;
}

// The method and a Stub of its own: the start of every inner request.
void StartInner(JsonValue& inner, const char* method) {
    inner["MethodName"] = method;
    // Each inner request draws its own Stub; a tunnelled request gets a second, separate one for
    // the outer request in execute.
    inner["Stub"] = Tamrix::DrawStub();
}

}  // namespace

bool AddUserAPI::validateArg(const JsonValue& args, unsigned count) {
    DualString ip;
    // adduser takes exactly two arguments, an address and then a domain user name.
    if (!CheckAddress("[AddUserAPI::validateArg]", "count", args, count, 2, ip)) return false;
    JsonValue list = args;
    const DualString user = list[std::size_t{1}].asCString();
    DualString messages;
    if (!Utilities::ValidateDomainUserName(user, messages)) {
        TLOG_ERROR("[AddUserAPI::validateArg] invalid username(%s), errMsg(%s)", user.c_str(),
                   messages.c_str());
        return false;
    }
    return true;
}

DualString AddUserAPI::getName() {
    return "adduser";
}

bool AddUserAPI::buildRequest(const JsonValue& args, JsonValue& inner) {
    JsonValue list = args;
    StartInner(inner, "AddStaticUser");
    // Ip and UserName are copied unchanged from the arguments.
    inner["MethodInput"]["Ip"] = list[std::size_t{0}];
    inner["MethodInput"]["UserName"] = list[std::size_t{1}];
    inner["SharedAPIKey"] = apiKey.str();
    return true;
}

bool RemoveUserAPI::validateArg(const JsonValue& args, unsigned count) {
    DualString ip;
    // removeuser takes exactly one argument, the address.
    return CheckAddress("[RemoveUserAPI::validateArg]", "Count", args, count, 1, ip);
}

DualString RemoveUserAPI::getName() {
    return "removeuser";
}

bool RemoveUserAPI::buildRequest(const JsonValue& args, JsonValue& inner) {
    JsonValue list = args;
    StartInner(inner, "RemoveUsers");
    // MethodInput is an array holding the one address, unlike adduser's object.
    inner["MethodInput"][std::size_t{0}] = list[std::size_t{0}];
    inner["SharedAPIKey"] = apiKey.str();
    return true;
}

// version accepts any arguments and ignores them.
bool GetSSOVersionAPI::validateArg(const JsonValue&, unsigned) {
    return true;
}

DualString GetSSOVersionAPI::getName() {
    return "version";
}

bool GetSSOVersionAPI::buildRequest(const JsonValue&, JsonValue& inner) {
    StartInner(inner, "GetSSOVersion");
    inner["MethodInput"] = EmptyObject();
    inner["SharedAPIKey"] = apiKey.str();
    return true;
}

bool GetSSOSyncPingAPI::validateArg(const JsonValue&, unsigned count) {
    if (count == 0) return true;
    TLOG_ERROR("[GetSSOSyncPintAPI::validateArg] invalid argument Count(%d)", int(count));
    return false;
}

DualString GetSSOSyncPingAPI::getName() {
    return "syncping";
}

bool GetSSOSyncPingAPI::buildRequest(const JsonValue&, JsonValue& inner) {
    // Unlike the other commands, this one adds no SharedAPIKey.
    StartInner(inner, "VeldrakeSyncPing");
    inner["MethodInput"] = EmptyObject();
    return true;
}

void registerCommand(const DualString& name, TamrixFactory factory) {
    // try_emplace keeps the first factory registered under a name and ignores later ones.
    Registry().try_emplace(name, factory);
}

// Null when no command has that name.
TamrixFactory findCommand(const DualString& name) {
    const auto found = Registry().find(name);
    return found == Registry().end() ? nullptr : found->second;
}

// ---------------------------------------------------------------------------
// TamrixLog

bool TamrixLog::open() {
    // The log is Tamrix.log in the data folder, given to addStorage as a newly allocated LogFile.
    DualString path = Utilities::GetDataFolder();
    Utilities::Path::Append(path, "Tamrix.log");
    return addStorage(new Utilities::LogFile(path));
}

// One log for the program, created on first use.
TamrixLog& TamrixLog::instance() {
    static TamrixLog log;
    return log;
}
