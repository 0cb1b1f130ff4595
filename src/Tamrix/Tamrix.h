#pragma once

// The command-line client's exchange with the agent: the command base that
// connects, sends one request and checks the answer; the I/O thread that
// waits on the sockets and decides connects and reads; the list of sockets
// it watches; and the four commands with their registry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PluginHost/SocketEventSet.h"
#include "PluginHost/Thread.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Utilities/Log.h"
#include "Utilities/Socket.h"
#include "Utilities/Sync.h"

class Tamrix;

// The agent's ports the commands call: the management server with its tunnel,
// and the sync server.
constexpr int kManagementPort = 12348;
constexpr int kSyncPort = 2260;

// An answer is refused past this many bytes.
constexpr std::size_t kMaxResponseSize = 16u * 1024 * 1024;

// One socket the I/O thread watches, with the command that owns it. The
// serial tells a later attempt on a reused descriptor from this one.
struct RpcIOEntry {
    SocketEventEntry entry;
    Tamrix* owner = nullptr;
    std::uint64_t serial = 0;
};

// The sockets of the running commands, in the order they were added.
class RpcIOList : public Utilities::SyncResource {
public:
    void add(const RpcIOEntry& entry);
    // The entry with that serial; nothing when there is none.
    void remove(const RpcIOEntry& entry);
    // Copies interest and event into the entry with that serial.
    void update(const RpcIOEntry& entry);
    bool contains(const RpcIOEntry& entry);
    std::deque<RpcIOEntry> copy();
    std::uint64_t nextSerial() { return ++serial_; }

private:
    std::deque<RpcIOEntry> entries_;
    std::atomic<std::uint64_t> serial_{0};
};

// Waits on the listed sockets for at most the rest of the current command's
// time budget, decides connect attempts and hands readable connections to
// their command. Once the budget is spent an answer is still awaited for one
// more time-out period before the command fails.
class RpcIOThread : public Utilities::Thread {
public:
    RpcIOThread(RpcIOList& list);
    ~RpcIOThread() override;

    bool runImpl() override;
    std::uint32_t wait(std::uint32_t milliseconds) override;
    bool wake() override;

    // The command's time budget starts now.
    void markStart();
    // Milliseconds since markStart, 32-bit like the budget.
    std::uint32_t elapsed() const;
    std::uint32_t budget() const { return static_cast<std::uint32_t>(timeout) * 1000u; }
    // Blocks the caller until no entry is being handed to its command; a
    // command that has left the list is never called after this returns.
    void quiesce();

    std::atomic<std::int32_t> timeout{5};   // seconds
    std::atomic<std::int32_t> idleWait{5};  // seconds

private:
    void onePass();
    void handle(RpcIOEntry& item);

    RpcIOList& list_;
    SocketEventSet events_;
    std::deque<RpcIOEntry> snapshot_;
    std::vector<SocketEventEntry> waitEntries_;
    std::atomic<bool> started_{false};
    std::atomic<std::int64_t> startTicks_{0};  // steady clock, nanoseconds
    std::mutex dispatch_;
};

// The objects one client run shares between its main thread and its I/O
// thread. The program has one; tests make one per run.
struct TamrixSession {
    TamrixSession() : thread(list) {}
    RpcIOList list;
    RpcIOThread thread;
    Utilities::Event responseEvent;
    // Starts the thread and waits until it waits; the number of 1-ms polls.
    int start();
    // Stops the thread and joins it.
    void stop();
};

// The session the commands use.
TamrixSession& CurrentSession();
// Makes `session` the current one (null: the program's own).
void SetCurrentSession(TamrixSession* session);

// Base of every command: one exchange over one TCP connection.
class Tamrix : public Utilities::SyncResource {
public:
    Tamrix(const Utilities::DualString& server, int port, bool verbose, int tries, int waitretries,
           const Utilities::DualString& apiKey);
    ~Tamrix() override;

    virtual bool validateArg(const Utilities::JsonValue& args, unsigned count) = 0;
    virtual Utilities::DualString getName() = 0;
    virtual bool buildRequest(const Utilities::JsonValue& args, Utilities::JsonValue& inner) = 0;
    // True when the request goes straight to the method, without the tunnel.
    virtual bool direct() const { return false; }

    // Connects, builds and sends; false with a message otherwise. Main thread.
    bool execute(const Utilities::JsonValue& args, Utilities::DualString& message);
    // "Result", "Message" and "MethodOutput"; the tunnel's APIOutput is
    // unwrapped when Result is true. After the response event.
    Utilities::JsonValue getResult();

    bool init(Utilities::DualString& message);
    bool send(const std::string& text, int& error);
    static std::string buildRequestHeader(unsigned length);

