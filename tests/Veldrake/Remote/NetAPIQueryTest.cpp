/*
 * Tests the NetAPI user, workstation and session queries against FakeHost fixtures. Each case
 * builds a host, writes it into the fixture folder and runs a query for that host's address. It
 * then checks the boolean result, the code and text reported on failure, and the data gathered.
 * The fake's call journal lets the tests count NetWkstaUserEnum pages and check that no password
 * reaches it. The fixture config excludes svc_* names and treats backup* names as service
 * accounts; the user and session queries drop names matching either list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "../../support/FakeHost.h"
#include "../ConfigFixture.h"
#include "Veldrake/Remote/Posix/NetAPIQueryImpl.h"

using Utilities::DualString;

namespace {

constexpr const char* kHost = "10.1.2.3";

class NetAPIQueryTest : public ConfigTest {
protected:
    NetAPIQueryTest() {
        // In the cases below, svc_sql is dropped by the first pattern and backup01 by the second.
        config_.ExcludedUserNames = {"svc_*"};
        config_.ServiceUserNames = {"backup*"};
    }

    FixtureFolder fixtures_;
    VeldrakeConfig config_;
};

struct Credentials {
    const char* user;
    const char* password;
};
// The credentials are kept but change nothing.
const Credentials kCredentials[] = {{"CORP\\svc-agent", "secret"}, {"", ""}};

TEST_F(NetAPIQueryTest, UserQuery) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> build;
        bool ok;
        int code;
        std::string text;  // the result when ok
        size_t calls;      // NetWkstaUserEnum calls of one run
    };
    // A repeated person, matched ignoring case, keeps the first entry's spelling, while a
    // different person replaces the result, so the last distinct user wins. Machine accounts
    // ending in $ are skipped.
    const Case cases[] = {
        {"machine account skipped",
         [](FakeHost& h) { h.logon("PC7$", "CORP", "DC1").logon("alice", "CORP", "DC1"); }, true, 0,
         "CORP\\alice", 1},
        {"local logon", [](FakeHost& h) { h.logon("alice", "PC7", "pc7"); }, true, 0, "Local:PC7\\alice", 1},
        {"same person twice: first wins",
         [](FakeHost& h) { h.logon("ALICE", "corp", "DC1").logon("alice", "CORP", "DC2"); }, true, 0,
         "corp\\ALICE", 1},
        {"two people: last wins",
         [](FakeHost& h) { h.logon("alice", "CORP", "DC1").logon("bob", "CORP", "DC1"); }, true, 0,
         "CORP\\bob", 1},
        {"only filtered accounts",
         [](FakeHost& h) {
             // SYSTEM and anonymous logon are dropped along with the two pattern matches, leaving
             // nobody.
             h.logon("SYSTEM", "NT AUTHORITY", "").logon("anonymous logon", "NT AUTHORITY", "");
             h.logon("svc_sql", "CORP", "DC1").logon("backup01", "CORP", "DC1");
         },
         false, 0, "No user found", 1},
        {"nobody", [](FakeHost&) {}, false, 0, "No user found", 1},
        {"access denied", [](FakeHost& h) { h.logon("alice", "CORP", "DC1").netapi("NetWkstaUserEnum", 5); },
         false, 5, "Access is denied.", 1},
        {"no system text", [](FakeHost& h) { h.netapi("NetWkstaUserEnum", 4242); }, false, 4242,
         "errCode(4242)", 1},
        {"pages keep first and last",
         [](FakeHost& h) {
             h.logon("alice", "CORP", "DC1").logon("bob", "CORP", "DC1").logon("ALICE", "corp", "DC1");
             // With three logons, a third argument of 1 takes three NetWkstaUserEnum calls and 2
             // takes two. ALICE repeats alice, so the result is CORP\alice even though bob came
             // between them.
             h.netapi("NetWkstaUserEnum", -1, 1);
         },
         true, 0, "CORP\\alice", 3},
        {"last page wins across pages",
         [](FakeHost& h) {
             h.logon("alice", "CORP", "DC1").logon("bob", "CORP", "DC1").logon("WKS$", "CORP", "DC1");
             // WKS$ on the second page is skipped, so bob from the first page stays the result.
             h.netapi("NetWkstaUserEnum", -1, 2);
         },
         true, 0, "CORP\\bob", 2},
        {"later page fails: earlier entries dropped",
         [](FakeHost& h) {
             // The second call fails with 1722. The query reports that failure and drops alice and
             // bob from the first page, unlike the session query below.
             h.logon("alice", "CORP", "DC1")
                 .logon("bob", "CORP", "DC1")
                 .netapi("NetWkstaUserEnum", 1722, 1, 1);
         },
         false, 1722, "The RPC server is unavailable.", 2},
        {"port 445 closed", [](FakeHost& h) { h.logon("alice", "CORP", "DC1").ports({135}); }, false, 53,
         "The network path was not found", 0},
    };
    // The host file is written once per case and reused for both credential sets. The journal is
    // enabled before each run so the call count checked below is that of one run.
    for (const Case& c : cases) {
        FakeHost host(kHost);
        c.build(host);
        host.writeTo(fixtures_);
        for (const Credentials& credentials : kCredentials) {
            SCOPED_TRACE(std::string(c.name) + " as '" + credentials.user + "'");
            fixtures_.enableJournal();
            NetAPIUserQuery query(credentials.user, credentials.password, kHost, config_);
            // The starting values of code and text must be overwritten on failure, and getUserName
            // must be empty after any failure.
            int code = -1;
            DualString text = "stale";
            EXPECT_EQ(c.ok, query.execute(code, text));
            if (c.ok) {
                EXPECT_EQ(c.text, query.getUserName().str());
            } else {
                EXPECT_EQ(c.code, code);
                EXPECT_EQ(c.text, text.str());
                EXPECT_EQ("", query.getUserName().str());
            }
            EXPECT_EQ(c.calls, fixtures_.journal("NetWkstaUserEnum").size());
            // The password 'secret' must never appear in the journal file.
            EXPECT_EQ(std::string::npos, ReadFileBytes(fixtures_.path() + "/_journal.jsonl").find("secret"));
        }
    }
}

// A slow workstation answers in full, only late.
TEST_F(NetAPIQueryTest, ASlowHostAnswersLate) {
    // NetWkstaUserEnum answers after 300 ms. The query must wait and succeed, and the elapsed time
    // shows the delay took effect.
    FakeHost(kHost).logon("alice", "CORP", "DC1").netapiDelay("NetWkstaUserEnum", 300).writeTo(fixtures_);
    NetAPIUserQuery query("", "", kHost, config_);
    int code = 0;
    DualString text;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(query.execute(code, text));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ("CORP\\alice", query.getUserName().str());
}

TEST_F(NetAPIQueryTest, UserQueryOfUnknownOrBrokenHostIsUnreachable) {
    fixtures_.writeFile("10.1.2.8.json", R"({"ports": [445], "logons": "alice"})");
    for (const char* target : {"10.1.2.7", "10.1.2.8"}) {
        SCOPED_TRACE(target);
        NetAPIUserQuery query("", "", target, config_);
        int code = 0;
        DualString text;
        EXPECT_FALSE(query.execute(code, text));
        EXPECT_EQ(53, code);
    }
}

TEST_F(NetAPIQueryTest, UserQueryRunAgainStartsAfresh) {
    NetAPIUserQuery query("", "", kHost, config_);
    int code = 0;
    DualString text;
    FakeHost(kHost).logon("alice", "CORP", "DC1").writeTo(fixtures_);
    ASSERT_TRUE(query.execute(code, text));
    EXPECT_EQ("CORP\\alice", query.getUserName().str());

    // A failing second run clears the user, and a third run on a changed host reports bob, so no
    // result carries over between runs.
    FakeHost(kHost).logon("alice", "CORP", "DC1").netapi("NetWkstaUserEnum", 5).writeTo(fixtures_);
    EXPECT_FALSE(query.execute(code, text));
    EXPECT_EQ("", query.getUserName().str()) << "no result of the earlier run survives a failure";

    FakeHost(kHost).logon("bob", "CORP", "DC1").writeTo(fixtures_);
    ASSERT_TRUE(query.execute(code, text));
    EXPECT_EQ("CORP\\bob", query.getUserName().str());
}

TEST_F(NetAPIQueryTest, WorkstationQuery) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> build;
        bool ok;
        int code;
        std::string text;  // "domain\computer" when ok
    };
    // The texts are fixed per status, not taken from the system: 5 gives Access denied, whereas
    // the user query gives Access is denied. Other statuses such as 2221 give Unknown error.
    const Case cases[] = {
        {"domain member", [](FakeHost& h) { h.computerName("PC7").domain("CORP"); }, true, 0, "CORP\\PC7"},
        {"workgroup", [](FakeHost& h) { h.computerName("LAB1").domain("WORKGROUP"); }, true, 0,
         "WORKGROUP\\LAB1"},
        {"access denied", [](FakeHost& h) { h.netapi("NetWkstaGetInfo", 5); }, false, 5, "Access denied"},
        {"invalid level", [](FakeHost& h) { h.netapi("NetWkstaGetInfo", 124); }, false, 124, "Invalid level"},
        {"other status", [](FakeHost& h) { h.netapi("NetWkstaGetInfo", 2221); }, false, 2221,
         "Unknown error"},
        {"port 445 closed", [](FakeHost& h) { h.computerName("PC7").ports({}); }, false, 53,
         "The network path was not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host(kHost);
        c.build(host);
        host.writeTo(fixtures_);
        // The workstation query takes no config, so no name filtering applies to it.
        NetAPIWorkstationQuery query("CORP\\svc-agent", "secret", kHost);
        int code = -1;
        DualString text;
        EXPECT_EQ(c.ok, query.execute(code, text));
        if (c.ok) {
            // Domain and computer name are read separately; for example, CORP and PC7 are joined
            // here as CORP\PC7.
            EXPECT_EQ(c.text, query.getDomainName().str() + "\\" + query.getComputerName().str());
        } else {
            EXPECT_EQ(c.code, code);
            EXPECT_EQ(c.text, text.str());
        }
    }
}

TEST_F(NetAPIQueryTest, SessionQuery) {
    using Sessions = std::map<DualString, DualString>;
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> build;
        bool ok;
        int code;
        std::string text;
        Sessions sessions;
    };
    const Case cases[] = {
        {"computer account left out",
         [](FakeHost& h) { h.session("\\\\10.1.2.3", "alice").session("\\\\10.1.2.4", "HOST$"); },
         true,
         0,
         "",
         {{"10.1.2.3", "alice"}}},
        {"later session of a client wins",
         [](FakeHost& h) { h.session("\\\\10.1.2.3", "alice").session("\\\\10.1.2.3", "bob"); },
         true,
         0,
         "",
         {{"10.1.2.3", "bob"}}},
        {"client names",
         [](FakeHost& h) {
             // PC42, which has no backslashes, is kept as it is. A lone backslash, a backslash
             // before x, and two backslashes with nothing after are all dropped.
             h.session("PC42", "carol").session("\\", "dave").session("\\x", "erin").session("\\\\", "frank");
         },
         true,
         0,
         "",
         {{"PC42", "carol"}}},
        {"filtered users; an empty name is kept",
         [](FakeHost& h) {
             // system, ANONYMOUS LOGON, svc_sql and backup01 are dropped, but a session with an
             // empty user name survives under client 10.1.2.9.
             h.session("\\\\10.1.2.5", "system").session("\\\\10.1.2.6", "ANONYMOUS LOGON");
             h.session("\\\\10.1.2.7", "svc_sql")
                 .session("\\\\10.1.2.8", "backup01")
                 .session("\\\\10.1.2.9", "");
         },
         true,
         0,
         "",
         {{"10.1.2.9", ""}}},
        {"pages",
         [](FakeHost& h) {
             h.session("\\\\10.1.2.3", "alice")
                 .session("\\\\10.1.2.4", "bob")
                 .session("\\\\10.1.2.5", "carol");
             // Three sessions spread over pages of two are all gathered.
             h.netapi("NetSessionEnum", -1, 2);
         },
         true,
         0,
         "",
         {{"10.1.2.3", "alice"}, {"10.1.2.4", "bob"}, {"10.1.2.5", "carol"}}},
        {"later page fails: earlier sessions kept",
         [](FakeHost& h) {
             h.session("\\\\10.1.2.3", "alice")
                 .session("\\\\10.1.2.4", "bob")
                 .session("\\\\10.1.2.5", "carol");
             // The enumeration fails with status 5 after two sessions. execute reports the
             // failure, yet getSessions still holds the two sessions already read.
             h.netapi("NetSessionEnum", 5, 1, 2);
         },
         false,
         5,
         "Access denied",
         {{"10.1.2.3", "alice"}, {"10.1.2.4", "bob"}}},
        {"server unreachable", [](FakeHost& h) { h.ports({}); }, false, 53, "Unknown error", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host(kHost);
        c.build(host);
        host.writeTo(fixtures_);
        // Here an unreachable server gives code 53 with the text Unknown error, not the network
        // path message the other queries give.
        NetAPISessionQuery query("CORP\\admin", "pw", kHost, config_);
        int code = -1;
        DualString text;
        EXPECT_EQ(c.ok, query.execute(code, text));
        if (!c.ok) {
            EXPECT_EQ(c.code, code);
            EXPECT_EQ(c.text, text.str());
        }
        // Sessions are compared on failure too, because sessions read before a failure are kept.
        EXPECT_EQ(c.sessions, query.getSessions());
    }
}

TEST_F(NetAPIQueryTest, SessionQueryErrorTexts) {
    // Each known status maps to its own text, while 1722 gets the generic Unknown error.
    const std::pair<int, const char*> statuses[] = {
        {5, "Access denied"},       {8, "Not enough memory"}, {87, "Invalid parameter"},
        {124, "Invalid level"},     {2221, "User not found"}, {2312, "Client name not found"},
        {2351, "Invalid computer"}, {1722, "Unknown error"},
    };
    for (const auto& [status, expected] : statuses) {
        SCOPED_TRACE(status);
        FakeHost(kHost).netapi("NetSessionEnum", status).writeTo(fixtures_);
        NetAPISessionQuery query("", "", kHost, config_);
        int code = -1;
        DualString text;
        EXPECT_FALSE(query.execute(code, text));
        EXPECT_EQ(status, code);
        EXPECT_EQ(expected, text.str());
    }
}

}  // namespace
