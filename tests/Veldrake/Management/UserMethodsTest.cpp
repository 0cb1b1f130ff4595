/*
 * Exercises the agent's user-table RPC methods: listing and paging, removal, adding and updating
 * static users, importing and exporting them, mechanism names and the service user list. The
 * fixture points QUILLMARK_APPDATA at a temporary folder, swaps the agent log for a captured
 * channel and empties the UserLookupTable singleton before and after each test, so hold places
 * exactly the entries a test needs. Imports run with an RpcCallContext whose storedFiles list
 * names the uploads a call may read; refused uploads are checked as moved under FailedImports,
 * where ten are kept. SpanOfPage is tested directly for the paging arithmetic at the edges of 32-
 * and 64-bit ranges.
 */
#include <gtest/gtest.h>

#include <deque>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../../Utilities/CapturedLog.h"
#include "../../Utilities/TempFolder.h"
#include "../../Utilities/TimeZone.h"
#include "../JsonText.h"
#include "SSOCore/AgentLog.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/MethodSupport.h"
#include "Veldrake/Management/UserMethods.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;
using Utilities::JsonValue;

namespace {

// The agent's table emptied for each test, a data root of the test's own and
// the agent log captured. Nothing here rewrites static.csv: its default place
// is beside the test program (the system tests cover those paths).
class UserMethodsTest : public testing::Test {
protected:
    // Members are built in declaration order, so root_ exists before env_ names its path and log_
    // before its channel is swapped in; the previous channel is saved for the destructor to put
    // back.
    UserMethodsTest()
        : env_("QUILLMARK_APPDATA", root_.path()), previousLog_(gAgentLog.exchange(log_.channel())) {
        clearTable();
    }
    ~UserMethodsTest() override {
        clearTable();
        gAgentLog = previousLog_;
    }

    static UserLookupTable& table() { return UserLookupTable::getInstance(); }
    // getAllUsers fills a local deque first, so removing by each entry's Ip does not change the
    // table while it is walked.
    static void clearTable() {
        std::deque<UserInfo> users;
        table().getAllUsers(users);
        for (const UserInfo& user : users) table().removeUser(user.Ip);
    }
    static void hold(const std::string& ip, const std::string& name, std::uint32_t mechanism,
                     std::uint64_t login = 1700000000) {
        UserInfo info;
        info.Ip = ip;
        info.UserName = name;
        info.IdentifyMechanism = mechanism;
        info.LoginTime = login;
        info.RefreshTime = login + 60;
        // Static entries get an empty source address and the others a fixed one, which the list
        // reply shows as SourceIp.
        info.SourceIp = mechanism == kStaticUserMechanism ? "" : "10.9.9.9";
        table().addOrUpdateUser(info.Ip, info, false);
    }

    struct Reply {
        bool result;
        std::string message;
        std::string output;
    };
    static Reply call(RpcMethod& method, const std::string& input) {
        JsonValue in = Json(input);
        JsonValue out;
        const bool result = method.execute(in, out);
        return {result, method.getMessage().str(), Text(out)};
    }
    // Imports a file stored as this call's upload.
    static bool importUpload(const std::string& upload, RpcCallContext& context) {
        // Listing the file in storedFiles marks it as this call's own upload; a file named in the
        // request but not listed there is refused.
        ImportStaticUsersMethod import;
        JsonValue input;
        input["ImportFile"] = upload;
        JsonValue output;
        context.storedFiles = {upload};
        return import.execute(input, output, context);
    }
    // The "Ip" members of a list reply, in order.
    static std::vector<std::string> ips(const std::string& output, const char* array) {
        JsonValue value = Json(output);
        std::vector<std::string> out;
        JsonValue& entries = value[array];
        // Entries are read in reply order, so a comparison with a list checks the sort as well as
        // the members.
        for (size_t i = 0; i < entries.size(); ++i) out.push_back(entries[i]["Ip"].asCString());
        return out;
    }