    // I/O thread.
    bool recvResponse(const SocketEventEntry& entry);
    bool receiveAll(std::string& data, int& error);
    bool parseResp(const std::string& data);
    void failResponse(const Utilities::DualString& message);
    void setConnected(bool connected);
    bool isConnected();
    void notifyConnect();
    // Whether a connect was started on the socket (its address converted).
    bool connectStarted() const { return connectStarted_; }

    // The bytes of the answer as they came.
    const std::string& responseData() const;

    // A pseudo-random 15-bit draw taken modulo 32767.
    static int DrawStub();

protected:
    Utilities::DualString server;
    int port;
    bool verbose;
    int tries;
    int waitretries;
    Utilities::DualString apiKey;

private:
    // Whether the bytes gathered so far hold a whole answer, can never become
    // one, or may still.
    enum class Completeness { kComplete, kNever, kMaybe };
    Completeness completeness(const std::string& data) const;
    void finish();
    void forgetEntry();

    std::unique_ptr<Utilities::TcpSocket> socket;
    Utilities::JsonValue request;
    Utilities::JsonValue response;
    bool connected = false;
    bool connectStarted_ = false;
    bool finished_ = false;
    Utilities::Event connectEvent;
    RpcIOEntry entry_;
    std::string received_;
    TamrixSession& session_;
};

// A command on its fixed port; `create` is its factory.
template <class Command, int Port>
class TamrixCommand : public Tamrix {
public:
    using Tamrix::Tamrix;
    static Tamrix* create(const Utilities::DualString& server, bool verbose, int tries, int waitretries,
                          const Utilities::DualString& apiKey) {
        return new Command(server, Port, verbose, tries, waitretries, apiKey);
    }
};

// adduser <IP> <domain\user>: AddStaticUser through the tunnel.
class AddUserAPI : public TamrixCommand<AddUserAPI, kManagementPort> {
public:
    using TamrixCommand::TamrixCommand;
    bool validateArg(const Utilities::JsonValue& args, unsigned count) override;
    Utilities::DualString getName() override;
    bool buildRequest(const Utilities::JsonValue& args, Utilities::JsonValue& inner) override;
};

// removeuser <IP>: RemoveUsers through the tunnel.
class RemoveUserAPI : public TamrixCommand<RemoveUserAPI, kManagementPort> {
public:
    using TamrixCommand::TamrixCommand;
    bool validateArg(const Utilities::JsonValue& args, unsigned count) override;
    Utilities::DualString getName() override;
    bool buildRequest(const Utilities::JsonValue& args, Utilities::JsonValue& inner) override;
};

// version: GetSSOVersion through the tunnel.
class GetSSOVersionAPI : public TamrixCommand<GetSSOVersionAPI, kManagementPort> {
public:
    using TamrixCommand::TamrixCommand;
    bool validateArg(const Utilities::JsonValue& args, unsigned count) override;
    Utilities::DualString getName() override;
    bool buildRequest(const Utilities::JsonValue& args, Utilities::JsonValue& inner) override;
};

// syncping: VeldrakeSyncPing called directly on the sync port; the sync server
// has no tunnel and asks no key.
class GetSSOSyncPingAPI : public TamrixCommand<GetSSOSyncPingAPI, kSyncPort> {
public:
    using TamrixCommand::TamrixCommand;
    bool validateArg(const Utilities::JsonValue& args, unsigned count) override;
    Utilities::DualString getName() override;
    bool buildRequest(const Utilities::JsonValue& args, Utilities::JsonValue& inner) override;
    bool direct() const override { return true; }
};

using TamrixFactory = Tamrix* (*)(const Utilities::DualString& server, bool verbose, int tries,
                                  int waitretries, const Utilities::DualString& apiKey);

// Inserts only when the name is not registered yet.
void registerCommand(const Utilities::DualString& name, TamrixFactory factory);
// Exact name; null when unknown.
TamrixFactory findCommand(const Utilities::DualString& name);

// The client's log channel: Tamrix.log in the agent's data folder.
class TamrixLog : public Utilities::Log {
public:
    TamrixLog() : Utilities::Log(8) {}
    bool open();
    static TamrixLog& instance();
};

#define TLOG_DEBUG(...) QLOG_UNPLACED(&TamrixLog::instance(), ::Utilities::kLogDebug, __VA_ARGS__)
#define TLOG_INFO(...) QLOG_UNPLACED(&TamrixLog::instance(), ::Utilities::kLogInfo, __VA_ARGS__)
#define TLOG_ERROR(...) QLOG_ERROR(&TamrixLog::instance(), __VA_ARGS__)

namespace TamrixPlatform {
// A zero-time look at a socket whose connect has begun: true when it failed.
bool ConnectFailed(Utilities::SocketHandle socket);
// Waits up to the time for room to write; false when none came.
bool WaitWritable(Utilities::SocketHandle socket, std::uint32_t milliseconds);
}  // namespace TamrixPlatform
