#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../Utilities/CapturedLog.h"
#include "../../Utilities/TempFolder.h"
#include "../JsonText.h"
#include "SSOCore/AgentLog.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/UserMethods.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/StaticCsv.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::JsonValue;
namespace fs = std::filesystem;

namespace {

// The static-user methods against a static.csv of the test's own: the table
// emptied, what was last read forgotten, the agent log captured.
class StaticUsersFileTest : public testing::Test {
protected:
    StaticUsersFileTest() : previousLog_(gAgentLog.exchange(log_.channel())) {
        SetDefaultStaticCsvPath(path());
        reset();
    }
    ~StaticUsersFileTest() override {
        StaticCsvRewrite::setBeforeRenameHook(nullptr);
        StaticCsvRewrite::setAfterRenameHook(nullptr);
        reset();
        SetDefaultStaticCsvPath("");
        gAgentLog = previousLog_;
    }
    static void reset() {
        std::deque<UserInfo> users;
        UserLookupTable::getInstance().getAllUsers(users);
        for (const UserInfo& user : users) UserLookupTable::getInstance().removeUser(user.Ip);
        std::lock_guard<std::mutex> lock(gStaticCsvLock);
        gStaticCsvPollState = StaticCsvPollState();
    }
    std::string path() const { return folder_ / "static.csv"; }
    std::string upload() const { return folder_ / "upload.csv"; }
    void append(const std::string& text) const {
        std::ofstream(path(), std::ios::binary | std::ios::app) << text;
    }
    static std::string user(const std::string& ip) {
        UserInfo info;
        if (!UserLookupTable::getInstance().getUser(ip, info)) return "none";
        return info.UserName.str() + (info.IdentifyMechanism == kStaticUserMechanism ? " static" : "");
    }
    struct Reply {
        bool result;
        std::string message;
        std::string output;
    };
    static Reply call(RpcMethod& method, const std::string& input, RpcCallContext context = RpcCallContext()) {
        JsonValue in = Json(input);
        JsonValue out;
        const bool result = method.execute(in, out, context);
        return {result, context.message.str(), Text(out)};
    }
    static Reply add(const std::string& ip, const std::string& name) {
        AddStaticUserMethod method;
        return call(method, R"({"Ip":")" + ip + R"(","UserName":")" + name + R"("})");
    }
    // Records at warning level and above.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& record : log_.records())
            if (record.getLevel() >= Utilities::kLogWarning) out.push_back(record.getMessage().str());
        return out;
    }
    size_t count(const std::string& message) {
        const auto all = log_.messages();
        return static_cast<size_t>(std::count(all.begin(), all.end(), message));
    }

    TempFolder folder_;
    CapturedLog log_{false};
    Utilities::Log* previousLog_;
};

