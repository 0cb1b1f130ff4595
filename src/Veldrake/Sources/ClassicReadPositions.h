#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

// Where the Security-log reading of each server stands, for the life of the
// process: the first record no read of it has handed over yet, and the
// records that count as Historical (those the log held when the first read
// of the process began). A poll that failed, a poller made again, or a
// monitor's catch-up after its subscription broke, goes on from there, so
// what the server logged while it could not be read is announced. Keyed by
// server and reader: a server polled both as a domain controller and as an
// Exchange server hands every record to each.
//
// It also knows which servers could not be read before their first read of
// the process: the records such a server logged meanwhile cannot be told
// from those it held at the start.
class ClassicReadPositions {
public:
    struct Plan {
        std::uint32_t first = 0;           // the record to read from
        std::uint32_t historicalUpTo = 0;  // records up to it are Historical
        bool resumed = false;              // an earlier read handed records over
        bool cleared = false;              // the log's numbers fell below ours
        bool lost = false;                 // records not handed over are gone from the log
        std::uint32_t lostFrom = 0;        // then: the first of them
    };

    // Where a poll of the log as it is now (oldest record, record count)
    // begins. The first poll of a key reads from seekBack records before the
    // end and counts what the log holds as Historical. A later one reads from
    // the first record not handed over; records that the log dropped (wrapped
    // past, or cleared while records after ours were still unread) or that
    // lie before the seek-back window are lost. A log cleared once every
    // record was read lost nothing.
    Plan begin(const std::string& key, std::uint32_t oldest, std::uint32_t count, std::uint32_t seekBack);
    // Every record below next was handed over; time is the newest TimeCreated
    // among them. Records may follow.
    void advance(const std::string& key, std::uint32_t next, std::uint64_t time = 0);
    // A read found nothing after the records handed over.
    void reachedEnd(const std::string& key);
    // The newest TimeCreated handed over by the key's reads; 0 when none is
    // known.
    std::uint64_t lastTime(const std::string& key);

    enum class Delivery { kFirst, kNew, kAgain };
    // A record delivered as it was written (a subscription): kAgain when a
    // read of the key already handed it over, kFirst when nothing of the key
    // was read before it.
    Delivery deliver(const std::string& key, std::uint32_t number, std::uint64_t time);

    // A read of the server's log of that kind failed; before any read of it
    // succeeded, that marks the server unread at its first read.
    void readFailed(const std::string& server, std::uint32_t logKind);
    // The first read of a key of that server and log: true when a read of it
    // failed before any succeeded.
    bool firstRead(const std::string& server, std::uint32_t logKind);

    // Forgets everything, as a fresh process has it.
    void clear();

private:
    struct Position {
        std::uint32_t next = 0;
        std::uint32_t historicalUpTo = 0;
        std::uint64_t lastTime = 0;  // newest TimeCreated handed over
        bool atEnd = false;          // the last look found nothing unread
    };

    static std::string serverKey(const std::string& server, std::uint32_t logKind);

    std::mutex mutex_;  // guards positions_, read_ and unread_; held for no read of a log
    std::map<std::string, Position> positions_;
    std::set<std::string> read_;    // servers and logs read once
    std::set<std::string> unread_;  // servers and logs that failed before that
};

extern ClassicReadPositions gClassicReadPositions;
