#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "../support/FakeHost.h"
#include "CapturedLog.h"
#include "LoopbackSockets.h"
#include "Utilities/Network.h"
#include "Utilities/Posix/HostFixtures.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"

namespace Fixtures = Utilities::HostFixtures;
using Utilities::DualString;
using Utilities::JsonValue;

namespace {

std::string ComputerNameOf(const std::string& address) {
    JsonValue host;
    if (!Fixtures::GetHost(address, host)) return "<none>";
    return Fixtures::TextOf(host["computerName"]).str();
}

TEST(HostFixtures, ReplacedFileIsSeenWhileReadersRun) {
    FixtureFolder folder;
    FakeHost("10.1.2.3").computerName("PC0").writeTo(folder);
    ASSERT_EQ("PC0", ComputerNameOf("10.1.2.3"));

    // Readers never see a half-written file or a missing host while the file
    // is replaced under them, and see the last version once writing stops.
    constexpr int kVersions = 200;
    std::atomic<bool> writing{true};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        while (writing.load()) {
            if (ComputerNameOf("10.1.2.3").rfind("PC", 0) != 0) ++misses;
        }
    });
    for (int i = 1; i <= kVersions; ++i) {
        FakeHost("10.1.2.3").computerName("PC" + std::to_string(i)).writeTo(folder);
    }
    writing = false;
    reader.join();
    EXPECT_EQ(0, misses.load());
    EXPECT_EQ("PC" + std::to_string(kVersions), ComputerNameOf("10.1.2.3"));
}

TEST(HostFixtures, MalformedFileMakesTheHostUnreachableWithOneRecord) {
    FixtureFolder folder;
    CapturedLog log;
    for (const char* text : {"{\"computerName\": ", "[1, 2]", "not json"}) {
        SCOPED_TRACE(text);
        folder.writeFile("10.1.2.9.json", text);
        const size_t before = log.messages().size();
        EXPECT_EQ("<none>", ComputerNameOf("10.1.2.9"));
        EXPECT_FALSE(Utilities::IsTcpPortReachable("10.1.2.9", 445));
        EXPECT_EQ(Utilities::SocketError::kHostUnreachable, Utilities::System::GetLastError());
        EXPECT_EQ(before + 1, log.messages().size()) << "one record per version of the file";
    }
    // Fixed by the next version.
    FakeHost("10.1.2.9").computerName("PC9").writeTo(folder);
    EXPECT_EQ("PC9", ComputerNameOf("10.1.2.9"));
}

TEST(HostFixtures, ProbeAnswersFromTheFixturesWithoutTraffic) {
    FixtureFolder folder;
    folder.enableJournal();
    FakeHost("10.1.2.3").ports({445}).writeTo(folder);
    FakeHost("10.1.2.4").writeTo(folder);
    folder.writeFile("_faults.json", R"({"unreachable": ["10.1.2.4"]})");
    const auto listening = TestSupport::BindLoopback(false, 4);
    ASSERT_TRUE(listening.socket);

    struct Case {
        std::string host;
        std::uint16_t port;
        bool reachable;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"10.1.2.3", 445, true, 0},
        {"10.1.2.3", 135, false, Utilities::SocketError::kConnectionRefused},
        {"10.1.2.4", 445, false, Utilities::SocketError::kHostUnreachable},    // marked in _faults.json
        {"192.0.2.77", 445, false, Utilities::SocketError::kHostUnreachable},  // no file: no packet
        {"../10.1.2.3", 445, false, Utilities::SocketError::kHostUnreachable},
        {"10.1.2.3/x", 445, false, Utilities::SocketError::kHostUnreachable},
        {"127.0.0.1", listening.port, true, 0},  // loopback without a file connects for real
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        Utilities::System::SetLastError(0);
        EXPECT_EQ(c.reachable, Utilities::IsTcpPortReachable(c.host, c.port));
        if (!c.reachable) {
            EXPECT_EQ(c.error, Utilities::System::GetLastError());
        }
    }
    const auto probes = folder.journal("TcpConnect");
    ASSERT_EQ(6u, probes.size()) << "every fixture answer is journalled, the real connect is not";
    JsonValue first = probes[0];
    EXPECT_STREQ("10.1.2.3", first["host"].asCString());
    EXPECT_EQ(445, first["port"].asInt());
    EXPECT_STREQ("open", first["result"].asCString());
}

