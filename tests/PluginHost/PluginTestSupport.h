/*
 * RecordingJobSink implements PluginJobSink for the host tests. Every call is noted as a string,
 * and each job call is noted with the job's kind as dynamic_cast finds it in this module. Each job
 * passed in is kept in a unique_ptr, so the sink deletes the jobs when it is destroyed. One mutex
 * guards both vectors, so calls may come from several threads.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Plugin/PluginJob.h"
#include "PluginHost/PluginHostInterfaceImpl.h"

// Stands in for the job dispatcher: notes what reached which operation, with
// the kind the host sees across the library boundary, and owns the jobs.
class RecordingJobSink : public PluginJobSink {
public:
    void setMaxBlockingThreads(std::uint32_t cap) override { note("cap " + std::to_string(cap)); }
    bool addJob(PluginJob* job) override { return keep("addJob", job); }
    bool addBlockingJob(PluginJob* job) override { return keep("addBlockingJob", job); }
    bool addDelayJob(PluginJob* job) override { return keep("addDelayJob", job); }
    bool addIOJob(PluginJob* job) override { return keep("addIOJob", job); }
    bool removeIOJob(std::uint32_t jobId) override {
        note("removeIOJob " + std::to_string(jobId));
        // Only id 7 counts as found.
        return jobId == 7;
    }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy taken under the lock.
        return calls_;
    }

private:
    static const char* kindOf(PluginJob* job) {
        // Blocking is checked before delay, so a job that casts to both is named blocking; a job
        // matching no kind is named plain.
        if (dynamic_cast<PluginBlockingJob*>(job)) return "blocking";
        if (dynamic_cast<PluginDelayJob*>(job)) return "delay";
        if (dynamic_cast<PluginIOJob*>(job)) return "io";
        return "plain";
    }
    bool keep(const char* operation, PluginJob* job) {
        // note takes the mutex itself, so it runs before this function locks, since one thread
        // cannot lock a std::mutex twice. A null job is noted and kept too, and every add reports
        // success.
        note(std::string(operation) + " " + (job ? kindOf(job) : "null"));
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.emplace_back(job);
        return true;
    }
    void note(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::unique_ptr<PluginJob>> jobs_;
};
