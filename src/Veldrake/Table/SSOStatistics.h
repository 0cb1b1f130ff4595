#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/Sync.h"

// One day of logins of a user or an IP, by the source that identified them.
struct UserStatisticsBucket {
    std::uint32_t wmi = 0;                 // IdentifyMechanism 2
    std::uint32_t netAPI = 0;              // 1
    std::uint32_t dcLog = 0;               // 4
    std::uint32_t exchangeLog = 0;         // 8
    std::uint32_t pollingDCLog = 0;        // 16
    std::uint32_t pollingExchangeLog = 0;  // 32
    std::uint32_t pollingDCSession = 0;    // 64
    std::uint32_t pollingEDirectory = 0;   // 128
    std::uint32_t pollingCSVFile = 0;      // 1024
    std::uint64_t startTime = 0;           // seconds since 1970
};

// Appliance counters, by the number passed to SSOStatistics::addUTMStatistic.
inline constexpr std::uint32_t kUTMCounterCount = 13;
inline constexpr const char* kUTMCounterNames[kUTMCounterCount] = {
    "pingReq",
    "synReq",
    "userQueryByLogSuccess",
    "userQueryByWMISuccess",
    "userQueryByNetAPISuccess",
    "userQueryByLogFalure",
    "userQueryByWMIFalure",
    "userQueryByNetAPIFalure",
    "loginNotify",
    "logoutNotify",
    "userLoginNotificationVerifyFalure",
    "userLogoutNotificationVerifyFalure",
    "userQueryFailedNotificationVerifyFalure",
};

// One hour of an appliance's traffic.
struct UTMStatisticsBucket {
    std::array<std::uint32_t, kUTMCounterCount> counters{};
    std::uint64_t startTime = 0;  // seconds since 1970
};

// The addresses a user logged in from, with counts; idle is set to 7 at every
// login and lowered by each daily shift.
struct UserIpCounts {
    std::map<Utilities::DualString, std::uint32_t> ips;
    std::uint32_t idle = 7;
};

// A user name or IP with its counters summed over the whole history.
struct StatisticsSummary {
    Utilities::DualString key;
    std::uint32_t wmi = 0;
    std::uint32_t netAPI = 0;
    std::uint32_t dcLog = 0;
    std::uint32_t exchangeLog = 0;
    std::uint32_t pollingDCLog = 0;
    std::uint32_t pollingExchangeLog = 0;
    std::uint32_t pollingDCSession = 0;
    std::uint32_t pollingEDirectory = 0;
    std::uint32_t pollingCSVFile = 0;
};

// Order of summaries. Category (case ignored): a counter name by that sum,
// "ips" by the number of addresses of the key's user (from ipCount; 0 without
// it), "ip" by address, anything else by the key ignoring case. Non-zero
// ascending puts smaller keys first. A strict weak ordering in both directions.
class StatisticsComparator {
public:
    using IpCount = std::function<std::uint32_t(const Utilities::DualString& user)>;

    StatisticsComparator(int ascending, const Utilities::DualString& category, IpCount ipCount = {});
    bool operator()(const StatisticsSummary& a, const StatisticsSummary& b) const;

private:
    enum class Key { kCounter, kIps, kIp, kName };
    int compare(const StatisticsSummary& a, const StatisticsSummary& b) const;

    int ascending_;
    Key key_ = Key::kName;
    std::uint32_t StatisticsSummary::*counter_ = nullptr;
    IpCount ipCount_;
};

// Login counts per user and per IP in daily buckets (seven kept), appliance
// traffic in hourly buckets (168 kept). Every operation takes the object's
// (recursive) lock; code reading the maps directly holds it too.
class SSOStatistics : public Utilities::SyncResource {
public:
    // Seconds since 1970; tests set their own.
    using Clock = std::function<std::int64_t()>;

    explicit SSOStatistics(Clock clock = {});
    ~SSOStatistics() override;

    // False, nothing recorded, for an empty user, "\" or "/", or an empty IP.
    bool addLogin(const Utilities::DualString& user, const Utilities::DualString& ip,
                  std::uint32_t mechanism);
    // False for an empty IP; numbers above 12 count nothing.
    bool addUTMStatistic(const Utilities::DualString& ip, std::uint32_t number);

    // Append one summary per key (map order), then sort them.
    void getStatisticsByUser(const Utilities::DualString& category, int ascending,
                             std::vector<StatisticsSummary>& summaries);
    void getStatisticsByIP(const Utilities::DualString& category, int ascending,
                           std::vector<StatisticsSummary>& summaries);

    std::map<Utilities::DualString, std::uint32_t> getUserIps(const Utilities::DualString& user);
    // "a;b;c" in map order.
    static Utilities::DualString joinIps(const std::map<Utilities::DualString, std::uint32_t>& ips);

    // Daily: histories keep 7 buckets; users idle for seven shifts are dropped.
    void shiftUserStatistics();
    // Hourly: appliance histories keep 168 buckets.
    void shiftUTMStatistics();

    // Start of the current local hour, seconds since 1970.
    std::uint64_t currentHourStart() const;

    using UserHistories = std::map<Utilities::DualString, std::vector<UserStatisticsBucket>>;
    UserHistories userStatistics;  // by user name, oldest bucket first
    UserHistories ipStatistics;    // by IP
    std::map<Utilities::DualString, std::vector<UTMStatisticsBucket>> utmStatistics;  // by appliance IP
    std::map<Utilities::DualString, UserIpCounts> userIps;                            // by user name

private:
    void summarize(const UserHistories& histories, const Utilities::DualString& category, int ascending,
                   std::vector<StatisticsSummary>& summaries);

    Clock clock_;
};

// The agent's statistics, built when the library loads.
extern SSOStatistics gSSOStatistics;