// A file-size limit stops root too: no temporary of a rewrite can be written,
// while the file itself is read as ever.
class FileSizeLimit {
public:
    FileSizeLimit() {
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previous_);
        struct rlimit small = old_;
        small.rlim_cur = 8;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        sigaction(SIGXFSZ, &previous_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit old_ {};
    struct sigaction previous_ {};
};

// Each method with static.csv unwritable after a good read: answered not
// saved, and again when made again (the table already holds the change, the
// file does not); once the file can be written, the same call saves it, and
// then, the file holding it, writes nothing (an import always writes).
TEST_F(StaticUsersFileTest, AChangeNotSavedIsNotSavedAgainUntilTheFileTakesIt) {
    const std::string unsaved = "The change is in effect but could not be saved to static.csv";
    const std::string held = "10.0.0.1,CORP\\held\r\n10.0.0.2,CORP\\held\r\n";
    struct Case {
        const char* method;
        std::function<Reply()> run;
        const char* ip;        // whose record shows the change
        const char* expected;  // that record afterwards
        std::string saved;     // static.csv once it could be written
        bool writesOnce;       // made once more when saved, it writes nothing
        std::function<void()> prepare = nullptr;  // before the file is made unwritable
        // The file holds the pair: saved while it can be read as it was.
        bool unreadableOnly = false;
    };
    const Case cases[] = {
        {"AddStaticUser", [] { return add("10.0.0.5", "CORP\\\\ann"); }, "10.0.0.5", "CORP\\ann static",
         held + "10.0.0.5,CORP\\ann\r\n", true},
        // Unreadable after a good read: the version known held the pair, the
        // file on disk may not, and it can be neither read nor rewritten.
        {"AddStaticUser of a pair the file held", [] { return add("10.0.0.1", "CORP\\\\held"); }, "10.0.0.1",
         "CORP\\held static", held, true, nullptr, true},
        {"UpdateStaticUser",
         [] {
             UpdateStaticUserMethod method;
             return call(method, R"({"OrgIp":"10.0.0.1","Ip":"10.0.0.6","UserName":"CORP\\bob"})");
         },
         "10.0.0.6", "CORP\\bob static", "10.0.0.2,CORP\\held\r\n10.0.0.6,CORP\\bob\r\n", true},
        {"RemoveUsers",
         [] {
             RemoveUsersMethod method;
             return call(method, R"(["10.0.0.2"])");
         },
         "10.0.0.2", "none", "10.0.0.1,CORP\\held\r\n", true},
        {"ImportStaticUsers",
         [this] {
             ImportStaticUsersMethod method;
             RpcCallContext context;
             context.storedFiles = {upload()};
             return call(method, R"({"ImportFile":")" + upload() + R"("})", context);
         },
         "10.0.0.7", "CORP\\cid static", held + "10.0.0.7,CORP\\cid\r\n", false,
         [this] { WriteFileBytes(upload(), "10.0.0.7,CORP\\cid\r\n"); }},
    };
    struct Blocker {
        const char* means;
        bool folder;        // else a file-size limit
        const char* cause;  // how the error record's cause begins
    };
    const Blocker blockers[] = {
        // Nothing can read or replace a folder, and no privilege is needed to make one.
        {"a folder in its place", true, "could not read "},
        {"a full disk", false, "could not write "},
    };
    for (const Blocker& blocker : blockers) {
        for (const Case& c : cases) {
            if (c.unreadableOnly && !blocker.folder) continue;
            SCOPED_TRACE(std::string(c.method) + " with " + blocker.means);
            reset();
            fs::remove_all(path());
            WriteFileBytes(path(), held);
            Utilities::DualString cause;
            ASSERT_EQ(CheckStaticCsv(path(), cause), StaticCsvCheck::kTakenIn);
            if (blocker.folder) {
                fs::remove(path());
                fs::create_directory(path());
                fs::create_directory(path() + "/inside");
            }
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round == 0 ? "made" : "made again");
                log_.clear();
                if (c.prepare) c.prepare();
                std::optional<FileSizeLimit> full;
                if (!blocker.folder) full.emplace();
                const Reply reply = c.run();
                full.reset();
                EXPECT_FALSE(reply.result);
                EXPECT_EQ(reply.message.rfind(unsaved, 0), 0u) << reply.message;
                EXPECT_NE(reply.message.find("so it is lost when the agent restarts"), std::string::npos);
                if (reply.output != "null") {
                    EXPECT_NE(reply.output.find(unsaved), std::string::npos) << reply.output;
                }
                EXPECT_EQ(user(c.ip), c.expected) << "the change stays in effect";
                // A repeated removal also names the IP the table no longer holds.
                std::vector<std::string> records;
                for (const std::string& record : warnings())
                    if (record.rfind("Failed to remove user, ip(", 0) != 0) records.push_back(record);
                ASSERT_EQ(records.size(), 1u);
                const std::string named =
                    "Could not save static.csv, errMsg(" + std::string(blocker.cause) + path();
                EXPECT_EQ(records[0].rfind(named, 0), 0u) << records[0];
                if (blocker.folder) {
                    EXPECT_TRUE(fs::is_directory(path() + "/inside")) << "the folder is left as it was";
                } else {
                    EXPECT_EQ(ReadFileBytes(path()), held) << "the file is left as it was";
                }
            }
            if (blocker.folder) fs::remove_all(path());
            if (c.prepare) c.prepare();
            const Reply reply = c.run();
            EXPECT_TRUE(reply.result) << reply.message;
            EXPECT_EQ(ReadFileBytes(path()), c.saved);
            EXPECT_EQ(user(c.ip), c.expected);

            int writes = 0;
            StaticCsvRewrite::setAfterRenameHook([&] { ++writes; });
            if (c.prepare) c.prepare();
            EXPECT_TRUE(c.run().result);
            StaticCsvRewrite::setAfterRenameHook(nullptr);
            EXPECT_EQ(writes, c.writesOnce ? 0 : 1);
            EXPECT_EQ(ReadFileBytes(path()), c.saved);
        }
    }

    fs::remove(path());
    fs::create_directory(path());
    ExportStaticUsersMethod exportMethod;
    const Reply reply = call(exportMethod, "null");
    EXPECT_FALSE(reply.result);
    EXPECT_EQ(reply.message.rfind("Failed to write static.csv (could not read " + path(), 0), 0u) << reply.message;
}

