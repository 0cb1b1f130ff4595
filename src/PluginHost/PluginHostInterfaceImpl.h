#pragma once

#include <cstdint>

#include "Plugin/PluginHostInterface.h"

class CommandLine;
class PluginList;

// What the host interface needs of the job dispatcher: the cap on blocking
// threads and the submission and removal of jobs.
class PluginJobSink {
public:
    virtual ~PluginJobSink() = default;
    virtual void setMaxBlockingThreads(std::uint32_t cap) = 0;
    // The non-blocking queue.
    virtual bool addJob(PluginJob* job) = 0;
    virtual bool addBlockingJob(PluginJob* job) = 0;
    virtual bool addDelayJob(PluginJob* job) = 0;
    virtual bool addIOJob(PluginJob* job) = 0;
    virtual bool removeIOJob(std::uint32_t jobId) = 0;
};

// The host's one implementation of the interface handed to every plug-in; it
// must outlive every plug-in, so the host keeps it to the end of the process.
class PluginHostInterfaceImpl final : public PluginHostInterface {
public:
    // The command line may be null (no options).
    PluginHostInterfaceImpl(Utilities::Log* log, const CommandLine* commandLine, PluginList& plugins,
                            PluginJobSink& jobs);

    // Sets the host's own verbosity: debug 8, info 7, notice 6, warning 5,
    // error 4, default 5, names compared without case.
    bool setLogLevel(const Utilities::DualString& levelName) override;
    Utilities::Log* getLog() override;
    Utilities::DualString getVersion() override;
    // The value of the first option of exactly that name (dashes included).
    Utilities::DualString getOption(const Utilities::DualString& optionName) override;
    // The interface object of the first plug-in whose own name is exactly that.
    void* getPluginInterface(const Utilities::DualString& pluginName) override;
    // Process-wide, from 1, distinct across threads; wraps at 32 bits.
    std::uint32_t nextJobId() override;
    void setMaxBlockingThreads(std::uint32_t cap) override;
    bool addJob(PluginJob* job) override;
    bool addBlockingJob(PluginJob* job) override;
    bool addDelayJob(PluginJob* job) override;
    bool addIOJob(PluginJob* job) override;
    bool removeIOJob(std::uint32_t jobId) override;

private:
    Utilities::Log* log_;
    const CommandLine* commandLine_;
    PluginList& plugins_;
    PluginJobSink& jobs_;
};