    TempFolder root_;
    ScopedEnv env_;
    CapturedLog log_;
    // The channel in use before the test, put back by the destructor.
    Utilities::Log* previousLog_;
};

using Ips = std::vector<std::string>;

std::string Paging(const std::string& category, const std::string& size, const std::string& page,
                   const std::string& order) {
    // Raw pieces again, so Size, Page and Order can be non-numbers or negative.
    return R"({"SortCategory":")" + category + R"(","Size":)" + size + R"(,"Page":)" + page + R"(,"Order":)" +
           order + "}";
}

TEST_F(UserMethodsTest, PagesOfTheUserTable) {
    GetUserListMethod list;
    // An empty table has no page, shown as CurrentPage -1 and TotalPage 0.
    EXPECT_EQ(call(list, Paging("ip", "10", "0", "1")).output, R"({"CurrentPage":-1,"TotalPage":0,"UserInfos":[]})")
        << "an empty table has no page";

    Ips all;
    for (int i = 0; i < 25; ++i) {
        const std::string ip = "10.0.0." + std::to_string(i + 1);
        hold(ip, "user" + std::to_string(i), 4);
        all.push_back(ip);
    }
    struct Case {
        const char* name;
        std::string size, page;
        int totalPage, currentPage;
        size_t first, count;
    };
    // 25 entries of 10 give three pages, a page past the end is clamped to page 2, size true
    // counts as 1 with 25 pages, and the largest 32-bit signed size puts all 25 on one page, with
    // a far page clamped to 0.
    const Case cases[] = {
        {"first page", "10", "0", 3, 0, 0, 10},
        {"last page", "10", "2", 3, 2, 20, 5},
        {"past the end: clamped", "10", "7", 3, 2, 20, 5},
        {"size true: one a page", "true", "4", 25, 4, 4, 1},
        {"the largest size", "2147483647", "0", 1, 0, 0, 25},
        {"the largest size, far page", "2147483647", "2147483647", 1, 0, 0, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = call(list, Paging("UserIp", c.size, c.page, "1"));
        ASSERT_TRUE(reply.result);
        JsonValue output = Json(reply.output);
        EXPECT_EQ(output["TotalPage"].asInt(), c.totalPage);
        EXPECT_EQ(output["CurrentPage"].asInt(), c.currentPage);
        EXPECT_EQ(ips(reply.output, "UserInfos"), Ips(all.begin() + c.first, all.begin() + c.first + c.count));
    }

    // Size 0 or below, a negative page and orders other than 0 and 1 are each refused with the
    // message failed and a null output.
    for (const std::string& refused : {Paging("ip", "0", "0", "1"), Paging("ip", "-1", "0", "1"),
                                       Paging("ip", "10", "-1", "0"), Paging("ip", "10", "0", "2"),
                                       Paging("ip", "10", "0", "-1")}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(call(list, refused).output, "null");
        EXPECT_EQ(call(list, refused).message, "failed");
    }
    // A missing Order or a numeric SortCategory fails type checking instead.
    EXPECT_EQ(call(list, R"({"SortCategory":"ip","Size":10,"Page":0})").message, "Type mismatch");
    EXPECT_EQ(call(list, R"({"SortCategory":1,"Size":10,"Page":0,"Order":1})").message, "Type mismatch");
}

TEST_F(UserMethodsTest, EachSortCategoryInBothOrders) {
    // Names and login times are chosen so each key gives its own order: addresses compare by
    // number, login and refresh times follow the login argument, and names compare without case
    // (alice, bob, Carl).
    hold("10.0.0.10", "bob", 4, 300);
    hold("10.0.0.9", "Carl", 4, 100);
    hold("10.0.0.200", "alice", 4, 200);
    struct Case {
        const char* category;
        Ips ascending;
    };
    const Case cases[] = {
        {"IP", {"10.0.0.9", "10.0.0.10", "10.0.0.200"}},
        {"userip", {"10.0.0.9", "10.0.0.10", "10.0.0.200"}},
        {"LoginTime", {"10.0.0.9", "10.0.0.200", "10.0.0.10"}},
        {"refreshtime", {"10.0.0.9", "10.0.0.200", "10.0.0.10"}},
        {"Name", {"10.0.0.200", "10.0.0.10", "10.0.0.9"}},
    };
    GetUserListMethod list;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category);
        EXPECT_EQ(ips(call(list, Paging(c.category, "10", "0", "1")).output, "UserInfos"), c.ascending);
        // Order false is taken as 0 and gives the reverse.
        EXPECT_EQ(ips(call(list, Paging(c.category, "10", "0", "false")).output, "UserInfos"),
                  Ips(c.ascending.rbegin(), c.ascending.rend()));
    }
}

