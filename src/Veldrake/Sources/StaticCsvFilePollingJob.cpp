/*
 * Runs one check of static.csv per job; the outcome only sets the job's result, and runImplAfter
 * always queues a fresh job for the next check on the delay list.
 */
#include "Veldrake/Sources/StaticCsvFilePollingJob.h"

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Veldrake/Table/StaticCsv.h"

using Utilities::DualString;

StaticCsvFilePollingJob::StaticCsvFilePollingJob(Plugin* plugin, std::uint32_t id, const DualString& path)
    : PluginBlockingJob(plugin, id, "StaticCsvFilePollingJob", 2, 60), path(path) {}

bool StaticCsvFilePollingJob::doWork() {
    DualString cause;
    // The reason text is not used here; any outcome other than kTakenIn makes the run report
    // false.
    return CheckStaticCsv(path, cause) == StaticCsvCheck::kTakenIn;
}

bool StaticCsvFilePollingJob::runImplAfter(bool) {
    SubmitNewJob<StaticCsvFilePollingJob>(plugin, &PluginHostInterface::addDelayJob, path);
    return true;
}
