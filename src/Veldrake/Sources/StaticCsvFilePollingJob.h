#pragma once

#include <cstdint>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"

// ---------------------------------------------------------------------------
// Periodic jobs: each run leaves a fresh copy of itself on the delay list.

// Checks static.csv every 60 seconds (the file and its reading are
// StaticCsv's). It runs on a blocking thread: a check waits for a rewrite in
// progress and may read a long file, neither of which a thread that handles
// datagrams may do. False when the file could not be read; the next check is
// queued whatever the outcome.
class StaticCsvFilePollingJob : public PluginBlockingJob {
public:
    StaticCsvFilePollingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& path);
    bool doWork() override;
    bool runImplAfter(bool result) override;

    Utilities::DualString path;
};
