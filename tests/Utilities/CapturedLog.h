#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/Log.h"

// Keeps the records written to a channel; safe for writers on any thread.
class CapturingLogStorage : public Utilities::LogStorage {
public:
    bool write(const Utilities::LogRecord& record) override {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.push_back(record);
        return true;
    }
    std::vector<Utilities::LogRecord> records() {
        std::lock_guard<std::mutex> guard(mutex_);
        return records_;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& record : records()) out.push_back(record.getMessage().str());
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.clear();
    }
    bool contains(const std::string& message) {
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

private:
    std::mutex mutex_;
    std::vector<Utilities::LogRecord> records_;
};

// A channel that passes every level and keeps its records. With `global` it
// also stands in for Utilities::gLog, with the verbosity raised to debug, until
// it goes out of scope.
class CapturedLog {
public:
    explicit CapturedLog(bool global = true) : global_(global) {
        log_.addStorage(storage_);
        if (global_) {
            previous_ = Utilities::gLog.exchange(&log_);
            previousLevel_ = Utilities::gLogLevel.exchange(8);
        }
    }
    ~CapturedLog() {
        if (global_) {
            Utilities::gLog.store(previous_);
            Utilities::gLogLevel.store(previousLevel_);
        }
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    Utilities::Log* channel() { return &log_; }
    std::vector<Utilities::LogRecord> records() { return storage_->records(); }
    std::vector<std::string> messages() { return storage_->messages(); }
    bool contains(const std::string& message) { return storage_->contains(message); }
    void clear() { storage_->clear(); }

private:
    bool global_;
    Utilities::Log log_{8};
    CapturingLogStorage* storage_ = new CapturingLogStorage;  // owned by log_
    Utilities::Log* previous_ = nullptr;
    std::uint32_t previousLevel_ = 7;
};