TEST_F(UserMethodsTest, EntriesEscapeOnlyStaticNamesAndMarkLocalUsers) {
    // Only the static entry's name is escaped (& as &amp;), though the learned entry has the same
    // name; IsLocalUser is true only where the name starts with Local:, not where Local: follows a
    // domain.
    hold("10.0.0.1", "CORP\\A&B", kStaticUserMechanism, 1700000000);
    hold("10.0.0.2", "CORP\\A&B", 4, 1700000000);
    hold("10.0.0.3", "Local:kiosk", 1, 1700000000);
    hold("10.0.0.4", "CORP\\Local:x", 2, 1700000000);
    GetUserListMethod list;
    EXPECT_EQ(call(list, Paging("ip", "10", "0", "1")).output,
              R"({"CurrentPage":0,"TotalPage":1,"UserInfos":[)"
              R"({"IdentifyMechanism":1024,"Ip":"10.0.0.1","IsLocalUser":false,"LoginTime":1700000000,)"
              R"("RefreshTime":1700000060,"SourceIp":"","UserName":"CORP\\A&amp;B"},)"
              R"({"IdentifyMechanism":4,"Ip":"10.0.0.2","IsLocalUser":false,"LoginTime":1700000000,)"
              R"("RefreshTime":1700000060,"SourceIp":"10.9.9.9","UserName":"CORP\\A&B"},)"
              R"({"IdentifyMechanism":1,"Ip":"10.0.0.3","IsLocalUser":true,"LoginTime":1700000000,)"
              R"("RefreshTime":1700000060,"SourceIp":"10.9.9.9","UserName":"Local:kiosk"},)"
              R"({"IdentifyMechanism":2,"Ip":"10.0.0.4","IsLocalUser":false,"LoginTime":1700000000,)"
              R"("RefreshTime":1700000060,"SourceIp":"10.9.9.9","UserName":"CORP\\Local:x"}]})");

    // The static list holds only the static entry and names its members Current and Users.
    GetStaticUserListMethod statics;
    EXPECT_EQ(call(statics, Paging("ip", "10", "0", "1")).output,
              R"({"Current":0,"TotalPage":1,"Users":[{"Ip":"10.0.0.1","UserName":"CORP\\A&amp;B"}]})");
    clearTable();
    // With no static entry a far page still gives Current -1 and no pages, while size 0 is refused
    // as null.
    EXPECT_EQ(call(statics, Paging("ip", "10", "5", "0")).output, R"({"Current":-1,"TotalPage":0,"Users":[]})");
    EXPECT_EQ(call(statics, Paging("ip", "0", "0", "0")).output, "null");
}

TEST_F(UserMethodsTest, PageSpansNeverOverflow) {
    struct Case {
        std::uint64_t count, size, page;
        std::uint64_t totalPage;
        std::int64_t current;
        std::uint64_t begin, end;
    };
    // Each row is count, size and page, then the expected totalPage, page, begin and end. 25
    // entries of 10 on page 1 span 10 to 20. The largest 64-bit size still gives one page. The
    // last row has UINT32_MAX entries in pages of UINT32_MAX - 1: two pages, the asked page
    // clamped to 1, holding only the last entry, with end capped at count.
    const Case cases[] = {
        {0, 10, 0, 0, -1, 0, 0},
        {25, 10, 1, 3, 1, 10, 20},
        {25, 2147483647, 0, 1, 0, 0, 25},
        {25, UINT64_MAX, 0, 1, 0, 0, 25},
        {UINT32_MAX, UINT32_MAX - 1, UINT32_MAX, 2, 1, UINT32_MAX - 1, UINT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.size));
        const PageSpan span = SpanOfPage(c.count, c.size, c.page);
        EXPECT_EQ(span.totalPage, c.totalPage);
        EXPECT_EQ(span.page, c.current);
        EXPECT_EQ(span.begin, c.begin);
        EXPECT_EQ(span.end, c.end);
    }
}

