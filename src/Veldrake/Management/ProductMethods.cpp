/*
 * Answers three console methods that change nothing: the product version, queuing a feedback post,
 * and the platform question. Each clears its output and returns true, so none of them reports a
 * failure to the caller.
 */
#include "Veldrake/Management/ProductMethods.h"

#include <filesystem>
#include <functional>
#include <new>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Utilities/ProductInfo.h"
#include "Veldrake/Management/MethodSupport.h"
#include "Veldrake/Management/PostingJobs.h"
#include "Veldrake/VeldrakeHost.h"

using Utilities::DualString;
using Utilities::JsonValue;

// ---------------------------------------------------------------------------
// Version, feedback, platform and the command-line client's tunnel

bool GetSSOVersionMethod::executeImpl(JsonValue&, JsonValue& output) {
    DualString version;
    // On a failed read the reply carries an empty Version instead of failing the call.
    if (!Utilities::ProductInfo::GetProductVersion(version)) version = DualString();
    output.clear();
    output["Version"] = version.str();
    return true;
}

bool SendFeedbackMethod::executeImpl(JsonValue& input, JsonValue& output) {
    // All four keys are read before anything is queued, so a missing key throws and no job is
    // created.
    MethodInput in(input);
    const DualString subject = in.text("Subject");
    const DualString email = in.text("Email");
    const DualString name = in.text("Name");
    const DualString comment = in.text("Comment");

    AgentPlugin* plugin = gPlugin.load();
    PluginHostInterface* host = HostOf(plugin);
    // Without a host nothing is queued, yet the reply still says Success.
    if (host != nullptr) {
        // The job goes on the delay queue with delay 0 and takes the host's next job id.
        SubmitJob(host, &PluginHostInterface::addDelayJob,
                  new (std::nothrow)
                      FeedbackSendingJob(plugin, host->nextJobId(), 0, subject, email, name, comment));
    }
    output.clear();
    output["Result"] = "Success";
    return true;
}

bool IsLinuxMethod::executeImpl(JsonValue&, JsonValue& output) {
    output.clear();
    // A constant false; the input is ignored.
    output["Result"] = false;
    return true;
}
