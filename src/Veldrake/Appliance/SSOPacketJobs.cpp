#include "Veldrake/Appliance/SSOPacketJobs.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "SSOCore/AgentLog.h"
#include "SSOCore/LogThrottle.h"
#include "Utilities/Log.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/VeldrakeHost.h"

using Utilities::DualString;
using Utilities::SyncLock;

namespace {

// 65,536 bytes hold any UDP payload.
constexpr std::size_t kReceiveBufferSize = 65536;
// Receive and send buffers of the packet socket.
constexpr int kSocketBufferSize = 4 * 1024 * 1024;
// Datagrams read per run of the receiving job at most.
constexpr std::size_t kReceiveBatch = 64;

// Written only by SSOInitJob; the mutex keeps a reader's copy whole.
struct PacketSocketState {
    std::mutex mutex;
    std::shared_ptr<Utilities::UdpSocket> socket;
    SocketEventEntry receiveEntry{0xFFFFFFFFu, 0, 0, nullptr};
    SocketEventEntry sendEntry{0xFFFFFFFFu, 0, 0, nullptr};
};

PacketSocketState& PacketSocket() {
    static PacketSocketState* const state = new PacketSocketState;  // outlives every job thread
    return *state;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queues

SSOPacketQueue::SSOPacketQueue(const char* name, std::size_t maxRecords, std::size_t maxBytes)
    : name_(name), maxRecords_(maxRecords), maxBytes_(maxBytes) {}

SSOPacketQueue::~SSOPacketQueue() {
    for (SSOPacketRecord* record : records_) delete record;
    for (SSOPacketQueueWatcher* watcher : watchers_) delete watcher;
}

bool SSOPacketQueue::addWatcher(SSOPacketQueueWatcher* watcher) {
    if (watcher == nullptr) return false;
    SyncLock lock(this);
    watchers_.push_back(watcher);
    return true;
}

std::string SSOPacketQueueWatcher::describePushed(const SSOPacketRecord&) {
    return {};
}

void SSOPacketQueueWatcher::afterPacketPushed(const std::string&) {}

bool SSOPacketQueue::push(SSOPacketRecord* record) {
    if (record == nullptr) return false;
    std::vector<std::pair<SSOPacketQueueWatcher*, std::string>> told;
    bool queued = false;
    {
        SyncLock lock(this);
        if (records_.size() < maxRecords_ && record->length <= maxBytes_ - bytes_) {
            records_.push_back(record);
            bytes_ += record->length;
            told.reserve(watchers_.size());
            for (SSOPacketQueueWatcher* watcher : watchers_) {
                watcher->onPacketPushed(record);
                told.emplace_back(watcher, watcher->describePushed(*record));
            }
            queued = true;
        } else {
            ++dropped_;
        }
    }
    if (queued) {
        // The queue keeps its watchers for good, so they outlive the lock.
        for (const auto& [watcher, line] : told) watcher->afterPacketPushed(line);
        return true;
    }
    delete record;
    char text[160];
    std::snprintf(text, sizeof text, "%s packet queue is full, datagram dropped, records(%zu), bytes(%zu)", name_,
                  maxRecords_, maxBytes_);
    gPacketLogThrottle.write(gAgentLog.load(), Utilities::kLogWarning, std::string("queue:") + name_, text);
    return false;
}

bool SSOPacketQueue::pop(SSOPacketRecord*& record) {
    SyncLock lock(this);
    if (records_.empty()) return false;
    record = records_.front();
    records_.pop_front();
    bytes_ -= record->length;
    return true;
}

std::size_t SSOPacketQueue::size() {
    SyncLock lock(this);
    return records_.size();
}

std::uint64_t SSOPacketQueue::dropped() {
    SyncLock lock(this);
    return dropped_;
}

bool SSOPacketQueue::pop(std::unique_ptr<SSOPacketRecord>& record) {
    SSOPacketRecord* raw = nullptr;
    if (!pop(raw)) return false;
    record.reset(raw);
    return true;
}

// ---------------------------------------------------------------------------
// Socket

std::shared_ptr<Utilities::UdpSocket> GetPacketSocket() {
    std::lock_guard<std::mutex> lock(PacketSocket().mutex);
    return PacketSocket().socket;
}

SocketEventEntry GetPacketReceiveEntry() {
    std::lock_guard<std::mutex> lock(PacketSocket().mutex);
    return PacketSocket().receiveEntry;
}

SocketEventEntry GetPacketSendEntry() {
    std::lock_guard<std::mutex> lock(PacketSocket().mutex);
    return PacketSocket().sendEntry;
}

SSOInitJob::SSOInitJob(Plugin* plugin, std::uint32_t id, const DualString& bindIp, std::uint16_t port)
    : PluginDelayJob(plugin, id, "SSOInitJob", 1, 1), bindIp(bindIp), port(port) {}

bool SSOInitJob::runImpl() {
    PacketSocketState& state = PacketSocket();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.socket.reset();
    }
    // Published only once bound: a sending job never sees an unbound socket,
    // which the system would bind to a port of its own choosing.
    std::shared_ptr<Utilities::UdpSocket> socket =
        Utilities::UdpSocket::Create(bindIp.str().find(':') != std::string::npos);
    if (!socket) {
        bindError = Utilities::System::GetLastError();
        return false;
    }
    // Room for a burst of requests while the job threads are busy: with the
    // system's default a scheduling pause of a few milliseconds at load
    // drops datagrams.
    socket->setBufferSizes(kSocketBufferSize);
    if (socket->bind(bindIp, port) != 0) {
        bindError = Utilities::System::GetLastError();
        QLOG_ERROR(gAgentLog.load(), "Failed to bind ip(%s), port(%u)", bindIp.c_str(), unsigned(port));
        QLOG_ERROR(gAgentLog.load(), "UDP socket cannot bind, ip(%s), port(%u), lastError(%u), message(%s)",
                   bindIp.c_str(), unsigned(port), unsigned(bindError),
                   Utilities::SocketErrorMessage(bindError).c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.socket = socket;
        state.receiveEntry.socket = static_cast<std::uint32_t>(socket->getHandle());
        state.receiveEntry.interest = SocketEventEntry::kInterestRead;
        state.sendEntry.socket = static_cast<std::uint32_t>(socket->getHandle());
        state.sendEntry.interest = SocketEventEntry::kInterestWrite;
    }
    PluginHostInterface* host = HostOf(plugin);
    if (host == nullptr) return false;
    return SubmitJob(host, &PluginHostInterface::addIOJob,
                     new (std::nothrow) SSOPacketReceivingJob(plugin, host->nextJobId()));
}

// ---------------------------------------------------------------------------
// Receiving and sending

namespace {

// Whether two addresses name one host, whatever their ports.
bool SameHost(const Utilities::SocketAddress& a, const Utilities::SocketAddress& b) {
    const int family = a.family();
    if (family != b.family()) return false;
    // The IPv4 address sits at bytes 4-7, the IPv6 address at bytes 8-23.
    if (family == AF_INET) return std::memcmp(a.bytes + 4, b.bytes + 4, 4) == 0;
    if (family == AF_INET6) return std::memcmp(a.bytes + 8, b.bytes + 8, 16) == 0;
    return false;
}

// Turns away datagrams of senders that are no appliance, as dispatch would:
// a flood of them then takes no room in the inbound queue and makes no
// handling job. A run of one sender's datagrams is looked up and counted
// once, so each further datagram of a flood costs one compare.
class SenderCheck {
public:
    ~SenderCheck() { report(); }
    bool isAppliance(const Utilities::SocketAddress& peer) {
        if (rejected_ > 0 && SameHost(peer, last_)) {
            ++rejected_;
            return false;
        }
        report();
        DualString ip;
        Utilities::Socket::SocketAddressToIp(peer, ip);
        if (gVeldrakeConfig.isApplianceIp(ip)) return true;
        last_ = peer;
        ip_ = ip.str();
        rejected_ = 1;
        return false;
    }

private:
    void report() {
        if (rejected_ == 0) return;
        gPacketLogThrottle.write(gAgentLog.load(), Utilities::kLogError, "unknown:" + ip_,
                                 "Could not get appliance info, ip(" + ip_ + ")", {},
                                 LogThrottle::Clock::now(), rejected_);
        rejected_ = 0;
    }

    Utilities::SocketAddress last_;
    std::string ip_;
    std::uint64_t rejected_ = 0;
};

}  // namespace

SSOPacketReceivingJob::SSOPacketReceivingJob(Plugin* plugin, std::uint32_t id)
    : PluginIOJob(plugin, id, "SSOPacketReceivingJob", 1, GetPacketReceiveEntry()) {}

bool SSOPacketReceivingJob::runImpl() {
    const std::shared_ptr<Utilities::UdpSocket> socket = GetPacketSocket();
    if (!socket) return false;
    // One IO thread runs the job at a time; the buffers serve every run. They
    // are left uninitialised, so only the pages datagrams touch are resident.
    if (!buffers) {
        buffers.reset(new (std::nothrow) std::uint8_t[kReceiveBatch * kReceiveBufferSize]);
        if (!buffers) return false;
    }
    Utilities::UdpSocket::Datagram slots[kReceiveBatch];
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        slots[i].buffer = buffers.get() + i * kReceiveBufferSize;
        slots[i].size = kReceiveBufferSize;
    }
    // What has arrived is read in one call, which saves a wait on the socket
    // and a system call per datagram; the bound keeps the thread's other
    // sockets served.
    std::size_t count = 0;
    if (const int error = socket->receiveMany(slots, kReceiveBatch, count); error != 0) {
        // Readiness is level-triggered: a datagram another run took leaves
        // nothing to read, which is no fault.
        if (error == int(Utilities::SocketError::kWouldBlock)) return true;
        // An ICMP port unreachable for an earlier reply: the appliance has gone.
        if (error == int(Utilities::SocketError::kConnectionReset) ||
            error == int(Utilities::SocketError::kConnectionRefused)) {
            QLOG_DEBUG(gAgentLog.load(), "Previous ::sendto resulted in an ICMP Port Unreachable message");
            return true;
        }
        QLOG_ERROR(gAgentLog.load(), "recvfrom failed, lastError(%d)", error);
        return false;
    }
    SenderCheck senders;
    for (std::size_t i = 0; i < count; ++i) {
        const Utilities::UdpSocket::Datagram& datagram = slots[i];
        if (datagram.fromLength <= 8) {
            QLOG_ERROR(gAgentLog.load(), "Invalid SSO packet");
            continue;
        }
        if (!senders.isAppliance(datagram.from)) continue;
        auto record = std::make_unique<SSOPacketRecord>();
        record->peer = datagram.from;
        record->length = static_cast<std::uint16_t>(datagram.received);
        record->data.reset(new (std::nothrow) std::uint8_t[datagram.received > 0 ? datagram.received : 1]);
        if (!record->data) return false;
        std::copy(datagram.buffer, datagram.buffer + datagram.received, record->data.get());
        gInboundPacketQueue.push(record.release());
    }
    return true;
}

DualString SSOPacketReceivingJob::description() {
    char text[32];
    std::snprintf(text, sizeof text, "socket(%d)", static_cast<int>(socketEntry.socket));
    return text;
}

// Carries the replies the handling job could not send itself: as urgent as
// that job, so they do not wait behind management calls either.
SSOPacketSendingJob::SSOPacketSendingJob(std::uint32_t id)
    : PluginIOJob(gPlugin.load(), id, "SSOPacketSendingJob", 0, GetPacketSendEntry()) {}

namespace {

// Sends the record; false with the error record when it cannot go. With
// dontWait a full send buffer is no error: kWouldBlock comes back instead.
bool SendRecord(const SSOPacketRecord& record, bool dontWait, int& error) {
    // Before a successful bind nothing can be sent; the record is dropped.
    const std::shared_ptr<Utilities::UdpSocket> socket = GetPacketSocket();
    if (!socket) {
        QLOG_ERROR(gAgentLog.load(), "Failed to send SSO packet, no bound socket");
        error = 0;
        return false;
    }
    error = socket->sendTo(record.data.get(), record.length, record.peer, dontWait);
    if (error == 0) return true;
    if (!(dontWait && error == int(Utilities::SocketError::kWouldBlock)))
        QLOG_ERROR(gAgentLog.load(), "sentto failed, lastError(%d)", error);
    return false;
}

}  // namespace

bool SSOPacketSendingJob::runImpl() {
    std::unique_ptr<SSOPacketRecord> record;
    if (!gOutboundPacketQueue.pop(record)) return true;
    int error = 0;
    return SendRecord(*record, false, error);
}

bool sendSSOReply(std::unique_ptr<SSOPacketRecord> record, bool dumpWanted) {
    if (!record) return false;
    int error = 0;
    // With the dump wanted the outbound queue's watcher writes it; and a
    // full send buffer leaves the datagram to the sending job, so no job
    // thread waits on the socket.
    if (!dumpWanted) {
        if (SendRecord(*record, true, error)) return true;
        if (error != int(Utilities::SocketError::kWouldBlock)) return false;
    }
    return gOutboundPacketQueue.push(record.release());
}

// ---------------------------------------------------------------------------
// Dump

bool dumpSSOPacket(const SSOPacketRecord& record, DualString& text) {
    DualString ip;
    Utilities::Socket::SocketAddressToIp(record.peer, ip);
    ApplianceInfo appliance;
    if (!gVeldrakeConfig.getApplianceByIp(ip, appliance)) {
        char line[256];
        std::snprintf(line, sizeof line, "Could not get appliance info, ip(%s)", ip.c_str());
        text = line;
        return false;
    }
    std::vector<std::uint8_t> packet;
    if (record.length < kSSOIvSize || !record.data ||
        !decryptSSOPacket(record.data.get(), record.length, appliance.SharedKey, packet) ||
        packet.size() < kSSOHeaderSize) {
        char line[256];
        std::snprintf(line, sizeof line, "Failed to decrypt sso packet, ip(%s)", ip.c_str());
        text = line;
        return false;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "SSO Packet, ip(%s), version(%u), type(%u), length(%hu), id(%u), signature(%u)\r\n",
                  ip.c_str(), unsigned(packet[0]), unsigned(packet[1]),
                  static_cast<unsigned short>((packet[2] << 8) | packet[3]), ReadBE32(&packet[4]), ReadBE32(&packet[8]));
    std::string dump = line;
    for (const SSOTlvView& attribute : ReadSSOAttributes(packet)) dump += DescribeSSOTlv(attribute) + "\r\n";
    text = dump;
    return true;
}