TEST_F(StaticUsersFileTest, LinesTheReaderCannotUseStayInTheFileAndAreNamedOnce) {
    const std::string bad = "not-an-ip,CORP\\word\r\n10.5.0.300,CORP\\x\r\nno comma here\r\n10.5.0.4,\r\n";
    WriteFileBytes(path(), "\xEF\xBB\xBF" "10.5.0.1,CORP\\ann\r\n" + bad + "\r\n10.5.0.2,CORP\\bob\n");
    ASSERT_TRUE(add("10.5.0.9", "CORP\\\\new").result);
    EXPECT_EQ(user("10.5.0.1"), "CORP\\ann static") << "the byte-order mark is no part of the address";
    EXPECT_EQ(user("10.5.0.2"), "CORP\\bob static");
    EXPECT_EQ(user("not-an-ip"), "none");
    EXPECT_EQ(user("10.5.0.300"), "none");
    EXPECT_EQ(ReadFileBytes(path()), bad + "10.5.0.1,CORP\\ann\r\n10.5.0.2,CORP\\bob\r\n10.5.0.9,CORP\\new\r\n");
    for (int line : {2, 3, 4, 5}) {
        EXPECT_EQ(count("Line " + std::to_string(line) + " of " + path() +
                        " is not an IP address, a comma and a user name; it is not taken and is kept as it stands"),
                  1u)
            << line;
    }
    // The agent's own version is not read again, so nothing is named again.
    const size_t records = warnings().size();
    ASSERT_TRUE(add("10.5.0.8", "CORP\\\\more").result);
    Utilities::DualString cause;
    EXPECT_EQ(CheckStaticCsv(path(), cause), StaticCsvCheck::kTakenIn);
    EXPECT_EQ(warnings().size(), records);
    EXPECT_EQ(ReadFileBytes(path()).rfind(bad, 0), 0u);
}

// Saved as UTF-16 by hand after a good read: neither a new pair nor one the
// version read held is answered saved.
TEST_F(StaticUsersFileTest, AUtf16FileIsRefusedAndLeftAsItIs) {
    WriteFileBytes(path(), "10.0.0.1,CORP\\ann\r\n");
    Utilities::DualString cause;
    ASSERT_EQ(CheckStaticCsv(path(), cause), StaticCsvCheck::kTakenIn);
    const std::string utf16("\xFF\xFE" "1\0" "0\0" ".\0" "1\0" ",\0" "a\0" "\r\0\n\0", 18);
    WriteFileBytes(path(), utf16);
    for (const char* ip : {"10.0.0.5", "10.0.0.1"}) {
        SCOPED_TRACE(ip);
        const Reply reply = add(ip, "CORP\\\\ann");
        EXPECT_FALSE(reply.result);
        EXPECT_NE(reply.message.find("is UTF-16 text"), std::string::npos) << reply.message;
        EXPECT_EQ(ReadFileBytes(path()), utf16);
    }
    EXPECT_EQ(CheckStaticCsv(path(), cause), StaticCsvCheck::kFailed);
    EXPECT_EQ(count("Could not read static.csv, errMsg(" + cause.str() + ")"), 1u) << "named once per version";
}

