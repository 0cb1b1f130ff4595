#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Where the classic Security-log reading of each server stands, for the life
// of the process: the first record no poll of it has handed over yet, and the
// records that count as Historical (those the log held when the first poll of
// the process began). A poll that failed, or a poller made again, goes on
// from there, so what the server logged while it could not be read is
// announced. Keyed by server and reader: a server polled both as a domain
// controller and as an Exchange server hands every record to each.
class ClassicReadPositions {
public:
    struct Plan {
        std::uint32_t first = 0;           // the record to read from
        std::uint32_t historicalUpTo = 0;  // records up to it are Historical
        bool resumed = false;              // an earlier poll handed records over
        bool lost = false;                 // records not handed over are gone from the log
        std::uint32_t lostFrom = 0;        // then: the first of them
    };

    // Where a poll of the log as it is now (oldest record, record count)
    // begins. The first poll of a key reads from seekBack records before the
    // end and counts what the log holds as Historical. A later one reads from
    // the first record not handed over; records that the log dropped (wrapped
    // past, or cleared: its numbers fell below ours) or that lie before the
    // seek-back window are lost.
    Plan begin(const std::string& key, std::uint32_t oldest, std::uint32_t count, std::uint32_t seekBack);
    // Every record below next was handed over.
    void advance(const std::string& key, std::uint32_t next);
    // Forgets every position, as a fresh process has them.
    void clear();

private:
    struct Position {
        std::uint32_t next = 0;
        std::uint32_t historicalUpTo = 0;
    };

    std::mutex mutex_;  // guards positions_; held for no read of a log
    std::map<std::string, Position> positions_;
};

extern ClassicReadPositions gClassicReadPositions;
