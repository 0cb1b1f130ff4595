#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "PluginHost/SocketEventSet.h"

// What one socket reported in one wait, in the terms the entry codes are
// written from. Error values are non-zero for a failed event.
struct NetworkEvents {
    enum : std::uint32_t {
        kRead = 0x01,
        kWrite = 0x02,
        kAccept = 0x08,
        kConnect = 0x10,
        kClose = 0x20,
    };
    bool failed = false;  // the socket's events could not be read
    std::uint32_t events = 0;
    int readError = 0;
    int writeError = 0;
    int acceptError = 0;
    int connectError = 0;
    int closeError = 0;
};

// Platform side of the set: one record per watched socket, the wake
// descriptor and the wait itself.
struct SocketEventSet::Impl {
    struct Watch;

    Impl();
    ~Impl();

    // Combined interest last selected per socket (0 before the first).
    std::map<std::int32_t, std::uint32_t> masks;

    void watch(std::int32_t socket);
    void select(std::int32_t socket, std::uint32_t mask);
    // True when the descriptor now names another socket than at its selection.
    bool replaced(std::int32_t socket);
    void forget(std::int32_t socket);
    // Reports room to write once more, as to a new selection.
    void armWrite(std::int32_t socket);
    void wake();
    // Blocks until a watched socket reports, the wake is set or the time runs
    // out. False when no socket reported (the wake alone is then cleared).
    bool waitEvents(std::uint32_t milliseconds, std::vector<std::pair<std::int32_t, NetworkEvents>>& reports);

private:
    void refresh(std::int32_t socket, Watch& watch);
    NetworkEvents collect(std::int32_t socket, Watch& watch, short revents);

    std::map<std::int32_t, Watch> watches;
    int wakeFd = -1;
};
