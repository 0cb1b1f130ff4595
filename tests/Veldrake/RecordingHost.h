#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Plugin/PluginHostInterface.h"
#include "Plugin/PluginJob.h"
#include "Veldrake/VeldrakePlugin.h"

// A host that runs nothing: it keeps every submitted job with the operation
// that took it, and owns the jobs.
class RecordingHost : public PluginHostInterface {
public:
    struct Submission {
        std::string queue;  // "addJob", "addBlockingJob", "addDelayJob", "addIOJob"
        std::string name;
        std::uint32_t delay = 0;  // of a delay job
        PluginJob* job = nullptr;
    };

    bool setLogLevel(const Utilities::DualString& name) override {
        logLevel = name.str();
        return true;
    }
    Utilities::Log* getLog() override { return log; }
    Utilities::DualString getVersion() override { return "1.0.0"; }
    Utilities::DualString getOption(const Utilities::DualString&) override { return {}; }
    void* getPluginInterface(const Utilities::DualString&) override { return nullptr; }
    std::uint32_t nextJobId() override { return ++lastId; }
    void setMaxBlockingThreads(std::uint32_t value) override { cap = value; }
    bool addJob(PluginJob* job) override { return keep("addJob", job); }
    bool addBlockingJob(PluginJob* job) override { return keep("addBlockingJob", job); }
    bool addDelayJob(PluginJob* job) override { return keep("addDelayJob", job); }
    bool addIOJob(PluginJob* job) override { return keep("addIOJob", job); }
    bool removeIOJob(std::uint32_t) override { return false; }

    std::vector<Submission> submissions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return submissions_;
    }
    // Takes the jobs submitted so far out of the record (still owned here).
    std::vector<Submission> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(submissions_, {});
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const Submission& s : submissions()) out.push_back(s.queue + " " + s.name);
        return out;
    }

    // Called with each submission as it is kept, outside the record's lock.
    std::function<void(const Submission&)> onSubmit;
    Utilities::Log* log = nullptr;
    std::string logLevel;
    std::uint32_t cap = 0;
    std::atomic<std::uint32_t> lastId{0};

private:
    bool keep(const char* queue, PluginJob* job) {
        auto* delayJob = dynamic_cast<PluginDelayJob*>(job);
        const Submission submission{queue, job->name.str(), delayJob ? delayJob->delay : 0, job};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            submissions_.push_back(submission);
            owned_.emplace_back(job);
        }
        if (onSubmit) onSubmit(submission);
        return true;
    }

    std::mutex mutex_;
    std::vector<Submission> submissions_;
    std::vector<std::unique_ptr<PluginJob>> owned_;
};

// The agent's plug-in object on a recording host, as gPlugin for one test.
class AgentOnRecordingHost {
public:
    AgentOnRecordingHost() : plugin(nullptr, "Veldrake.so", &host) { previous_ = gPlugin.exchange(&plugin); }
    ~AgentOnRecordingHost() { gPlugin = previous_; }
    AgentOnRecordingHost(const AgentOnRecordingHost&) = delete;
    AgentOnRecordingHost& operator=(const AgentOnRecordingHost&) = delete;

    RecordingHost host;
    VeldrakePlugin plugin;

private:
    AgentPlugin* previous_ = nullptr;
};