TEST_F(StaticUsersFileTest, ALinkStaysALinkAndItsTargetGetsTheUser) {
    fs::create_directory(folder_ / "shared");
    const std::string target = folder_ / "shared/static-users.csv";
    WriteFileBytes(target, "10.0.0.1,CORP\\ann\r\n");
    fs::create_symlink(target, path());
    ASSERT_TRUE(add("10.0.0.2", "CORP\\\\bob").result);
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(ReadFileBytes(target), "10.0.0.1,CORP\\ann\r\n10.0.0.2,CORP\\bob\r\n");
}

// An edit by hand since the agent's last write is taken in before the next
// rewrite, also one that kept the file's size and put its last-write time
// back (touch -r, cp -p, a restore tool): it is never written over.
TEST_F(StaticUsersFileTest, AnEditByHandIsTakenInBeforeTheNextRewrite) {
    const struct Case {
        const char* name;
        std::string edit;
        bool keepsSizeAndTime;
    } cases[] = {
        {"an in-place edit", "10.7.0.1,CORP\\bobby\r\n", false},
        {"an in-place edit with its time restored", "10.7.0.1,CORP\\bob\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fs::remove(path());
        ASSERT_TRUE(add("10.7.0.1", "CORP\\\\ann").result);
        ASSERT_EQ(ReadFileBytes(path()), "10.7.0.1,CORP\\ann\r\n");
        if (c.keepsSizeAndTime) {
            ASSERT_TRUE(EditKeepingSizeAndTime(path(), c.edit));
        } else {
            WriteFileBytes(path(), c.edit);
        }
        ASSERT_TRUE(add("10.7.0.2", "CORP\\\\cid").result);
        EXPECT_EQ(ReadFileBytes(path()), c.edit + "10.7.0.2,CORP\\cid\r\n") << "taken in, not written over";
        EXPECT_EQ(user("10.7.0.1"), c.edit.substr(9, c.edit.size() - 11) + " static");
    }
}

// Edits that land in the writer's two windows: between its last look and
// the rename, and between the rename and its record of what it wrote.
TEST_F(StaticUsersFileTest, AnEditRacingARewriteIsKept) {
    WriteFileBytes(path(), "10.6.0.1,CORP\\first\r\n");
    int before = 0;
    StaticCsvRewrite::setBeforeRenameHook([&] {
        if (before++ == 0) append("10.6.0.2,CORP\\hand\r\n");
    });
    ASSERT_TRUE(add("10.6.0.3", "CORP\\\\method").result);
    StaticCsvRewrite::setBeforeRenameHook(nullptr);
    EXPECT_EQ(before, 2) << "built again once after the edit";
    EXPECT_EQ(ReadFileBytes(path()), "10.6.0.1,CORP\\first\r\n10.6.0.2,CORP\\hand\r\n10.6.0.3,CORP\\method\r\n");
    EXPECT_EQ(user("10.6.0.2"), "CORP\\hand static");

    int after = 0;
    StaticCsvRewrite::setAfterRenameHook([&] {
        if (after++ == 0) append("10.6.0.4,CORP\\late\r\n");
    });
    ASSERT_TRUE(add("10.6.0.5", "CORP\\\\method2").result);
    StaticCsvRewrite::setAfterRenameHook(nullptr);
    // The next rewrite takes it in: the late line is no version of the agent's.
    ASSERT_TRUE(add("10.6.0.6", "CORP\\\\method3").result);
    EXPECT_EQ(user("10.6.0.4"), "CORP\\late static");
    EXPECT_NE(ReadFileBytes(path()).find("10.6.0.4,CORP\\late\r\n"), std::string::npos);

    // A method's removal stands against an edit that did not touch its IP;
    // an edit that keeps changing the file ends in an answer that it was not saved.
    StaticCsvRewrite::setBeforeRenameHook([&] { append("10.6.0.7,CORP\\again\r\n"); });
    RemoveUsersMethod remove;
    const Reply reply = call(remove, R"(["10.6.0.1"])");
    StaticCsvRewrite::setBeforeRenameHook(nullptr);
    EXPECT_FALSE(reply.result);
    EXPECT_NE(reply.message.find("kept changing while it was rewritten"), std::string::npos) << reply.message;
    EXPECT_EQ(user("10.6.0.1"), "none");
    EXPECT_EQ(user("10.6.0.7"), "CORP\\again static");
}

// A restart with SaveUsers on: users.xml brings the static users back, and
// the first read of static.csv after the start decides which of them stay; a
// file that is gone or cannot be read changes nothing. A change that was not
// saved is lost, as its answer said. The next rewrite writes no line back
// that the file lost.
TEST_F(StaticUsersFileTest, AfterARestartTheFirstReadOfTheFileDecidesTheAgentsStaticUsers) {
    const std::string utf16("\xFF\xFE" "1\0" "0\0" ".\0" "1\0" ",\0" "a\0" "\r\0\n\0", 18);
    const std::vector<std::string> all{"10.0.0.5 CORP\\jsmith", "10.0.0.6 CORP\\ann", "10.0.0.7 CORP\\bob"};
    struct Case {
        const char* name;
        std::function<void()> whileStopped;
        std::vector<std::string> afterFirstRead;  // the agent's own static users
        std::string afterAdd;                     // static.csv after one more user; empty: not saved
        std::function<void()> beforeStop = nullptr;
    };
    const Case cases[] = {
        {"a line deleted", [this] { WriteFileBytes(path(), "10.0.0.5,CORP\\jsmith\r\n10.0.0.7,CORP\\bob\r\n"); },
         {"10.0.0.5 CORP\\jsmith", "10.0.0.7 CORP\\bob"},
         "10.0.0.5,CORP\\jsmith\r\n10.0.0.7,CORP\\bob\r\n10.0.0.9,CORP\\new\r\n"},
        {"a line changed to another name",
         [this] { WriteFileBytes(path(), "10.0.0.5,CORP\\jsmith\r\n10.0.0.6,CORP\\eve\r\n10.0.0.7,CORP\\bob\r\n"); },
         {"10.0.0.5 CORP\\jsmith", "10.0.0.6 CORP\\eve", "10.0.0.7 CORP\\bob"},
         "10.0.0.5,CORP\\jsmith\r\n10.0.0.6,CORP\\eve\r\n10.0.0.7,CORP\\bob\r\n10.0.0.9,CORP\\new\r\n"},
        {"the file deleted", [this] { fs::remove(path()); }, all,
         "10.0.0.5,CORP\\jsmith\r\n10.0.0.6,CORP\\ann\r\n10.0.0.7,CORP\\bob\r\n10.0.0.9,CORP\\new\r\n"},
        {"the file unreadable", [&] { WriteFileBytes(path(), utf16); }, all, ""},
        {"an addition not saved, the file unreadable at the start", [] {}, all, "",
         [this] {
             fs::remove(path());
             fs::create_directory(path());
             EXPECT_FALSE(add("10.0.0.4", "CORP\\\\unsaved").result);
         }},
    };
    const std::string usersXml = folder_ / "users.xml";
    UserLookupTable& table = UserLookupTable::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fs::remove_all(path());
        WriteFileBytes(path(), "10.0.0.5,CORP\\jsmith\r\n10.0.0.6,CORP\\ann\r\n10.0.0.7,CORP\\bob\r\n");
        Utilities::DualString cause;
        ASSERT_EQ(CheckStaticCsv(path(), cause), StaticCsvCheck::kTakenIn);
        if (c.beforeStop) c.beforeStop();
        ASSERT_TRUE(table.saveToFile(usersXml, StaticUsersTheFileHolds()));

        reset();
        c.whileStopped();
        ASSERT_TRUE(table.loadFromFile(usersXml));
        CheckStaticCsv(path(), cause);
        std::deque<UserInfo> own;
        table.getOwnUsers(own, true);
        std::vector<std::string> pairs;
        for (const UserInfo& u : own) pairs.push_back(u.Ip.str() + " " + u.UserName.str());
        EXPECT_EQ(pairs, c.afterFirstRead);

        const Reply reply = add("10.0.0.9", "CORP\\\\new");
        EXPECT_EQ(reply.result, !c.afterAdd.empty()) << reply.message;
        if (!c.afterAdd.empty()) {
            EXPECT_EQ(ReadFileBytes(path()), c.afterAdd);
        }
    }
    fs::remove_all(path());
}