TEST_F(UserMethodsTest, RemoveUsersKeepsWhatWentBeforeABadElement) {
    hold("10.0.0.1", "a", 4);
    hold("10.0.0.2", "b", 4);
    RemoveUsersMethod remove;
    // Elements are removed in order until the number 5 fails type checking: the first address is
    // gone and the third is never reached.
    const Reply reply = call(remove, R"(["10.0.0.1", 5, "10.0.0.2"])");
    EXPECT_FALSE(reply.result);
    EXPECT_EQ(reply.message, "Type mismatch");
    UserInfo info;
    EXPECT_FALSE(table().getUser("10.0.0.1", info));
    EXPECT_TRUE(table().getUser("10.0.0.2", info));

    // An address not in the table still returns success but logs the failure.
    EXPECT_TRUE(call(remove, R"(["10.0.0.7"])").result);
    EXPECT_TRUE(log_.contains("Failed to remove user, ip(10.0.0.7)"));
    EXPECT_TRUE(call(remove, "null").result) << "null is an empty list";
    // An object in place of a list is a type error and removes nothing.
    EXPECT_EQ(call(remove, R"({"Ip":"10.0.0.2"})").message, "Type mismatch");
    EXPECT_TRUE(table().getUser("10.0.0.2", info));
}

TEST_F(UserMethodsTest, StaticUsersThatStaticCsvCouldNotCarryAreRefused) {
    hold("10.0.0.1", "CORP\\ann", 4);
    AddStaticUserMethod add;
    UpdateStaticUserMethod update;
    struct Case {
        std::string ip, userName, message;
    };
    // An octet above 255, text after the address, an empty name and a name with a line break,
    // which static.csv could not carry, are each refused; two bad fields give both reasons,
    // address first.
    const Case cases[] = {
        {"10.0.0.300", "CORP\\ann", "The IP address is invalid. "},
        {"10.0.0.5,6", "CORP\\ann", "The IP address is invalid. "},
        {"10.0.0.5", "", "User Name is invalid. "},
        {"10.0.0.5", "CORP\\ann\r\n10.0.0.6,CORP\\eve", "User Name is invalid. "},
        {"host", "a\nb", "The IP address is invalid. User Name is invalid. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip + "|" + c.userName);
        JsonValue input;
        input["Ip"] = c.ip;
        input["UserName"] = c.userName;
        std::string text = Text(input);
        Reply reply = call(add, text);
        EXPECT_FALSE(reply.result);
        // The reasons come back in the output's Message member.
        EXPECT_EQ(Json(reply.output)["Message"].asCString(), c.message);
        // OrgIp names the held entry, so the update is tried with the same bad fields.
        input["OrgIp"] = "10.0.0.1";
        reply = call(update, Text(input));
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(Json(reply.output)["Message"].asCString(), c.message);
    }
    std::deque<UserInfo> users;
    table().getAllUsers(users);
    ASSERT_EQ(users.size(), 1u);
    // The held entry keeps mechanism 4, so no refused add or update touched it.
    EXPECT_EQ(users[0].IdentifyMechanism, 4u) << "nothing changed";
    // A missing UserName, or for an update a missing OrgIp, is a type error.
    EXPECT_EQ(call(add, R"({"Ip":"10.0.0.5"})").message, "Type mismatch");
    EXPECT_EQ(call(update, R"({"Ip":"10.0.0.5","UserName":"CORP\\ann"})").message, "Type mismatch");
}

TEST_F(UserMethodsTest, AnImportReadsOnlyThisCallsUploadNamedCsv) {
    // A CSV file on the machine, named in a JSON request: neither read nor deleted.
    const std::string existing = root_ / "users.csv";
    WriteFileBytes(existing, "10.0.0.5,CORP\\ann\r\n");
    ImportStaticUsersMethod import;
    // None of these is in storedFiles, so each is refused with the same message: a number, a CSV
    // really on disk, an upper-case extension and a name not ending in .csv.
    for (const std::string& file : {std::string("-1"), existing, std::string("users.CSV"), std::string("csv.txt")}) {
        SCOPED_TRACE(file);
        JsonValue input;
        input["ImportFile"] = file;
        const Reply reply = call(import, Text(input));
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.message, "It is not a CSV file.");
        EXPECT_EQ(reply.output, "null");
    }
    // The named file is neither read into the table nor removed.
    EXPECT_EQ(ReadFileBytes(existing), "10.0.0.5,CORP\\ann\r\n");
    UserInfo info;
    EXPECT_FALSE(table().getUser("10.0.0.5", info));
    EXPECT_EQ(call(import, R"({"ImportFile":5})").message, "Type mismatch");

    // An upload of this call with a bad line: refused whole, the file kept
    // aside in the data folder.
    const std::string upload = root_ / "upload_20260101000000.csv";
    WriteFileBytes(upload, "10.0.0.5,CORP\\ann\n10.0.0.300,corp\\bob\n");
    JsonValue input;
    input["ImportFile"] = upload;
    JsonValue output;
    RpcCallContext context;
    // other.bin is another upload of the same call; the import takes only its own file out of
    // storedFiles.
    context.storedFiles = {upload, root_ / "other.bin"};
    EXPECT_FALSE(import.execute(input, output, context));
    EXPECT_EQ(context.message, "The IP address is invalid. ");
    EXPECT_EQ(context.storedFiles, std::vector<DualString>{root_ / "other.bin"}) << "the import took its own";
    // A refused upload moves under the data root's Quillmark/Veldrake/FailedImports, keeping its
    // upload name.
    const std::string kept = root_ / "Quillmark/Veldrake/FailedImports/upload_20260101000000.csv";
    EXPECT_FALSE(std::filesystem::exists(upload));
    EXPECT_EQ(ReadFileBytes(kept), "10.0.0.5,CORP\\ann\n10.0.0.300,corp\\bob\n");
    EXPECT_TRUE(log_.contains("The refused import file is kept as " + kept));
    EXPECT_FALSE(table().getUser("10.0.0.5", info));

    // The first having left the uploads, the next upload of that name in the
    // same second is stored under the same name: both are kept, each named.
    WriteFileBytes(upload, "10.0.0.301,CORP\\eve\n");
    // A name already in the folder gets _1 before the extension, and _2 after that, so no file
    // kept is overwritten.
    EXPECT_FALSE(importUpload(upload, context));
    const std::string next = root_ / "Quillmark/Veldrake/FailedImports/upload_20260101000000_1.csv";
    EXPECT_EQ(ReadFileBytes(kept), "10.0.0.5,CORP\\ann\n10.0.0.300,corp\\bob\n")
        << "the file kept before stays";
    EXPECT_EQ(ReadFileBytes(next), "10.0.0.301,CORP\\eve\n");
    EXPECT_TRUE(log_.contains("The refused import file is kept as " + next));

    // From another file system (where the machine has one) it is copied,
    // never over the files kept before.
    if (!std::filesystem::is_directory("/dev/shm")) return;
    // TMPDIR puts the TempFolder on /dev/shm, a different file system, where a rename cannot move
    // the file, so it is copied and the upload then removed.
    ScopedEnv shm("TMPDIR", "/dev/shm");
    TempFolder elsewhere;
    const std::string remote = elsewhere / "upload_20260101000000.csv";
    WriteFileBytes(remote, "10.0.0.302,CORP\\fay\n");
    EXPECT_FALSE(importUpload(remote, context));
    const std::string copied = root_ / "Quillmark/Veldrake/FailedImports/upload_20260101000000_2.csv";
    EXPECT_EQ(ReadFileBytes(kept), "10.0.0.5,CORP\\ann\n10.0.0.300,corp\\bob\n");
    EXPECT_EQ(ReadFileBytes(next), "10.0.0.301,CORP\\eve\n");
    EXPECT_EQ(ReadFileBytes(copied), "10.0.0.302,CORP\\fay\n");
    EXPECT_FALSE(std::filesystem::exists(remote));
    EXPECT_TRUE(log_.contains("The refused import file is kept as " + copied));
}