TEST(HostFixtures, MissingOrEmptyFolderMakesEveryHostUnreachable) {
    TempFolder empty;
    for (const std::string& path : {empty.path(), empty / "missing"}) {
        SCOPED_TRACE(path);
        ScopedEnv env("QUILLMARK_FIXTURES", path);
        EXPECT_FALSE(Utilities::IsTcpPortReachable("10.1.2.3", 445));
        EXPECT_EQ("<none>", ComputerNameOf("10.1.2.3"));
        std::set<DualString> ips;
        EXPECT_FALSE(Fixtures::LookUpName("pc7.corp.example", ips));
    }
}

TEST(HostFixtures, NameTableResolvesNamesAndFindsTheirHostFiles) {
    FixtureFolder folder;
    folder.addName("pc7.corp.example", {"10.1.2.3", "127.0.0.1"});
    folder.addName("dc1.corp.example", {"10.1.2.10", "10.1.2.11"});
    FakeHost("10.1.2.3").computerName("PC7").writeTo(folder);

    std::set<DualString> ips;
    ASSERT_TRUE(Utilities::Network::GetHostIPs("PC7.corp.EXAMPLE", ips));
    EXPECT_EQ(std::set<DualString>{"10.1.2.3"}, ips) << "loopback addresses are left out as for DNS";
    ips.clear();
    ASSERT_TRUE(Utilities::Network::GetHostIPs("dc1.corp.example", ips));
    EXPECT_EQ((std::set<DualString>{"10.1.2.10", "10.1.2.11"}), ips);

    EXPECT_EQ("PC7", ComputerNameOf("pc7.corp.example"));
    EXPECT_TRUE(Utilities::IsTcpPortReachable("pc7.corp.example", 445));
}

// Sets the folder's last-write time the given seconds back, as if its last
// change were that old: a folder that has stood still is answered from its
// listing.
void SettleFolder(const std::string& path, int secondsAgo) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {now, {now.tv_sec - secondsAgo, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// A missing host is answered from the folder's listing while the folder stands
// still; every change of the folder (a file renamed in or removed, the journal
// created) is seen by the next call, even once it has settled in its turn.
TEST(HostFixtures, TheFolderListingFollowsEveryChangeOfTheFolder) {
    FixtureFolder folder;
    SettleFolder(folder.path(), 60);
    EXPECT_EQ("<none>", ComputerNameOf("10.1.2.5")) << "listed as missing";
    EXPECT_FALSE(Utilities::IsTcpPortReachable("10.1.2.5", 445));

    struct Step {
        const char* what;
        std::function<void()> change;
        std::string computerName;
        bool journalled;
    };
    const std::vector<Step> steps = {
        {"renamed into place", [&] { FakeHost("10.1.2.5").computerName("PC5").writeTo(folder); }, "PC5", false},
        {"journal created", [&] { folder.enableJournal(); }, "PC5", true},
        {"host removed", [&] { ASSERT_EQ(0, std::remove((folder.path() + "/10.1.2.5.json").c_str())); },
         "<none>", true},
        {"host back", [&] { FakeHost("10.1.2.5").computerName("PC6").writeTo(folder); }, "PC6", true},
    };
    int settledAgo = 60;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Seen at once, while the folder's time is fresh...
        step.change();
        EXPECT_EQ(step.computerName, ComputerNameOf("10.1.2.5"));
        // ...and after the change has settled, whatever was listed before.
        SettleFolder(folder.path(), --settledAgo);
        EXPECT_EQ(step.computerName, ComputerNameOf("10.1.2.5"));
        const size_t before = step.journalled ? folder.journal("TcpConnect").size() : 0;
        Utilities::IsTcpPortReachable("10.1.2.5", 445);
        EXPECT_EQ(step.journalled ? before + 1 : 0u, folder.journal("TcpConnect").size());
    }
    // A listed file edited in place changes only the file, not the folder.
    {
        std::ofstream host(folder.path() + "/10.1.2.5.json", std::ios::trunc);
        host << R"({"computerName": "PC7", "ports": [445]})";
    }
    SettleFolder(folder.path(), 10);
    EXPECT_EQ("PC7", ComputerNameOf("10.1.2.5"));
    EXPECT_TRUE(Utilities::IsTcpPortReachable("10.1.2.5", 445));
}

}  // namespace