// A peer's static user answers here but is the peer's: a rewrite leaves it
// out. Once the administrator puts its line in the file it is this agent's
// own too, and the rewrites keep the line.
TEST_F(StaticUsersFileTest, ARewriteWritesOnlyTheAgentsOwnStaticUsers) {
    UserLookupTable& table = UserLookupTable::getInstance();
    WriteFileBytes(path(), "10.0.0.5,CORP\\jsmith\r\n");
    table.addOrUpdateUser("10.0.0.8", MakeStaticUser("10.0.0.8", "CORP\\peer", false), false, UserOrigin::kReceived);
    ASSERT_TRUE(add("10.0.0.9", "CORP\\\\new").result);
    EXPECT_EQ(ReadFileBytes(path()), "10.0.0.5,CORP\\jsmith\r\n10.0.0.9,CORP\\new\r\n");
    EXPECT_EQ(user("10.0.0.8"), "CORP\\peer static");

    append("10.0.0.8,CORP\\peer\r\n");
    ASSERT_TRUE(add("10.0.0.10", "CORP\\\\more").result);
    EXPECT_EQ(ReadFileBytes(path()),
              "10.0.0.10,CORP\\more\r\n10.0.0.5,CORP\\jsmith\r\n10.0.0.8,CORP\\peer\r\n10.0.0.9,CORP\\new\r\n");
}