TEST_F(UserMethodsTest, OnlyTheNewestTenFailedImportsAreKeptOwnerOnly) {
    namespace fs = std::filesystem;
    const fs::path folder = root_ / "Quillmark/Veldrake/FailedImports";
    // Each upload has group read set, so the owner-only mode checked below is seen to be applied
    // to the kept copy, not carried over.
    for (int i = 0; i < 12; ++i) {
        const std::string name = "bad" + std::to_string(i) + ".csv";
        const std::string upload = root_ / name;
        WriteFileBytes(upload, "10.0.0.300,CORP\\ann\n");
        fs::permissions(upload, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // Ages of their own, oldest first, whatever the clock's grain.
        fs::last_write_time(upload, fs::file_time_type::clock::now() - std::chrono::hours(24 - i));
        RpcCallContext context;
        EXPECT_FALSE(importUpload(upload, context));
    }
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename());
        // Every file kept is owner read and write only, whatever mode its upload had.
        EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();
    }
    std::set<std::string> expected;
    // The two oldest, bad0 and bad1, were removed as the eleventh and twelfth arrived.
    for (int i = 2; i < 12; ++i) expected.insert("bad" + std::to_string(i) + ".csv");
    EXPECT_EQ(names, expected) << "the newest ten";
    // The folder itself is owner-only.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    // The file just kept stays and is there, however old its time: an older one makes room.
    const std::string late = root_ / "late.csv";
    // Two days old, older than every file kept, yet it stays; bad2, the oldest of the rest, is
    // removed instead.
    WriteFileBytes(late, "10.0.0.300,CORP\\ann\n");
    fs::last_write_time(late, fs::file_time_type::clock::now() - std::chrono::hours(48));
    RpcCallContext context;
    EXPECT_FALSE(importUpload(late, context));
    EXPECT_TRUE(fs::exists(folder / "late.csv"));
    EXPECT_TRUE(log_.contains("The refused import file is kept as " + (folder / "late.csv").string()));
    EXPECT_FALSE(fs::exists(folder / "bad2.csv"));
    EXPECT_TRUE(fs::exists(folder / "bad3.csv"));

    // Files last written in the future (a clock once set ahead) never
    // outrank one kept since: the next file kept takes one of them.
    int ahead = 0;
    // Each file kept gets its own time, one or more hours ahead of now.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() + std::chrono::hours(++ahead));
    // Two more imports into the full folder: each makes room, second does not push out first, and
    // the count stays at ten.
    for (const char* name : {"first.csv", "second.csv"}) {
        const std::string upload = root_ / name;
        WriteFileBytes(upload, "10.0.0.300,CORP\\ann\n");
        EXPECT_FALSE(importUpload(upload, context));
    }
    EXPECT_TRUE(fs::exists(folder / "first.csv")) << "the file kept before stays";
    EXPECT_TRUE(fs::exists(folder / "second.csv"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 10);

    // A link in the folder's place is not followed: what it names stays as it is.
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directory(elsewhere);
    WriteOwnerOnlyFile(elsewhere / "someone.csv", "x");
    // The real folder is replaced by a link to a folder holding another file.
    fs::remove_all(folder);
    fs::create_directory_symlink(elsewhere, folder);
    const std::string refused = root_ / "refused.csv";
    WriteFileBytes(refused, "10.0.0.300,CORP\\ann\n");
    // The import is still refused, nothing is written through the link, and the log gives the
    // reason.
    EXPECT_FALSE(importUpload(refused, context));
    EXPECT_TRUE(fs::exists(elsewhere / "someone.csv"));
    EXPECT_FALSE(fs::exists(elsewhere / "refused.csv"));
    EXPECT_TRUE(log_.contains("Could not keep the refused import file " + refused + " in " + folder.string() +
                              ", The folder is a symbolic link, not one of the agent's own."));
}

