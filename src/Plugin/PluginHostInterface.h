#pragma once

#include <cstdint>

#include "Utilities/DualString.h"
#include "Utilities/Log.h"

#define QM_PLUGIN_API __attribute__((visibility("default")))

class PluginJob;

// Everything a plug-in may ask of its host. Host and plug-ins are built
// against this one declaration and call it only through its virtual table, so
// the order of the operations is part of the contract. The host's one object
// lives for the whole process, so plug-ins never delete it.
class QM_PLUGIN_API PluginHostInterface {
public:
    virtual bool setLogLevel(const Utilities::DualString& levelName) = 0;
    virtual Utilities::Log* getLog() = 0;
    virtual Utilities::DualString getVersion() = 0;
    virtual Utilities::DualString getOption(const Utilities::DualString& optionName) = 0;
    virtual void* getPluginInterface(const Utilities::DualString& pluginName) = 0;
    virtual std::uint32_t nextJobId() = 0;
    virtual void setMaxBlockingThreads(std::uint32_t cap) = 0;
    virtual bool addJob(PluginJob* job) = 0;
    virtual bool addBlockingJob(PluginJob* job) = 0;
    virtual bool addDelayJob(PluginJob* job) = 0;
    virtual bool addIOJob(PluginJob* job) = 0;
    virtual bool removeIOJob(std::uint32_t jobId) = 0;

protected:
    PluginHostInterface() = default;
    ~PluginHostInterface() = default;
    PluginHostInterface(const PluginHostInterface&) = default;
    PluginHostInterface& operator=(const PluginHostInterface&) = default;
};