// A peer's change at an address this agent's static.csv lists takes no line
// out of the file: the next rewrite, made for another address, still writes
// it. The administrator's own removal of the address takes it out.
TEST_F(StaticUsersFileTest, APeersChangeAtAListedAddressTakesNoLineOutOfTheFile) {
    struct Case {
        const char* change;
        const char* records;
    };
    const Case cases[] = {
        {"a peer's static user of another name",
         R"([[0,"10.0.5.50","CORP\\otherA",1,1024,4000000000,4000000000,""]])"},
        {"a peer's controller login", R"([[0,"10.0.5.50","CORP\\otherA",1,4,4000000000,4000000000,"10.0.0.1"]])"},
        {"a peer's removal", R"([[1,"10.0.5.50"]])"},
    };
    RemoteAgentInfo peer;
    peer.Ip = "127.0.0.1";
    peer.Port = 2260;
    // The peer is listed only while its records are applied.
    std::vector<RemoteAgentInfo> listed{peer};
    const auto swapListed = [&listed] {
        Utilities::SyncLock lock(gVeldrakeConfig);
        std::swap(gVeldrakeConfig.RemoteAgents, listed);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        reset();
        WriteFileBytes(path(), "10.0.5.50,CORP\\kioskB\r\n");
        Utilities::DualString cause;
        ASSERT_EQ(CheckStaticCsv(path(), cause), StaticCsvCheck::kTakenIn);
        VeldrakeSyncMethod sync;
        RpcCallContext fromPeer;
        fromPeer.peerIp = "127.0.0.1";
        swapListed();
        const Reply applied = call(sync, c.records, fromPeer);
        swapListed();
        ASSERT_TRUE(applied.result) << applied.message;
        ASSERT_NE(user("10.0.5.50"), "CORP\\kioskB static");

        ASSERT_TRUE(add("10.0.0.9", "CORP\\\\new").result);
        EXPECT_EQ(ReadFileBytes(path()), "10.0.0.9,CORP\\new\r\n10.0.5.50,CORP\\kioskB\r\n");

        RemoveUsersMethod remove;
        EXPECT_TRUE(call(remove, R"(["10.0.5.50"])").result);
        EXPECT_EQ(ReadFileBytes(path()), "10.0.0.9,CORP\\new\r\n");
    }
}

}  // namespace