// A clock set ahead and put right: files kept meanwhile carry times ahead,
// which the clock passes later. The file kept then still outlives the next
// nine, and the tenth takes it.
TEST_F(UserMethodsTest, ARefusedImportKeptOutlivesTheNextNineAfterAClockPutRight) {
    namespace fs = std::filesystem;
    const fs::path folder = root_ / "Quillmark/Veldrake/FailedImports";
    // The folder is made beforehand, owner-only, and filled with ten files dated one to ten hours
    // ahead, so it is full before the first import.
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 10; ++i) {
        const fs::path ahead = folder / ("ahead" + std::to_string(i) + ".csv");
        WriteOwnerOnlyFile(ahead, "10.0.0.300,CORP\\ann\n");
        fs::last_write_time(ahead, now + std::chrono::hours(1 + i));
    }
    // Imports e<n>.csv as a refused upload and returns the path it should be kept under.
    auto keep = [&](int n) {
        const std::string upload = root_ / ("e" + std::to_string(n) + ".csv");
        WriteFileBytes(upload, "10.0.0.300,CORP\\ann\n");
        RpcCallContext context;
        EXPECT_FALSE(importUpload(upload, context));
        return folder / ("e" + std::to_string(n) + ".csv");
    };
    // e1 is kept while every other file is dated ahead; shifting times twelve hours back then
    // models the clock put right, leaving e1 with the oldest time.
    const fs::path first = keep(1);
    ShiftLastWriteTimes(folder, "", -std::chrono::hours(12));
    // Each of the next nine imports makes room by removing some other file and leaves e1.
    for (int n = 2; n <= 10; ++n) {
        keep(n);
        EXPECT_TRUE(fs::exists(first)) << "after E" << n;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 10);
    // The eleventh file kept is the tenth after e1, and now e1 is the one removed.
    keep(11);
    EXPECT_FALSE(fs::exists(first)) << "the tenth after it takes it";
}

