#pragma once

// The appliance transport: the one UDP socket, the jobs that read from and
// write to it, and the inbound and outbound packet queues between them and
// the rest of the agent.

#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Plugin/PluginJob.h"
#include "SSOCore/SSOPacket.h"
#include "Utilities/DualString.h"
#include "Utilities/Socket.h"
#include "Utilities/Sync.h"

// Told of every record pushed on a queue, on the pushing thread. The first
// two steps run with the queue's lock held, while the record is surely
// queued: they only look at it and prepare. The last runs once the lock is
// let go, so what may wait (a log write) holds up no other user of the queue;
// the record may be taken by then and is not handed to it.
class SSOPacketQueueWatcher {
public:
    virtual ~SSOPacketQueueWatcher() = default;
    virtual void onPacketPushed(SSOPacketRecord* record) = 0;
    // A line to write about the record (its dump); empty for none.
    virtual std::string describePushed(const SSOPacketRecord& record);
    // Writes that line, and starts the work the record needs.
    virtual void afterPacketPushed(const std::string& line);
};

// First-in first-out queue of datagrams. It owns the records while they are
// queued and the watchers from their registration on.
class SSOPacketQueue : public Utilities::SyncResource {
public:
    // Unbounded.
    SSOPacketQueue() = default;
    // At most that many records and that many data bytes queued; a push past
    // either is dropped and counted, with one warning per minute naming the
    // queue.
    SSOPacketQueue(const char* name, std::size_t maxRecords, std::size_t maxBytes);
    ~SSOPacketQueue() override;

    // False for null.
    bool addWatcher(SSOPacketQueueWatcher* watcher);
    // Appends the record, then tells every watcher in registration order,
    // still under the lock, and once more after it. False for null, and for a record past the
    // bounds, which is freed here: the queue owns every record handed to it.
    bool push(SSOPacketRecord* record);
    // The oldest record and its ownership; false when empty.
    bool pop(SSOPacketRecord*& record);
    bool pop(std::unique_ptr<SSOPacketRecord>& record);

    std::size_t size();
    // Records refused by the bounds since the queue was made.
    std::uint64_t dropped();

private:
    std::deque<SSOPacketRecord*> records_;
    std::deque<SSOPacketQueueWatcher*> watchers_;
    const char* name_ = "";
    std::size_t maxRecords_ = SIZE_MAX;
    std::size_t maxBytes_ = SIZE_MAX;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
};

// Bounds of the inbound queue: what a flood may hold of the agent's memory.
constexpr std::size_t kInboundQueueMaxRecords = 4096;
constexpr std::size_t kInboundQueueMaxBytes = 16 * 1024 * 1024;

// Received datagrams, and datagrams to send.
extern SSOPacketQueue gInboundPacketQueue;
extern SSOPacketQueue gOutboundPacketQueue;

// The bound UDP socket, or null. The jobs hold a reference while they use it,
// so a later bind attempt never closes it under them.
std::shared_ptr<Utilities::UdpSocket> GetPacketSocket();
// The socket entries the receiving and sending jobs copy: invalid until a
// successful bind.
SocketEventEntry GetPacketReceiveEntry();
SocketEventEntry GetPacketSendEntry();

// Binds the UDP socket and registers the receiving job.
class SSOInitJob : public PluginDelayJob {
public:
    SSOInitJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& bindIp, std::uint16_t port);

    bool runImpl() override;

    Utilities::DualString bindIp;
    std::uint16_t port;
    // Why the last run found no bound socket (the system's error code).
    std::uint32_t bindError = 0;
};

// Each time the socket is readable, reads what has arrived (up to a batch)
// and queues it inbound.
class SSOPacketReceivingJob : public PluginIOJob {
public:
    SSOPacketReceivingJob(Plugin* plugin, std::uint32_t id);

    bool runImpl() override;
    Utilities::DualString description() override;

private:
    std::unique_ptr<std::uint8_t[]> buffers;  // one whole datagram per slot of a batch
};

// Sends the oldest outbound record, whichever push created the job.
class SSOPacketSendingJob : public PluginIOJob {
public:
    explicit SSOPacketSendingJob(std::uint32_t id);

    bool runImpl() override;
};

// A reply of the handling job: sent at once from the calling thread, or,
// when the send would wait or the outbound dump is wanted, queued outbound
// for the sending job. False when it was neither sent nor queued.
bool sendSSOReply(std::unique_ptr<SSOPacketRecord> record, bool dumpWanted);

// The record as readable text for SSOPacket.log; false with a one-line
// failure text. Writes no log record.
bool dumpSSOPacket(const SSOPacketRecord& record, Utilities::DualString& text);
