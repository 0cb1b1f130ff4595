#pragma once

#include <cstdint>

// What the test plug-ins offer the host and the tests through getInterface.
class TestPluginInterface {
public:
    // The plug-in's own verbosity, which the host's setLogLevel must not touch.
    virtual std::uint32_t moduleLogLevel() = 0;
    // Submits one delay, one blocking and one IO job through the host; the
    // number the host accepted.
    virtual int submitJobs(std::uint32_t socket) = 0;
    virtual int stopCount() = 0;

protected:
    ~TestPluginInterface() = default;
};
