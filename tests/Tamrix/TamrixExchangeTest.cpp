// The client's connection and exchange against scripted loopback peers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Utilities/Base64Text.h"
#include "ClientRun.h"
#include "ScriptedServer.h"
#include "Tamrix/Tamrix.h"

using namespace TamrixTest;
using Utilities::JsonValue;

namespace {

// The agent's own output. In a good tunnel answer it travels base64-encoded inside APIOutput, and
// the client's MethodOutput is expected to be this text again.
const std::string kVersionOutput = R"({"Version":"1.2.3"})";

// The tunnel's answer carrying the version output.
std::string GoodBody(int stub, const std::string& name) {
    return Answer(stub, name, true, "success", "{\"APIOutput\":\"" + Base64Of(kVersionOutput) + "\"}");
}

// The message expected for a rejected frame: this prefix followed by every byte the script sent,
// headers included.
std::string FormatError(const std::string& data) {
    return "Response data format error.data:" + data;
}

// Each case gets its own server and client run, and all four fields of the outcome are compared.
// The elapsed time is checked only for the case that ends by the clock.
TEST(TamrixExchangeTest, AnswersAreGatheredCheckedAndEveryExchangeEnds) {
    struct Case {
        const char* name;
        Script script;
        // The expected outcome; a script's bytes are known only once the
        // request's Stub is, so the message may be built from them.
        std::function<ClientRun::Outcome(int stub)> expected;
        // The client budget in seconds. Only the silence case sets it to 1, so that only that case
        // waits on the clock.
        int timeout = kGuardSeconds;
    };
    // The expected seconds stay at 0 and are not compared.
    auto ok = [](int) { return ClientRun::Outcome{true, "success", true, kVersionOutput}; };
    auto failed = [](std::string message) {
        // Every failed exchange is expected to report "{}" as its output.
        return [message](int) { return ClientRun::Outcome{true, message, false, "{}"}; };
    };
    // Takes the same byte builder the script sends with, so the expected message quotes exactly
    // the bytes sent for that request's Stub.
    auto frameOf = [](std::function<std::string(int)> bytes) {
        return [bytes](int stub) { return ClientRun::Outcome{true, FormatError(bytes(stub)), false, "{}"}; };
    };
    auto noLength = [](int stub) {
        // A valid body with the outer MethodName but no Content-Length header, which the client is
        // expected to reject as a format error.
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + GoodBody(stub, "ForwardTamrix");
    };
    auto negative = [](int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n{}"); };
    auto noBlankLine = [](int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}"); };
    // A good frame cut to 120 bytes. Its headers take fewer than 90 of those bytes, so the cut
    // falls inside the body and leaves it shorter than Content-Length.
    auto shortBody = [](int stub) { return Frame(GoodBody(stub, "ForwardTamrix")).substr(0, 120); };
    // Content-Length matches this body, but the body is cut-off JSON.
    auto notJson = [](int) { return Frame("{\"Stub\":1,"); };
    // Result is the string "true" instead of a bool and MethodOutput is absent. A member of the
    // wrong type counts as a format error, not as a failed result.
    auto wrongKind = [](int stub) {
        return Frame(
            "{\"Message\":\"success\",\"MethodName\":\"ForwardTamrix\",\"Result\":\"true\",\"Stub\":" +
            std::to_string(stub) + "}");
    };
    // Declares 20,000,000 bytes, above 16 MiB (16,777,216), while sending only one body byte. So
    // the refusal has to come from the declared length alone.
    auto huge = [](int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n{"); };

    const std::vector<Case> cases = {
        {"a good answer",
         [](int s, const std::string& n) { return std::vector<Step>{Send(Frame(GoodBody(s, n)))}; }, ok},
        {"a \\n\\n header",
         [](int s, const std::string& n) { return std::vector<Step>{Send(Frame(GoodBody(s, n), "\n"))}; },
         ok},
        {"no Content-Length", [=](int s, const std::string&) { return std::vector<Step>{Send(noLength(s))}; },
         frameOf(noLength)},
        {"a longer body",
         [](int s, const std::string& n) {
             // Bytes beyond Content-Length are ignored, and the answer is still good.
             return std::vector<Step>{Send(Frame(GoodBody(s, n)) + "}}trailing")};
         },
         ok},
        {"an answer split in two with a pause",
         [](int s, const std::string& n) {
             const std::string frame = Frame(GoodBody(s, n));
             // Splitting at byte 40 falls inside the headers. The 300 ms pause makes the client
             // gather the frame over separate reads.
             return std::vector<Step>{Send(frame.substr(0, 40)), Pause(300), Send(frame.substr(40))};
         },
         ok},
        {"answer then close",
         [](int s, const std::string& n) {
             // A close that comes after a complete answer does not spoil it.
             return std::vector<Step>{Send(Frame(GoodBody(s, n))), Close()};
         },
         ok},
        {"close without answer", [](int, const std::string&) { return std::vector<Step>{Close()}; },
         failed("Server cannot be accessable.")},
        {"a reset", [](int, const std::string&) { return std::vector<Step>{Reset()}; },
         failed("Read from server error.")},
        {"a wrong Stub",
         [](int s, const std::string& n) { return std::vector<Step>{Send(Frame(GoodBody(s + 1, n)))}; },
         [](int) {
             // On a Stub or name mismatch, MethodOutput is passed on undecoded, as the raw
             // APIOutput object.
             return ClientRun::Outcome{true, "Stub or Method Name received does not match with sent.", false,
                                       "{\"APIOutput\":\"" + Base64Of(kVersionOutput) + "\"}"};
         }},
        {"another MethodName",
         [](int s, const std::string&) {
             return std::vector<Step>{Send(Frame(GoodBody(s, "GetSSOVersion")))};
         },
         [](int) {
             return ClientRun::Outcome{true, "Stub or Method Name received does not match with sent.", false,
                                       "{\"APIOutput\":\"" + Base64Of(kVersionOutput) + "\"}"};
         }},
        {"Result false with any MethodOutput",
         [](int s, const std::string& n) {
             // A false Result passes its Message and MethodOutput through unchanged, and
             // MethodOutput need not be an APIOutput object.
             return std::vector<Step>{Send(Frame(Answer(s, n, false, "Invalid API key", "[1,\"x\"]")))};
         },
         [](int) {
             return ClientRun::Outcome{true, "Invalid API key", false, "[1,\"x\"]"};
         }},
        {"a negative length", [=](int s, const std::string&) { return std::vector<Step>{Send(negative(s))}; },
         frameOf(negative)},
        {"no blank line, then close",
         [=](int s, const std::string&) {
             return std::vector<Step>{Send(noBlankLine(s)), Close()};
         },
         frameOf(noBlankLine)},
        {"a short body, then close",
         [=](int s, const std::string&) {
             return std::vector<Step>{Send(shortBody(s)), Close()};
         },
         frameOf(shortBody)},
        {"a short body, a pause, then close",
         [=](int s, const std::string&) {
             // A pause before the close gives the same result as closing at once.
             return std::vector<Step>{Send(shortBody(s)), Pause(300), Close()};
         },
         frameOf(shortBody)},
        {"no JSON", [=](int s, const std::string&) { return std::vector<Step>{Send(notJson(s))}; },
         frameOf(notJson)},
        {"a member of the wrong kind",
         [=](int s, const std::string&) { return std::vector<Step>{Send(wrongKind(s))}; },
         frameOf(wrongKind)},
        {"an answer over 16 MiB", [=](int s, const std::string&) { return std::vector<Step>{Send(huge(s))}; },
         frameOf(huge)},
        {"silence", [](int, const std::string&) { return std::vector<Step>{}; },
         failed("Timeout in waiting for response from server."), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is built before the run, so the run's session stops before the server's
        // destructor joins its thread.
        ScriptedServer server(false, c.script);
        ClientRun run(c.timeout);
        GetSSOVersionAPI command("127.0.0.1", server.port(), false, 1, 10, "key");
        const ClientRun::Outcome outcome = run.run(command);
        // The client picks the Stub, so the expected outcome can only be built from the request
        // the server recorded.
        JsonValue request = server.requestBody();
        const int stub = request["Stub"].asInt();
        const ClientRun::Outcome want = c.expected(stub);
        EXPECT_EQ(outcome.sent, want.sent);
        EXPECT_EQ(outcome.message, want.message);
        EXPECT_EQ(outcome.result, want.result);
        EXPECT_EQ(outcome.output, want.output);
        // With a 1 s budget, the client waits the budget plus one more period, so the run takes
        // close to 2 s; 1.9 leaves some slack.
        if (c.timeout == 1) {
            // The budget, then one more period for the answer.
            EXPECT_GE(outcome.seconds, 1.9);
        }
    }
}

TEST(TamrixExchangeTest, ARefusedConnectIsTriedAgainAndDecidedAtOnce) {
    // A port the test holds and expects to refuse every connect.
    TestSupport::LoopbackPort closed = TestSupport::BindLoopback(false, -1);
    // At once: long before a budget that only a hang runs out.
    ClientRun run;
    // The log storage is shared by the whole process, so only records added after this point are
    // examined.
    const size_t before = TamrixRecords().messages().size();
    GetSSOVersionAPI command("", closed.port, false, 3, 10, "key");
    const ClientRun::Outcome outcome = run.run(command);
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(outcome.message, "Failed to connect to server");
    // Staying under the guard budget shows that each refusal is decided at once, without waiting
    // on the clock.
    EXPECT_LT(outcome.seconds, kGuardSeconds);
    const std::vector<std::string> all = TamrixRecords().messages();
    std::vector<std::string> attempts;
    for (size_t i = before; i < all.size(); ++i) {
        // rfind with position 0 is a starts-with test, and it keeps both the "Try" and the
        // "failed" records.
        if (all[i].rfind("[Tamrix::init] Try to connect to server", 0) == 0) attempts.push_back(all[i]);
    }
    EXPECT_EQ(attempts, (std::vector<std::string>{
                            "[Tamrix::init] Try to connect to server (1/3)",
                            "[Tamrix::init] Try to connect to server failed(1/3)",
                            "[Tamrix::init] Try to connect to server (2/3)",
                            "[Tamrix::init] Try to connect to server failed(2/3)",
                            "[Tamrix::init] Try to connect to server (3/3)",
                            "[Tamrix::init] Try to connect to server failed(3/3)",
                        }));
}

TEST(TamrixExchangeTest, AnAddressThatDoesNotConvertFailsWhenTheBudgetEnds) {
    // A 1 s budget with 0 tries. An address that does not convert fails only when the budget ends,
    // hence at least 0.9 s.
    ClientRun run(1);
    GetSSOVersionAPI command("no.such.host", 1, false, 0, 10, "key");
    const ClientRun::Outcome outcome = run.run(command);
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(outcome.message, "Failed to connect to server");
    EXPECT_GE(outcome.seconds, 0.9);
}

TEST(TamrixExchangeTest, AServerOnIpv6Loopback) {
    ScriptedServer server(
        true, [](int s, const std::string& n) { return std::vector<Step>{Send(Frame(GoodBody(s, n)))}; });
    ClientRun run;
    GetSSOVersionAPI command("::1", server.port(), false, 1, 10, "key");
    const ClientRun::Outcome outcome = run.run(command);
    EXPECT_TRUE(outcome.sent);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.output, kVersionOutput);
}

// The inner request of each command, as the agent's tunnel will read it.
TEST(TamrixExchangeTest, CommandsSendTheirInnerRequestsThroughTheTunnel) {
    struct Case {
        std::function<Tamrix*(std::uint16_t port)> make;
        std::vector<std::string> args;
        // The inner request text up to, but not including, its Stub member.
        std::string inner;  // with the Stub cut out
    };
    // 6000 bytes of key push the request past the server's 4096-byte read buffer.
    const std::string longKey(6000, 'k');
    const std::vector<Case> cases = {
        {[](std::uint16_t p) { return new AddUserAPI("127.0.0.1", p, false, 1, 10, "k1"); },
         {"10.0.0.5", "CORP\\jsmith"},
         R"({"MethodInput":{"Ip":"10.0.0.5","UserName":"CORP\\jsmith"},"MethodName":"AddStaticUser","SharedAPIKey":"k1",)"},
        {[](std::uint16_t p) { return new RemoveUserAPI("127.0.0.1", p, false, 1, 10, ""); },
         {"1.2.3.4"},
         R"({"MethodInput":["1.2.3.4"],"MethodName":"RemoveUsers","SharedAPIKey":"",)"},
        {[](std::uint16_t p) { return new GetSSOVersionAPI("127.0.0.1", p, false, 1, 10, ""); },
         {"extra", "args"},
         R"({"MethodInput":{},"MethodName":"GetSSOVersion","SharedAPIKey":"",)"},
        // A request over 4096 bytes arrives whole.
        {[longKey](std::uint16_t p) { return new GetSSOVersionAPI("127.0.0.1", p, false, 1, 10, longKey); },
         {},
         R"({"MethodInput":{},"MethodName":"GetSSOVersion","SharedAPIKey":")" + longKey + "\","},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner.substr(0, 80));
        ScriptedServer server(false, [](int s, const std::string& n) {
            return std::vector<Step>{Send(Frame(GoodBody(s, n)))};
        });
        ClientRun run;
        std::unique_ptr<Tamrix> command(c.make(server.port()));
        JsonValue args;
        args.makeArray();
        // Assigning at index size() appends to the array.
        for (const std::string& arg : c.args) args[args.size()] = arg;
        EXPECT_TRUE(run.run(*command, args).result);

        JsonValue outer = server.requestBody();
        // The outer request has exactly these three keys, so the API key travels only inside the
        // encoded inner request.
        EXPECT_EQ(outer.keys(), (std::vector<std::string>{"MethodInput", "MethodName", "Stub"}));
        EXPECT_STREQ(outer["MethodName"].asCString(), "ForwardTamrix");
        EXPECT_GE(outer["Stub"].asInt(), 0);
        EXPECT_LT(outer["Stub"].asInt(), 32767);
        const std::string inner = Decoded(outer["MethodInput"]["APIInput"].asCString());
        const size_t stubAt = inner.find("\"Stub\":");
        ASSERT_NE(stubAt, std::string::npos) << inner;
        EXPECT_EQ(inner.substr(0, stubAt), c.inner);
        // stoi reads the digits after "Stub": and stops at the closing brace.
        const int innerStub = std::stoi(inner.substr(stubAt + 7));
        EXPECT_GE(innerStub, 0);
        EXPECT_LT(innerStub, 32767);
        // Nothing but the closing brace may follow the Stub.
        EXPECT_EQ(inner.substr(inner.find('}', stubAt)), "}");
    }

    // syncping calls the method itself: no tunnel, no key.
    ScriptedServer server(false, [](int s, const std::string& n) {
        return std::vector<Step>{Send(Frame(Answer(s, n, true, "success", "1700000123")))};
    });
    ClientRun run;
    GetSSOSyncPingAPI ping("127.0.0.1", server.port(), false, 1, 10, "ignored");
    const ClientRun::Outcome outcome = run.run(ping);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.output, "1700000123");
    const std::string request = server.request();
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    // The body starts with the method itself, with no SharedAPIKey and no tunnel wrapping.
    EXPECT_EQ(body.rfind(R"({"MethodInput":{},"MethodName":"VeldrakeSyncPing","Stub":)", 0), 0u) << body;
}

TEST(TamrixCommandTest, ArgumentsAreChecked) {
    TamrixSession session;
    SetCurrentSession(&session);
    struct Case {
        const char* command;
        std::vector<std::string> args;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"adduser", {"10.0.0.5", "CORP\\jsmith"}, true},
        {"adduser", {"fe80::1", "CORP\\jsmith"}, true},
        {"adduser", {"10.0.0.300", "CORP\\jsmith"}, false},
        {"adduser", {"10.0.0.5", "jsmith"}, false},
        {"adduser", {"10.0.0.5"}, false},
        {"removeuser", {"1.2.3.4"}, true},
        {"removeuser", {"::1"}, true},
        {"removeuser", {}, false},
        {"removeuser", {"1.2.3.4", "5.6.7.8"}, false},
        {"removeuser", {"host"}, false},
        {"version", {}, true},
        {"version", {"a", "b", "c"}, true},
        {"syncping", {}, true},
        {"syncping", {"x"}, false},
    };
    // Registers the four factories under their command names before any lookup is made.
    for (const auto& [name, factory] :
         std::vector<std::pair<const char*, TamrixFactory>>{{"adduser", &AddUserAPI::create},
                                                            {"removeuser", &RemoveUserAPI::create},
                                                            {"version", &GetSSOVersionAPI::create},
                                                            {"syncping", &GetSSOSyncPingAPI::create}})
        registerCommand(name, factory);
    // Lookup is by exact name, so a differently cased name finds nothing.
    EXPECT_EQ(findCommand("AddUser"), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.args.size()));
        const TamrixFactory factory = findCommand(c.command);
        ASSERT_NE(factory, nullptr);
        std::unique_ptr<Tamrix> command(factory("", false, 1, 10, ""));
        EXPECT_EQ(command->getName(), c.command);
        JsonValue args;
        args.makeArray();
        for (const std::string& arg : c.args) args[args.size()] = arg;
        // validateArg takes the argument count separately from the array.
        EXPECT_EQ(command->validateArg(args, static_cast<unsigned>(c.args.size())), c.valid);
    }
    // Clears the current session before the local session it points to is destroyed.
    SetCurrentSession(nullptr);
}

}  // namespace
