// The user table at a million users: adding, looking up and updating by
// address, one sorted page of 1,000 as the management server lists it, and
// the resident memory each user costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Veldrake/Table/UserLookupTable.h"

namespace {

constexpr std::uint32_t kUsers = 1000000;
constexpr std::size_t kPageSize = 1000;

std::string IpOf(std::uint32_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "10.%u.%u.%u", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    return text;
}

// A user as a domain-controller log would report one; names and times do not
// follow address order.
UserInfo UserOf(std::uint32_t i) {
    const std::uint32_t scrambled = (i * 2654435761u) % kUsers;
    char name[40];
    std::snprintf(name, sizeof name, "CORP\\user%07u", scrambled);
    UserInfo info;
    info.Ip = IpOf(i);
    info.UserName = name;
    info.SessionId = i + 1;
    info.IdentifyMechanism = 4;
    info.LoginTime = 1700000000 + scrambled;
    info.RefreshTime = info.LoginTime;
    info.SourceIp = "10.255.0.1";
    return info;
}

std::vector<Utilities::DualString>& Ips() {
    static std::vector<Utilities::DualString> ips = [] {
        std::vector<Utilities::DualString> all;
        all.reserve(kUsers);
        for (std::uint32_t i = 0; i < kUsers; ++i) all.emplace_back(IpOf(i));
        return all;
    }();
    return ips;
}

void Fill(UserLookupTable& table) {
    for (std::uint32_t i = 0; i < kUsers; ++i) table.addOrUpdateUser(Ips()[i], UserOf(i), true);
}

UserLookupTable& FullTable() {
    static UserLookupTable* table = [] {
        auto* t = new UserLookupTable;
        Fill(*t);
        return t;
    }();
    return *table;
}

std::uint64_t ResidentBytes() {
    unsigned long size = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(statm);
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Pseudo-random positions, so look-ups do not walk the tree in order.
struct Positions {
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state % kUsers;
    }
    std::uint32_t state = 12345;
};

// Runs first, in a fresh process, so that the growth is the table's own.
void BM_ResidentMemoryPerUser(benchmark::State& state) {
    Ips();
    for (auto _ : state) {
        const std::uint64_t before = ResidentBytes();
        auto table = std::make_unique<UserLookupTable>();
        Fill(*table);
        // With the sort index's scratch array, as after the first listing.
        std::deque<UserInfo> page;
        table->getSortedUsers(UserInfoComparator(1, "UserName"), 0, kPageSize, page);
        const std::uint64_t after = ResidentBytes();
        state.counters["bytes_per_user"] = static_cast<double>(after - before) / kUsers;
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ResidentMemoryPerUser)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AddMillionUsers(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto table = std::make_unique<UserLookupTable>();
        state.ResumeTiming();
        Fill(*table);
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_AddMillionUsers)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GetUser(benchmark::State& state) {
    UserLookupTable& table = FullTable();
    Positions positions;
    UserInfo out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.getUser(Ips()[positions.next()], out));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetUser);

void BM_GetUnknownUser(benchmark::State& state) {
    UserLookupTable& table = FullTable();
    const Utilities::DualString unknown = "192.168.1.1";
    UserInfo out;
    for (auto _ : state) benchmark::DoNotOptimize(table.getUser(unknown, out));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetUnknownUser);

// Field-wise update as agent synchronisation applies a peer's change.
void BM_UpdateUser(benchmark::State& state) {
    UserLookupTable& table = FullTable();
    Positions positions;
    for (auto _ : state) {
        const std::uint32_t i = positions.next();
        const UserInfo before = UserOf(i);
        UserInfo after = before;
        after.RefreshTime += 60;
        benchmark::DoNotOptimize(table.updateUser(before, after));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateUser);

// A known address reported again: replaced whole, watchers told.
void BM_AddOrUpdateKnownUser(benchmark::State& state) {
    UserLookupTable& table = FullTable();
    Positions positions;
    for (auto _ : state) {
        const std::uint32_t i = positions.next();
        benchmark::DoNotOptimize(table.addOrUpdateUser(Ips()[i], UserOf(i), true));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddOrUpdateKnownUser);

// The management server's page: keys read from the index beside the table,
// the page selected and sorted, only its users copied out. The first call of
// a process also pays the page faults of the scratch array.
void SortedPage(benchmark::State& state, const char* category) {
    UserLookupTable& table = FullTable();
    const std::size_t page = 500;
    for (auto _ : state) {
        std::deque<UserInfo> out;
        benchmark::DoNotOptimize(
            table.getSortedUsers(UserInfoComparator(1, category), page * kPageSize, kPageSize, out));
        benchmark::DoNotOptimize(out.size());
    }
}
void BM_SortedPageByIp(benchmark::State& state) {
    SortedPage(state, "ip");
}
void BM_SortedPageByUserName(benchmark::State& state) {
    SortedPage(state, "UserName");
}
void BM_SortedPageByLoginTime(benchmark::State& state) {
    SortedPage(state, "LoginTime");
}
BENCHMARK(BM_SortedPageByIp)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedPageByUserName)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedPageByLoginTime)->Iterations(3)->Unit(benchmark::kMillisecond);

// Copy alone, to tell it apart from the sort.
void BM_CopyAllUsers(benchmark::State& state) {
    UserLookupTable& table = FullTable();
    for (auto _ : state) {
        std::deque<UserInfo> users;
        table.getAllUsers(users);
        benchmark::DoNotOptimize(users.size());
    }
}
BENCHMARK(BM_CopyAllUsers)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
