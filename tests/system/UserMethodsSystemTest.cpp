// The user-table, static-user, import and export methods of the agent under
// the real host, called over loopback as the management console calls them.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentInstallation.h"

using namespace SystemTest;

namespace {

// Cuts the headers off an HTTP response at the first blank line. A response without one gives an
// empty string, so a comparison fails instead of throwing.
std::string Body(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The envelope of a JSON reply without its stub.
std::string Envelope(bool result, const std::string& message, const std::string& method,
                     const std::string& output) {
    // The agent's reply fields in the order it writes them, with the stub fixed at 7 as call and
    // upload send it. output goes in as raw JSON, so "null" or an object is placed unquoted.
    return R"({"Message":")" + message + R"(","MethodName":")" + method + R"(","MethodOutput":)" + output +
           R"(,"Result":)" + (result ? "true" : "false") + R"(,"Stub":7})";
}

// Formats Unix seconds in UTC as MM/DD/YYYY HH:MM:SS.000, the time format the users.csv export is
// expected to hold. For example, 0 gives "01/01/1970 00:00:00.000". tm_mon counts from 0 and
// tm_year from 1900, hence the + 1 and + 1900.
std::string UtcTime(std::uint64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d.000", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// File names directly in folder, without recursion. directory_iterator throws if the folder does
// not exist, so callers name only folders that should be there.
std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

class UserMethodsSystemTest : public AgentTest {
protected:
    // TZ is UTC for the fixture's lifetime, the same zone UtcTime uses for the expected export
    // times.
    UserMethodsSystemTest() : tz_("TZ", "UTC") {}

    // Wraps a method name and raw JSON input in a stub-7 request and returns only the reply body.
    // input is pasted unquoted, so it may be an object, an array or "null".
    std::string call(const std::string& method, const std::string& input) {
        return Body(RpcExchange(rpcPort_, R"({"Stub":7,"MethodName":")" + method + R"(","MethodInput":)" + input +
                                              "}"));
    }
    // A console upload: the file part is named ImportFile.
    std::string upload(const std::string& method, const std::string& fileName, const std::string& content) {
        const std::string body =
            "--QmB\r\nContent-Disposition: form-data; name=\"MethodName\"\r\n\r\n" + method +
            "\r\n--QmB\r\nContent-Disposition: form-data; name=\"Stub\"\r\n\r\n7\r\n"
            "--QmB\r\nContent-Disposition: form-data; name=\"ImportFile\"; filename=\"" +
            fileName + "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--QmB--\r\n";
        return Body(RpcExchange(rpcPort_, body, "multipart/form-data; boundary=QmB"));
    }
    // Reads static.csv beside the program, the file the static-user methods save to.
    std::string staticCsv() const { return ReadFileBytes(host_.installFolder() + "/static.csv"); }

    ScopedEnv tz_;
};

TEST_F(UserMethodsSystemTest, StaticUsersAreAddedMovedListedExportedAndRemoved) {
    writeConfig();
    const int pid = startAgent();
    callUnknownMethod();

    // The raw string holds two backslashes, which JSON decodes to one, so the file holds
    // "CORP\jsmith" and its line ends in CR LF.
    EXPECT_EQ(call("AddStaticUser", R"({"Ip":"10.0.0.5","UserName":"CORP\\jsmith"})"),
              Envelope(true, "success", "AddStaticUser", R"({"Result":"Success"})"));
    EXPECT_EQ(staticCsv(), "10.0.0.5,CORP\\jsmith\r\n");
    EXPECT_EQ(call("GetStaticUser", R"({"SortCategory":"ip","Size":10,"Page":0,"Order":1})"),
              Envelope(true, "success", "GetStaticUser",
                       R"({"Current":0,"TotalPage":1,"Users":[{"Ip":"10.0.0.5","UserName":"CORP\\jsmith"}]})"));
    std::string reply = call("GetUserList", R"({"SortCategory":"ip","Size":10,"Page":0,"Order":1})");
    // A static user is also listed by GetUserList, as a non-local user. The login time that
    // follows varies, so only the prefix is matched.
    EXPECT_NE(reply.find(R"({"IdentifyMechanism":1024,"Ip":"10.0.0.5","IsLocalUser":false,"LoginTime":)"),
              std::string::npos)
        << reply;

    // An unknown OrgIp is still Result true at the envelope; the refusal is in MethodOutput's own
    // Result.
    EXPECT_EQ(call("UpdateStaticUser", R"({"OrgIp":"10.0.0.9","Ip":"10.0.0.6","UserName":"CORP\\jdoe"})"),
              Envelope(true, "success", "UpdateStaticUser", R"({"Result":"Original IP is invalid"})"));
    EXPECT_EQ(call("UpdateStaticUser", R"({"OrgIp":"10.0.0.5","Ip":"10.0.0.6","UserName":"CORP\\jdoe"})"),
              Envelope(true, "success", "UpdateStaticUser", R"({"Result":"Success"})"));
    EXPECT_EQ(staticCsv(), "10.0.0.6,CORP\\jdoe\r\n");
    reply = call("GetUserList", R"({"SortCategory":"ip","Size":10,"Page":0,"Order":1})");
    EXPECT_EQ(reply.find("10.0.0.5"), std::string::npos) << reply;
    // The offset of 12 skips the quoted key and its colon ("LoginTime": is 12 characters). stoull
    // then stops at the comma that follows the number.
    const size_t login = reply.find(R"("LoginTime":)");
    ASSERT_NE(login, std::string::npos) << reply;
    const std::uint64_t loginTime = std::stoull(reply.substr(login + 12));

    // Without MethodInput the export answers with the file as an attachment rather than a JSON
    // envelope.
    const std::string exported = RpcExchange(rpcPort_, R"({"Stub":7,"MethodName":"ExportStaticUsers"})");
    EXPECT_NE(exported.find("Content-Disposition: attachment; filename=static.csv\r\n"), std::string::npos)
        << exported;
    EXPECT_EQ(Body(exported), "10.0.0.6,CORP\\jdoe\r\n");

    const std::string users = RpcExchange(
        rpcPort_, R"({"Stub":7,"MethodName":"ExportUserList","MethodInput":{"SortCategory":"ip","Order":"1"}})");
    EXPECT_NE(users.find("filename=users.csv\r\n"), std::string::npos) << users;
    // Each users.csv row holds the IP, the user, the login time twice and the rule's source, with
    // times formatted as UtcTime gives them.
    EXPECT_EQ(Body(users), "10.0.0.6,CORP\\jdoe," + UtcTime(loginTime) + "," + UtcTime(loginTime) +
                               ",Static rules\r\n");

    // RemoveUsers takes a plain array of IPs, and its output is null.
    EXPECT_EQ(call("RemoveUsers", R"(["10.0.0.6"])"), Envelope(true, "success", "RemoveUsers", "null"));
    EXPECT_EQ(staticCsv(), "");
    EXPECT_EQ(call("GetUserList", R"({"SortCategory":"ip","Size":10,"Page":0,"Order":1})"),
              Envelope(true, "success", "GetUserList", R"({"CurrentPage":-1,"TotalPage":0,"UserInfos":[]})"));
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

TEST_F(UserMethodsSystemTest, ImportsTakeOnlyTheirOwnUploadAndKeepOnlyFailedOnes) {
    writeConfig();
    const std::string existing = host_.installFolder() + "/mine.csv";
    WriteFileBytes(existing, "10.0.0.8,CORP\\eve\r\n");
    const int pid = startAgent();
    callUnknownMethod();
    const std::set<std::string> before = FilesIn(host_.installFolder());

    EXPECT_EQ(upload("ImportStaticUsers", "good.csv", "10.0.0.7,CORP\\ann\r\n10.0.0.5,CORP\\x\r\n10.0.0.5 ,CORP\\bob"),
              Envelope(true, "success", "ImportStaticUsers", "null"));
    EXPECT_EQ(staticCsv(), "10.0.0.5,CORP\\bob\r\n10.0.0.7,CORP\\ann\r\n");
    EXPECT_EQ(upload("ImportStaticUsers", "address.csv", "10.0.0.9,CORP\\cid\r\n10.0.0.300,CORP\\dan\r\n"),
              Envelope(false, "The IP address is invalid. ", "ImportStaticUsers", "null"));
    const std::string nameReply = upload("ImportStaticUsers", "name.csv", "10.0.0.9,dan\r\n");
    EXPECT_NE(nameReply.find(R"("Message":"The format of user name should be domain\\username.)"),
              std::string::npos)
        << nameReply;
    // The extension check is case-sensitive: ".CSV" is refused.
    EXPECT_EQ(upload("ImportStaticUsers", "users.CSV", "10.0.0.9,CORP\\dan\r\n"),
              Envelope(false, "It is not a CSV file.", "ImportStaticUsers", "null"));
    EXPECT_EQ(call("ImportStaticUsers", R"({"ImportFile":")" + existing + R"("})"),
              Envelope(false, "It is not a CSV file.", "ImportStaticUsers", "null"));
    // A method that takes no file: its upload does not stay behind.
    const std::string other = upload("GetServiceUserNameList", "stray.csv", "x");
    EXPECT_NE(other.find(R"("Result":true)"), std::string::npos) << other;
    EXPECT_EQ(staticCsv(), "10.0.0.5,CORP\\bob\r\n10.0.0.7,CORP\\ann\r\n") << "failed imports change nothing";
    EXPECT_EQ(ReadFileBytes(existing), "10.0.0.8,CORP\\eve\r\n");

    std::set<std::string> left;
    // static.csv and static.csv.known are the agent's own files, not uploads, so they are left
    // out.
    for (const std::string& name : FilesIn(host_.installFolder()))
        if (before.count(name) == 0 && name != "static.csv" && name != "static.csv.known") left.insert(name);
    // gtest evaluates the streamed message only when the check fails, and then left is not empty,
    // so *left.begin() is valid there.
    EXPECT_TRUE(left.empty()) << "no upload stays beside the program: " << *left.begin();
    EXPECT_TRUE(FilesIn(host_.agentFolder() + "/Uploads").empty()) << "nor where uploads are stored";
    std::set<std::string> kept;
    // Kept uploads are named from the uploaded file's base name up to '_'. Only the address and
    // name failures are expected, not the ".CSV" refusal or the path-named call.
    for (const std::string& name : FilesIn(host_.agentFolder() + "/FailedImports"))
        kept.insert(name.substr(0, name.find('_')));
    EXPECT_EQ(kept, (std::set<std::string>{"address", "name"})) << "only the failed imports' uploads";
    EXPECT_NE(host_.agentLog().find("The refused import file is kept as " + host_.agentFolder() +
                                    "/FailedImports/address_"),
              std::string::npos);
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

// An upload the agent cannot store is answered, with the cause, and the
// record names it; the connection is not dropped and nothing changes. An
// upload folder that is a link is not written through.
TEST_F(UserMethodsSystemTest, AnImportWhoseUploadCannotBeStoredIsAnsweredWithTheCause) {
    // Past the limit in one piece; the logs stay far below it.
    const size_t limit = 256 * 1024;
    std::string large;
    while (large.size() <= limit) large += "10.0.0.1,CORP\\ann\r\n";
    const struct {
        const char* name;
        rlim_t fileSizeLimit;
        const char* folderIs;  // what replaces the upload folder: "file", "link" or nothing
        std::string content;
        const char* cause;
    } cases[] = {
        {"a file-size limit", limit, nullptr, large, "File too large"},
        {"a plain file where the upload folder should be", 0, "file", "10.0.0.1,CORP\\ann\r\n",
         "The system cannot find the path specified."},
        {"a link where the upload folder should be", 0, "link", "10.0.0.1,CORP\\ann\r\n",
         "The folder is a symbolic link, not one of the agent's own."},
    };
    const std::string elsewhere = host_.installFolder() + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    writeConfig();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Set before startAgent, so it applies to the agent run this row starts.
        host_.fileSizeLimit = row.fileSizeLimit;
        const int pid = startAgent();
        callUnknownMethod();
        if (row.folderIs != nullptr) {
            // The Uploads folder the agent has while running is replaced, after the start, by a
            // plain file or by a link to elsewhere.
            std::filesystem::remove_all(host_.agentFolder() + "/Uploads");
            if (std::string(row.folderIs) == "file") {
                WriteFileBytes(host_.agentFolder() + "/Uploads", "");
            } else {
                std::filesystem::create_directory_symlink(elsewhere, host_.agentFolder() + "/Uploads");
            }
        }
        EXPECT_EQ(upload("ImportStaticUsers", "import.csv", row.content),
                  Envelope(false, std::string("Could not store the uploaded file (") + row.cause + ")",
                           "ImportStaticUsers", "null"));
        EXPECT_EQ(staticCsv(), "") << "nothing imported";
        // elsewhere stays empty, so nothing was written through the link.
        EXPECT_TRUE(FilesIn(elsewhere).empty()) << "nothing stored where a link points";
        const std::string log = host_.agentLog();
        EXPECT_NE(log.find(std::string("Failed to store uploaded file(import.csv): ") + row.cause),
                  std::string::npos)
            << log;
        // The request itself was understood; only the storing failed.
        EXPECT_EQ(log.find("Invalid rpc request"), std::string::npos) << log;
        EXPECT_TRUE(stop(pid)) << host_.agentLog();
        // With an error_code, remove does not throw when there is nothing to remove. On a link it
        // removes the link itself, so the next row's agent starts without this row's Uploads.
        std::error_code ignored;
        std::filesystem::remove(host_.agentFolder() + "/Uploads", ignored);
    }
}

// Lines of static.csv, each ended by a line feed.
size_t LineCount(const std::string& text) {
    // Each CR LF line ends in exactly one '\n', so this counts lines. A final line without a line
    // feed is not counted.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(UserMethodsSystemTest, AStaticUserAddedAtStartKeepsEveryLineOfStaticCsv) {
    std::string content;
    // IPs run 10.1.(i/256).(i%256), so all 50000 are distinct; i = 49999 gives 10.1.195.79.
    for (int i = 0; i < 50000; ++i)
        content += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",CORP\\u" + std::to_string(i) + "\r\n";
    WriteFileBytes(host_.installFolder() + "/static.csv", content);
    writeConfig();
    const int pid = startAgent();
    callUnknownMethod();
    // The call waits for the first read of the file.
    const std::string added = Body(RpcExchange(
        rpcPort_, R"({"Stub":7,"MethodName":"AddStaticUser","MethodInput":{"Ip":"10.9.9.9","UserName":"CORP\\new"}})"));
    EXPECT_NE(added.find(R"("Result":"Success")"), std::string::npos) << added;
    // 50000 lines from the file plus the one added: no line of the big file may be lost by the
    // add.
    EXPECT_EQ(LineCount(staticCsv()), 50001u);
    const std::string reply = call("GetStaticUser", R"({"SortCategory":"ip","Size":1,"Page":0,"Order":1})");
    // With a page size of 1, TotalPage equals the number of static users.
    EXPECT_NE(reply.find(R"("TotalPage":50001)"), std::string::npos) << reply.substr(0, 200);
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

TEST_F(UserMethodsSystemTest, ALineAddedByHandSurvivesEveryMethodThatRewritesStaticCsv) {
    WriteFileBytes(host_.installFolder() + "/static.csv", "10.0.0.1,CORP\\first\r\n");
    writeConfig();
    const int pid = startAgent();
    callUnknownMethod();
    // The first read is done once the management server lists the file's user.
    ASSERT_TRUE(TestSupport::WaitForEvent([&] {
        return call("GetStaticUser", R"({"SortCategory":"ip","Size":10,"Page":0,"Order":1})")
                   .find("CORP\\\\first") != std::string::npos;
    }));

    struct Case {
        const char* method;
        std::string input;  // empty: an upload of `upload`
        std::string upload;
    };
    const Case cases[] = {
        {"AddStaticUser", R"({"Ip":"10.0.1.1","UserName":"CORP\\added"})", ""},
        {"UpdateStaticUser", R"({"OrgIp":"10.0.1.1","Ip":"10.0.1.2","UserName":"CORP\\moved"})", ""},
        {"RemoveUsers", R"(["10.0.1.2"])", ""},
        {"ImportStaticUsers", "", "10.0.1.3,CORP\\imported\r\n"},
        {"ExportStaticUsers", "null", ""},
    };
    std::vector<std::string> handLines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string ip = "10.0.2." + std::to_string(handLines.size() + 1);
        handLines.push_back(ip + ",CORP\\hand" + std::to_string(handLines.size() + 1));
        // Appended as an editor would, well inside the poller's minute.
        WriteFileBytes(host_.installFolder() + "/static.csv", staticCsv() + handLines.back() + "\r\n");
        const std::string reply =
            c.input.empty() ? upload(c.method, "import.csv", c.upload) : call(c.method, c.input);
        const std::string file = staticCsv();
        if (std::string(c.method) == "ExportStaticUsers") {
            // The export's body must be exactly the file as it stands after the call.
            EXPECT_EQ(reply, file) << "the export sends the file it wrote";
        } else {
            EXPECT_NE(reply.find(R"("Result":true)"), std::string::npos) << reply.substr(0, 300);
        }
        const std::string listed = call("GetStaticUser", R"({"SortCategory":"ip","Size":100,"Page":0,"Order":1})");
        for (const std::string& line : handLines) {
            EXPECT_NE(file.find(line + "\r\n"), std::string::npos) << line << " in\n" << file;
            // Rebuilds the JSON list entry from a hand line: the IP before the comma, and the name
            // after the backslash with "CORP\\" re-escaped for JSON.
            const std::string entry = R"({"Ip":")" + line.substr(0, line.find(',')) + R"(","UserName":"CORP\\)" +
                                      line.substr(line.find('\\') + 1) + R"("})";
            EXPECT_NE(listed.find(entry), std::string::npos) << entry << " in " << listed;
        }
        EXPECT_NE(file.find("10.0.0.1,CORP\\first\r\n"), std::string::npos);
    }
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

TEST_F(UserMethodsSystemTest, RemoveUsersRewritesStaticCsvOnceForTheWholeList) {
    writeConfig();
    const int pid = startAgent();
    callUnknownMethod();
    std::string lines, ips = "[";
    for (int i = 0; i < 3000; ++i) {
        const std::string ip = "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        lines += ip + ",CORP\\u" + std::to_string(i) + "\r\n";
        // ips becomes a JSON array of the same 3000 IPs, quoted and separated by commas.
        ips += (i == 0 ? "\"" : ",\"") + ip + "\"";
    }
    ips += "]";
    ASSERT_NE(upload("ImportStaticUsers", "many.csv", lines).find(R"("Result":true)"), std::string::npos);
    ASSERT_EQ(LineCount(staticCsv()), 3000u);

    // Every save puts a whole new file in place by a rename into the folder.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, host_.installFolder().c_str(), IN_MOVED_TO), 0);
    EXPECT_EQ(call("RemoveUsers", ips), Envelope(true, "success", "RemoveUsers", "null"));
    EXPECT_EQ(staticCsv(), "");
    int saves = 0;
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t length; (length = ::read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Only renames landing on static.csv count; other names in the folder are ignored.
            if (event->len > 0 && std::string(event->name) == "static.csv") ++saves;
            // Each event is its fixed header followed by len bytes of name.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    // All 3000 removals together give exactly one save.
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

// A burst of console adds at once on an idle agent: they wait their turn
// for static.csv, and every one is answered Success and written there.
TEST_F(UserMethodsSystemTest, ABurstOfParallelAddsIsAnsweredAndWrittenEveryOne) {
    writeConfig();
    const int pid = startAgent();
    callUnknownMethod();
    constexpr int kCalls = 40;
    // Each thread writes only its own slot of replies, and the slots are read after every join, so
    // no lock is needed.
    std::vector<std::string> replies(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&, i] {
            replies[i] = Body(RpcExchange(
                rpcPort_,
                R"({"Stub":7,"MethodName":"AddStaticUser","MethodInput":{"Ip":"10.7.0.)" + std::to_string(i) +
                    R"(","UserName":"CORP\\burst)" + std::to_string(i) + R"("}})",
                "application/json", TestSupport::GuardFromNow(TestSupport::kHangGuard * 2)));
        });
    }
    for (std::thread& caller : callers) caller.join();
    const std::string csv = staticCsv();
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(replies[i].find(R"("MethodOutput":{"Result":"Success"},"Result":true)"), std::string::npos)
            << replies[i];
        EXPECT_NE(csv.find("10.7.0." + std::to_string(i) + ",CORP\\burst" + std::to_string(i) + "\r\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

TEST_F(UserMethodsSystemTest, ConcurrentExportsBothSendTheWholeFile) {
    // An export cut short by a kill left its file: the start removes it.
    std::filesystem::create_directories(host_.agentFolder());
    const std::string stale = host_.agentFolder() + "/.users.csv.quillmark-tmp-AbC123";
    WriteOwnerOnlyFile(stale, "10.0.0.1,CORP\\old\r\n");
    writeConfig();
    const int pid = startAgent();
    callUnknownMethod();
    EXPECT_FALSE(std::filesystem::exists(stale));
    for (int i = 1; i <= 200; ++i) {
        const std::string ip = "10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100);
        EXPECT_NE(call("AddStaticUser", R"({"Ip":")" + ip + R"(","UserName":"CORP\\user)" + std::to_string(i) +
                                            R"("})")
                      .find(R"("Result":"Success")"),
                  std::string::npos);
    }
    const std::string exportCall =
        R"({"Stub":7,"MethodName":"ExportUserList","MethodInput":{"SortCategory":"ip","Order":"1"}})";
    // A lone export serves as the reference answer for the concurrent rounds, and must hold one
    // line per added user.
    const std::string expected = Body(RpcExchange(rpcPort_, exportCall));
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 200);
    // Five rounds of two calls at once, each checked against its own answer.
    const auto concurrently = [&](const std::string& callA, const std::string& expectedA,
                                  const std::string& callB, const std::string& expectedB) {
        for (int round = 0; round < 5; ++round) {
            // first and second are each written by one thread and read only after both joins.
            std::string first, second;
            std::thread a([&] { first = Body(RpcExchange(rpcPort_, callA)); });
            std::thread b([&] { second = Body(RpcExchange(rpcPort_, callB)); });
            a.join();
            b.join();
            EXPECT_EQ(first, expectedA);
            EXPECT_EQ(second, expectedB);
        }
    };
    concurrently(exportCall, expected, exportCall, expected);
    // Two callers asking for opposite orders each get their own.
    const std::string descendingCall =
        R"({"Stub":7,"MethodName":"ExportUserList","MethodInput":{"SortCategory":"ip","Order":"0"}})";
    const std::string descending = Body(RpcExchange(rpcPort_, descendingCall));
    // The descending export must differ from the ascending one, or the mixed-order rounds would
    // prove nothing.
    ASSERT_NE(descending, expected);
    concurrently(exportCall, expected, descendingCall, descending);
    // Each call's file went once it was sent.
    for (const std::string& name : FilesIn(host_.agentFolder()))
        EXPECT_EQ(name.find("users.csv"), std::string::npos) << name;
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

}  // namespace
