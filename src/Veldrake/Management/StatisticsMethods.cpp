/*
 * Serves the three statistics RPC methods. The two paged lists share ListStatistics: it reads the
 * paging keys, refuses bad values before touching the output, has gSSOStatistics sort the
 * summaries, cuts one page with SpanOfPage and writes one entry per summary with every counter of
 * kStatisticsCounters. The UTM method copies one appliance's bucket history while holding the
 * statistics lock, then lists it after the lock is released.
 */
#include "Veldrake/Management/StatisticsMethods.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Veldrake/Management/MethodChecks.h"
#include "Veldrake/Management/MethodSupport.h"
#include "Veldrake/Table/SSOStatistics.h"

using Utilities::DualString;
using namespace MethodChecks;
using Utilities::JsonValue;
using Utilities::SyncLock;

// ---------------------------------------------------------------------------
// Statistics

namespace {

// Pairs a reply key with a pointer to the summary member holding that count, so one loop fills
// every counter of an entry the same way.
struct StatisticsCounter {
    const char* key;
    std::uint32_t StatisticsSummary::*value;
};
// The rows' order is the order in which the keys are set in each entry.
constexpr StatisticsCounter kStatisticsCounters[] = {
    {"WMI", &StatisticsSummary::wmi},
    {"NetAPI", &StatisticsSummary::netAPI},
    {"DCLog", &StatisticsSummary::dcLog},
    {"ExchangeLog", &StatisticsSummary::exchangeLog},
    {"PollingDCLog", &StatisticsSummary::pollingDCLog},
    {"PollingExchangeLog", &StatisticsSummary::pollingExchangeLog},
    {"PollingDCSession", &StatisticsSummary::pollingDCSession},
    {"PollingEDirectory", &StatisticsSummary::pollingEDirectory},
    {"PollingCSVFile", &StatisticsSummary::pollingCSVFile},
};

enum class StatisticsBy { kUser, kIp };

// Set as the method's message whenever ListStatistics refuses the input.
constexpr const char* kStatisticsRefused = " input data is not valid!";

// Both paged statistics methods: read, check, sort, page, fill. False, with
// the output left alone, when the paging values or the category are refused.
bool ListStatistics(StatisticsBy by, JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString category = in.text("sortCategory");
    // MethodInput::number casts a signed value to unsigned: a negative size becomes huge rather
    // than zero, and a page of -1 reads as 4294967295, which SpanOfPage clamps to the last page.
    const std::uint32_t size = in.number("size");
    const std::uint32_t page = in.number("page");
    const std::uint32_t order = in.number("order");
    // A sort column that belongs to the other list is refused, compared case-insensitively: "ip"
    // for the user list, "userName" or "ips" for the address list.
    const bool foreignColumn = by == StatisticsBy::kUser ? category.compareNoCase("ip") == 0
                                                         : OneOfNoCase(category, {"userName", "ips"});
    // The refusal comes before output.clear(), so a refused call leaves the output as it was.
    if (size == 0 || order > 1 || foreignColumn) return false;

    std::vector<StatisticsSummary> summaries;
    if (by == StatisticsBy::kUser) {
        gSSOStatistics.getStatisticsByUser(category, static_cast<int>(order), summaries);
    } else {
        gSSOStatistics.getStatisticsByIP(category, static_cast<int>(order), summaries);
    }
    // Example: 25 summaries, size 10, page 5 give totalPage 3, the page clamped to 2, begin 20 and
    // end 25.
    const PageSpan span = SpanOfPage(summaries.size(), size, page);

    output.clear();
    output["totalPage"] = static_cast<long long>(span.totalPage);
    // An empty list leaves span.page below zero; this reply shows 0 instead.
    output["current"] = static_cast<long long>(span.page < 0 ? 0 : span.page);
    JsonValue& data = output["Data"];
    data.makeArray();
    for (std::uint64_t position = span.begin; position < span.end; ++position) {
        const StatisticsSummary& summary = summaries[position];
        // Entries are numbered from the page's first position, so Data always starts at index 0.
        JsonValue& entry = data[position - span.begin];
        entry[by == StatisticsBy::kUser ? "userName" : "ip"] = summary.key.str();
        for (const StatisticsCounter& counter : kStatisticsCounters) entry[counter.key] = summary.*counter.value;
        if (by == StatisticsBy::kUser) {
            // Each user's addresses are fetched per entry and joined into one text by joinIps.
            entry["ips"] = SSOStatistics::joinIps(gSSOStatistics.getUserIps(summary.key)).str();
        }
    }
    return true;
}

}  // namespace

bool GetStatisticsByUserMethod::executeImpl(JsonValue& input, JsonValue& output) {
    if (ListStatistics(StatisticsBy::kUser, input, output)) return true;
    setMessage(kStatisticsRefused);
    return false;
}

bool GetStatisticsByIPMethod::executeImpl(JsonValue& input, JsonValue& output) {
    if (ListStatistics(StatisticsBy::kIp, input, output)) return true;
    setMessage(kStatisticsRefused);
    return false;
}

bool GetUTMStatisticsMethod::executeImpl(JsonValue&, JsonValue& output) {
    std::vector<UTMStatisticsBucket> history;
    {
        // The lock is held only while the history is copied; the reply is built after it is
        // released.
        SyncLock lock(gSSOStatistics);
        // utmStatistics is keyed by address, so begin() is the entry whose key sorts first; an
        // empty map yields an empty Data array.
        if (!gSSOStatistics.utmStatistics.empty()) history = gSSOStatistics.utmStatistics.begin()->second;
    }
    output.clear();
    JsonValue& data = output["Data"];
    data.makeArray();
    for (size_t i = 0; i < history.size(); ++i) {
        JsonValue& bucket = data[i];
        // One key per counter, named from kUTMCounterNames in counter order.
        for (std::uint32_t n = 0; n < kUTMCounterCount; ++n) bucket[kUTMCounterNames[n]] = history[i].counters[n];
        bucket["time"] = static_cast<long long>(history[i].startTime);
    }
    return true;
}