TEST_F(UserMethodsTest, ImportLinesAreCheckedInFileOrderAndTheFirstBadLineDecides) {
    struct Case {
        const char* name;
        const char* content;
        const char* message;
    };
    // The full user-name reason text; its length is asserted as well.
    const std::string userNameText =
        "The format of user name should be domain\\username. Domain Name sould not contian special characters "
        "of \\/:*?\"<>| with max length 63.                 User Name should not contian special characters "
        "of \"\\/[]:;|=,+*?<> with max legnth 104.";
    ASSERT_EQ(userNameText.size(), 236u);
    // A bad address alone gives only the address reason; a name without a domain or with a bare CR
    // gives the name text with no address reason, and the third case gives both, address first.
    const Case cases[] = {
        {"a bad address", "10.0.0.5,CORP\\ann\n10.0.0.300,CORP\\ann\n", "The IP address is invalid. "},
        {"a bad user name", "10.0.0.5,ann\n", ""},
        {"both", "skip me\n10.0.0.6,\n10.0.0.300,ann\n10.0.0.7,bob\n", "The IP address is invalid. "},
        // static.csv could not carry it back, as AddStaticUser refuses it.
        {"a bare CR in a user name", "10.0.0.5,CORP\\ann\rbob\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string upload = root_ / "u.csv";
        WriteFileBytes(upload, c.content);
        RpcCallContext context;
        EXPECT_FALSE(importUpload(upload, context));
        const std::string expected =
            std::string(c.message) + (std::string(c.name) == "a bad address" ? "" : userNameText);
        EXPECT_EQ(context.message, expected);
        std::deque<UserInfo> users;
        table().getAllUsers(users);
        // No line of a refused file reaches the table, good lines included.
        EXPECT_TRUE(users.empty());
    }
}

TEST_F(UserMethodsTest, ExportUserListWritesTheSortedTableToUsersCsv) {
    // UTC is set so the export's time text is fixed.
    TimeZone utc("UTC");
    // The comma in this name is written into the export unquoted, as the expected text shows.
    hold("10.0.0.2", "CORP\\Doe, John", 8, 1700000000);
    hold("10.0.0.1", "CORP\\ann", kStaticUserMechanism, 1600000000);
    hold("10.0.0.3", "CORP\\bob", 64, 1650000000);
    ExportUserListMethod exportList;
    EXPECT_TRUE(exportList.isFile);
    // Each call writes a file of its own in the data folder, sent as users.csv.
    const std::string folder = root_ / "Quillmark/Veldrake";
    std::string path;
    // Runs the export, checks the reply is named users.csv and that the file written sits in the
    // data folder with a name starting .users.csv. and differs from the previous call's, and
    // leaves that path in path for the caller.
    const auto exportText = [&](const std::string& input) {
        JsonValue in = Json(input);
        JsonValue out;
        RpcCallContext context;
        const bool result = exportList.execute(in, out, context);
        EXPECT_TRUE(result);
        if (!result) return false;
        EXPECT_EQ(context.ownReplyFileName.str(), "users.csv");
        EXPECT_NE(context.message.str(), path) << "not the previous call's file";
        path = context.message.str();
        EXPECT_EQ(path.rfind(folder + "/.users.csv.", 0), 0u) << path;
        return true;
    };
    struct Case {
        const char* order;
        Ips ips;
    };
    // Order is a string here: 1 sorts login time ascending and 0 descending, x1 sorts as 0 does
    // and 12abc as 1 does.
    for (const Case& c : {Case{"1", {"10.0.0.1", "10.0.0.3", "10.0.0.2"}}, Case{"0", {"10.0.0.2", "10.0.0.3", "10.0.0.1"}},
                          Case{"x1", {"10.0.0.2", "10.0.0.3", "10.0.0.1"}}, Case{"12abc", {"10.0.0.1", "10.0.0.3", "10.0.0.2"}}}) {
        SCOPED_TRACE(c.order);
        ASSERT_TRUE(exportText(R"({"SortCategory":"LoginTime","Order":")" + std::string(c.order) + "\"}"));
        const std::string text = ReadFileBytes(path);
        std::vector<std::string> firstFields;
        // Each line ends in CRLF, and the text up to its first comma is the address.
        for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            firstFields.push_back(text.substr(start, text.find(',', start) - start));
        EXPECT_EQ(firstFields, c.ips);
    }
    // Columns are address, name, login and refresh times with milliseconds, and the mechanism's
    // UserSourceName text; refresh is login plus 60 as hold sets it.
    EXPECT_EQ(ReadFileBytes(path),
              "10.0.0.1,CORP\\ann,09/13/2020 12:26:40.000,09/13/2020 12:27:40.000,Static rules\r\n"
              "10.0.0.3,CORP\\bob,04/15/2022 05:20:00.000,04/15/2022 05:21:00.000,DC Server Session\r\n"
              "10.0.0.2,CORP\\Doe, John,11/14/2023 22:13:20.000,11/14/2023 22:14:20.000,Exchange Security Log\r\n");
    // The export file is owner read and write only.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A numeric Order is a type error for the export, which takes the order as a string.
    EXPECT_EQ(call(exportList, R"({"SortCategory":"ip","Order":1})").message, "Type mismatch");

    clearTable();
    ASSERT_TRUE(exportText(R"({"SortCategory":"ip","Order":"1"})"));
    // With an empty table the export still succeeds, writing an empty file.
    EXPECT_EQ(ReadFileBytes(path), "") << "an empty table gives an empty file";
}

