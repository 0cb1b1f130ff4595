/*
 * Keeps per-user, per-address and per-address UTM login counts in time buckets and reports sorted
 * totals. A login is counted into the newest bucket of the user's and the address's history by its
 * identify mechanism, and the addresses each user logged in from are tallied with an idle
 * countdown. The shift methods, called from outside, open a new bucket stamped with the current
 * local hour, drop the oldest beyond 7 (user and address) or 168 (UTM) buckets, and forget users
 * idle for seven shifts. Summaries add up all of a key's buckets and sort them by a chosen
 * counter, address count, address or name. All members are used under the object's lock.
 */
#include "Veldrake/Table/SSOStatistics.h"

#include <algorithm>
#include <ctime>

#include "Utilities/Network.h"

using Utilities::DualString;
using Utilities::SyncLock;

namespace {

constexpr std::size_t kDailyBucketsKept = 7;
constexpr std::size_t kHourlyBucketsKept = 168;
// Shifts a user survives without a login before forgetting: idle is reset to this on each login
// and counted down per shift.
constexpr std::uint32_t kIdleShifts = 7;

struct Counter {
    const char* name;
    std::uint32_t mechanism;
    std::uint32_t UserStatisticsBucket::*bucket;
    std::uint32_t StatisticsSummary::*summary;
};

#define QM_COUNTER(field, code) \
    { #field, code, &UserStatisticsBucket::field, &StatisticsSummary::field }
// Maps each counter's name, its identify-mechanism code, and its field in a bucket and in a
// summary; the name is what a sort category is matched against.
const Counter kCounters[] = {
    QM_COUNTER(wmi, 2),
    QM_COUNTER(netAPI, 1),
    QM_COUNTER(dcLog, 4),
    QM_COUNTER(exchangeLog, 8),
    QM_COUNTER(pollingDCLog, 16),
    QM_COUNTER(pollingExchangeLog, 32),
    QM_COUNTER(pollingDCSession, 64),
    QM_COUNTER(pollingEDirectory, 128),
    QM_COUNTER(pollingCSVFile, 1024),
};
#undef QM_COUNTER

// Exact match only, so a value combining several codes, such as 3, finds no counter.
const Counter* FindCounter(std::uint32_t mechanism) {
    for (const Counter& counter : kCounters) {
        if (counter.mechanism == mechanism) return &counter;
    }
    return nullptr;
}

void CountLogin(std::vector<UserStatisticsBucket>& history, std::uint32_t mechanism,
                std::uint64_t hourStart) {
    // The first login for a key opens its first bucket; later ones count into the newest bucket
    // until a shift adds another.
    if (history.empty()) {
        history.emplace_back();
        history.back().startTime = hourStart;
    }
    // An unknown mechanism still creates the bucket but counts nothing.
    if (const Counter* counter = FindCounter(mechanism)) ++(history.back().*counter->bucket);
}

template <typename Bucket>
void Shift(std::vector<Bucket>& history, std::size_t kept, std::uint64_t hourStart) {
    // Keeps at most kept buckets: with 7 held, the oldest is dropped and the new one makes 7
    // again.
    if (history.size() >= kept) history.erase(history.begin());
    history.emplace_back();
    history.back().startTime = hourStart;
}

template <typename Number>
int CompareNumbers(Number a, Number b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sorting

StatisticsComparator::StatisticsComparator(int ascending, const DualString& category, IpCount ipCount)
    : ascending_(ascending), ipCount_(std::move(ipCount)) {
    // A category naming a counter, compared ignoring case, sorts by that counter's summed value.
    for (const Counter& counter : kCounters) {
        if (category.compareNoCase(counter.name) == 0) {
            key_ = Key::kCounter;
            counter_ = counter.summary;
            return;
        }
    }
    if (category.compareNoCase("ips") == 0) {
        key_ = Key::kIps;
    } else if (category.compareNoCase("ip") == 0) {
        key_ = Key::kIp;
    }
}

int StatisticsComparator::compare(const StatisticsSummary& a, const StatisticsSummary& b) const {
    switch (key_) {
        case Key::kCounter:
            return CompareNumbers(a.*counter_, b.*counter_);
        case Key::kIps:
            // Without an address-count function, every pair compares equal under this key.
            return ipCount_ ? CompareNumbers(ipCount_(a.key), ipCount_(b.key)) : 0;
        case Key::kIp:
            return Utilities::Network::CompareIp(a.key, b.key);
        case Key::kName:
            break;
    }
    // Name order, ignoring case; also where any unmatched category ends up.
    return a.key.compareNoCase(b.key);
}

bool StatisticsComparator::operator()(const StatisticsSummary& a, const StatisticsSummary& b) const {
    const int order = compare(a, b);
    // Nonzero ascending sorts smallest first, zero largest first; equal keys give false either
    // way, so the ordering stays strict for std::sort.
    return ascending_ != 0 ? order < 0 : order > 0;
}

// ---------------------------------------------------------------------------
// Statistics

SSOStatistics::SSOStatistics(Clock clock) : clock_(std::move(clock)) {
    // Without a clock given, the wall clock in seconds is used.
    if (!clock_) clock_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

SSOStatistics::~SSOStatistics() = default;

std::uint64_t SSOStatistics::currentHourStart() const {
    const time_t now = static_cast<time_t>(clock_());
    std::tm local{};
    // If the local time cannot be found, the moment itself is used, unrounded.
    if (localtime_r(&now, &local) == nullptr) return static_cast<std::uint64_t>(now);
    // Taking the local minutes and seconds off the moment itself: rebuilding
    // the hour with mktime could land an hour off inside a daylight-saving
    // change, even after the moment.
    return static_cast<std::uint64_t>(now - local.tm_min * 60 - local.tm_sec);
}

bool SSOStatistics::addLogin(const DualString& user, const DualString& ip, std::uint32_t mechanism) {
    // Empty users, a bare "\\" or "/", and empty addresses are refused and counted nowhere.
    if (user.empty() || user == "\\" || user == "/" || ip.empty()) return false;
    SyncLock lock(this);
    const std::uint64_t hourStart = currentHourStart();
    CountLogin(userStatistics[user], mechanism, hourStart);
    CountLogin(ipStatistics[ip], mechanism, hourStart);
    UserIpCounts& counts = userIps[user];
    // Counts logins per address for the user; the number of distinct addresses is what the "ips"
    // sort uses.
    ++counts.ips[ip];
    counts.idle = kIdleShifts;
    return true;
}

bool SSOStatistics::addUTMStatistic(const DualString& ip, std::uint32_t number) {
    if (ip.empty()) return false;
    SyncLock lock(this);
    std::vector<UTMStatisticsBucket>& history = utmStatistics[ip];
    if (history.empty()) {
        history.emplace_back();
        history.back().startTime = currentHourStart();
    }
    // An out-of-range counter number is ignored but still returns true, after the first bucket has
    // been created.
    if (number < kUTMCounterCount) ++history.back().counters[number];
    return true;
}

void SSOStatistics::summarize(const UserHistories& histories, const DualString& category, int ascending,
                              std::vector<StatisticsSummary>& summaries) {
    SyncLock lock(this);
    // Results are appended to summaries without clearing it, and the sort below covers everything
    // in it, earlier entries included; with no histories the vector is left unsorted.
    if (histories.empty()) return;
    for (const auto& [key, history] : histories) {
        StatisticsSummary summary;
        summary.key = key;
        for (const UserStatisticsBucket& bucket : history) {
            // Each summary field is the sum over every bucket still kept for the key.
            for (const Counter& counter : kCounters) summary.*counter.summary += bucket.*counter.bucket;
        }
        summaries.push_back(std::move(summary));
    }
    // The lock is held throughout, so the counts are read in place.
    auto ipCount = [this](const DualString& user) -> std::uint32_t {
        const auto found = userIps.find(user);
        return found == userIps.end() ? 0 : static_cast<std::uint32_t>(found->second.ips.size());
    };
    std::sort(summaries.begin(), summaries.end(), StatisticsComparator(ascending, category, ipCount));
}

void SSOStatistics::getStatisticsByUser(const DualString& category, int ascending,
                                        std::vector<StatisticsSummary>& summaries) {
    SyncLock lock(this);
    summarize(userStatistics, category, ascending, summaries);
}

void SSOStatistics::getStatisticsByIP(const DualString& category, int ascending,
                                      std::vector<StatisticsSummary>& summaries) {
    SyncLock lock(this);
    summarize(ipStatistics, category, ascending, summaries);
}

std::map<DualString, std::uint32_t> SSOStatistics::getUserIps(const DualString& user) {
    SyncLock lock(this);
    const auto found = userIps.find(user);
    // Returns a copy, empty for an unknown user, so it can be used after the lock is released.
    return found == userIps.end() ? std::map<DualString, std::uint32_t>() : found->second.ips;
}

// Joins the addresses with ';' in the map's order; an empty map gives an empty string.
DualString SSOStatistics::joinIps(const std::map<DualString, std::uint32_t>& ips) {
    std::string joined;
    bool first = true;
    for (const auto& [ip, count] : ips) {
        if (!first) joined += ';';
        joined += ip.str();
        first = false;
    }
    return joined;
}

void SSOStatistics::shiftUserStatistics() {
    SyncLock lock(this);
    const std::uint64_t hourStart = currentHourStart();
    for (auto& [user, history] : userStatistics) Shift(history, kDailyBucketsKept, hourStart);
    for (auto& [ip, history] : ipStatistics) Shift(history, kDailyBucketsKept, hourStart);
    // Example: after a login idle is 7; shifts bring it to 6, 5, 4, 3, 2, 1, and the seventh shift
    // without a login erases the user's entry and their user history.
    for (auto entry = userIps.begin(); entry != userIps.end();) {
        if (entry->second.idle < 2) {
            userStatistics.erase(entry->first);
            entry = userIps.erase(entry);
        } else {
            --entry->second.idle;
            ++entry;
        }
    }
}

void SSOStatistics::shiftUTMStatistics() {
    SyncLock lock(this);
    const std::uint64_t hourStart = currentHourStart();
    // UTM histories have no idle countdown; they keep up to 168 buckets.
    for (auto& [ip, history] : utmStatistics) Shift(history, kHourlyBucketsKept, hourStart);
}
