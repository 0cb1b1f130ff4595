#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

class PluginIOJob;

// One socket and the events its job waits for; every IO job carries one and
// the IO thread waits on copies of them.
struct SocketEventEntry {
    enum Interest : std::uint32_t {
        kInterestRead = 1,   // data, a connection to accept, or the close
        kInterestWrite = 2,  // room to write, or a completed connect
    };
    enum Event : std::uint32_t {
        kEventError = 1,
        kEventClosed = 2,
        kEventNothing = 3,
        kEventReady = 4,
        kEventConnected = 5,
    };

    std::uint32_t socket = 0;
    std::uint32_t interest = 0;
    std::uint32_t event = 0;
    PluginIOJob* owner = nullptr;
};

// Lets one thread wait for network events on many non-blocking sockets. The
// set keeps each socket's combined interest between waits, selects a socket
// again only when that interest changes and forgets sockets no entry names.
// Only the owning thread calls wait; any thread may call wake.
class SocketEventSet {
public:
    SocketEventSet();
    ~SocketEventSet();
    SocketEventSet(const SocketEventSet&) = delete;
    SocketEventSet& operator=(const SocketEventSet&) = delete;

    // Writes an event code into every entry. False at once for an empty
    // sequence; true after any wait, whatever ended it.
    bool wait(std::vector<SocketEventEntry>& entries);
    // The same with a time-out in milliseconds (0xFFFFFFFF: none).
    bool wait(std::vector<SocketEventEntry>& entries, std::uint32_t milliseconds);

    // Ends the wait in progress, or the next one. Stays set until a wait that
    // it alone ended.
    bool wake();

    // A job about to be deleted: a job made later at its address is a new
    // writer, to be told of the room there is.
    void forgetOwner(const PluginIOJob* owner);

    // The combined interest last selected for a socket; 0 when not watched.
    std::uint32_t getMask(std::int32_t socket) const;
    std::size_t getSocketCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    // The jobs of the last wait that waited for room to write, per socket.
    std::map<std::int32_t, std::set<const PluginIOJob*>> lastWriters;
};