TEST(UserSourceNames, EveryMechanismHasItsText) {
    // Mechanisms 4 and 16, 8 and 32, and 256 and 512 share a text; 0, 3 (two bits at once) and
    // 1024 all give Static rules.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {1, "NetAPI"}, {2, "WMI"}, {4, "DC Security Log"}, {16, "DC Security Log"},
        {8, "Exchange Security Log"}, {32, "Exchange Security Log"}, {64, "DC Server Session"},
        {128, "Novell eDirectory"}, {256, "TS Event Log"}, {512, "TS Event Log"}, {1024, "Static rules"},
        {0, "Static rules"}, {3, "Static rules"},
    };
    for (const auto& [mechanism, text] : cases) EXPECT_STREQ(UserSourceName(mechanism), text) << mechanism;
}

TEST_F(UserMethodsTest, ServiceUserNamesAreListedInOrder) {
    std::vector<DualString> saved;
    {
        // The configured names are saved under the config lock so the end of the test can put them
        // back for later tests.
        Utilities::SyncLock lock(gVeldrakeConfig);
        saved = gVeldrakeConfig.ServiceUserNames;
        gVeldrakeConfig.ServiceUserNames = {"svc-b", "svc-a"};
    }
    GetServiceUserNameListMethod names;
    // Names come back in stored order, not sorted, and a null request is taken.
    EXPECT_EQ(call(names, "null").output, R"(["svc-b","svc-a"])");
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.ServiceUserNames.clear();
    }
    // An empty list gives an empty array.
    EXPECT_EQ(call(names, "{}").output, "[]");
    Utilities::SyncLock lock(gVeldrakeConfig);
    gVeldrakeConfig.ServiceUserNames = saved;
}

}  // namespace
