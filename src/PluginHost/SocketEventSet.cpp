/*
 * Gathers the entries' interests per socket, has the platform record select a socket again only
 * when its combined interest changed or its descriptor was reused, re-arms write readiness for
 * writers new to an already selected socket, and forgets sockets no entry names. It then waits
 * once and turns each socket's report into a code for every entry on that socket. lastWriters
 * carries the write-waiting jobs from one wait to the next.
 */
#include "PluginHost/SocketEventSet.h"

#include <map>
#include <set>

#include "PluginHost/Posix/SocketEventSetImpl.h"

namespace {

std::uint32_t Code(int error) {
    return error == 0 ? SocketEventEntry::kEventReady : SocketEventEntry::kEventError;
}

// The code an entry gets from its socket's report; the order of the tests
// decides which event wins when several came together.
std::uint32_t EntryCode(std::uint32_t interest, const NetworkEvents& ne) {
    // For a read interest the tests run read, close, accept, connect: a report with both kRead and
    // kClose gives kEventReady, and the close shows only in a later wait.
    if (ne.failed) return SocketEventEntry::kEventError;
    if (interest == SocketEventEntry::kInterestRead) {
        if (ne.events & NetworkEvents::kRead) return Code(ne.readError);
        if (ne.events & NetworkEvents::kClose) {
            return ne.closeError == 0 ? SocketEventEntry::kEventClosed : SocketEventEntry::kEventError;
        }
        if (ne.events & NetworkEvents::kAccept) return Code(ne.acceptError);
        if (ne.events & NetworkEvents::kConnect) {
            return ne.connectError == 0 ? SocketEventEntry::kEventConnected : SocketEventEntry::kEventError;
        }
    } else if (interest == SocketEventEntry::kInterestWrite) {
        if (ne.events & NetworkEvents::kWrite) return Code(ne.writeError);
    }
    return SocketEventEntry::kEventNothing;
}

}  // namespace

SocketEventSet::SocketEventSet() : impl(std::make_unique<Impl>()) {}

SocketEventSet::~SocketEventSet() = default;

bool SocketEventSet::wait(std::vector<SocketEventEntry>& entries) {
    return wait(entries, 0xFFFFFFFF);
}

bool SocketEventSet::wait(std::vector<SocketEventEntry>& entries, std::uint32_t milliseconds) {
    // Returns before the forget loop, so an empty call leaves every watched socket selected as
    // before.
    if (entries.empty()) return false;

    std::map<std::int32_t, std::uint32_t> wanted;
    std::map<std::int32_t, std::set<const PluginIOJob*>> writers;
    for (SocketEventEntry& entry : entries) {
        entry.event = SocketEventEntry::kEventNothing;
        // Interests on one socket are OR-ed: a read entry and a write entry on socket 5 give mask
        // 3.
        wanted[static_cast<std::int32_t>(entry.socket)] |= entry.interest;
        if (entry.interest == SocketEventEntry::kInterestWrite)
            writers[static_cast<std::int32_t>(entry.socket)].insert(entry.owner);
    }
    for (const auto& [socket, mask] : wanted) {
        impl->watch(socket);
        // A descriptor number closed and reused between two waits is a new
        // socket: its predecessor's close must not stay reported for it.
        if (impl->masks[socket] != mask || impl->replaced(socket)) {
            impl->select(socket, mask);
        } else if (const auto found = writers.find(socket); found != writers.end()) {
            // A writer that joins a socket already selected for writing has
            // not been told of the room there is.
            const auto before = lastWriters.find(socket);
            for (const PluginIOJob* owner : found->second) {
                if (before == lastWriters.end() || !before->second.contains(owner)) {
                    impl->armWrite(socket);
                    break;
                }
            }
        }
    }
    // Replaced only after the loop, which compares against the previous wait's writers.
    lastWriters = std::move(writers);
    for (auto it = impl->masks.begin(); it != impl->masks.end();) {
        const std::int32_t socket = it->first;
        // Advanced before forget, so that forget may erase the current entry.
        ++it;
        if (!wanted.contains(socket)) impl->forget(socket);
    }

    std::vector<std::pair<std::int32_t, NetworkEvents>> reports;
    // Nothing reported: every entry keeps kEventNothing from the first loop.
    if (!impl->waitEvents(milliseconds, reports)) return true;
    for (const auto& [socket, ne] : reports) {
        for (SocketEventEntry& entry : entries) {
            // Each entry is coded from its own interest, so a read and a write entry on one socket
            // may get different codes.
            if (static_cast<std::int32_t>(entry.socket) == socket)
                entry.event = EntryCode(entry.interest, ne);
        }
    }
    return true;
}

void SocketEventSet::forgetOwner(const PluginIOJob* owner) {
    // Emptied sets stay in the map until the next wait replaces it.
    for (auto& [socket, owners] : lastWriters) owners.erase(owner);
}

bool SocketEventSet::wake() {
    impl->wake();
    return true;
}

std::uint32_t SocketEventSet::getMask(std::int32_t socket) const {
    auto it = impl->masks.find(socket);
    return it == impl->masks.end() ? 0 : it->second;
}

std::size_t SocketEventSet::getSocketCount() const {
    return impl->masks.size();
}
