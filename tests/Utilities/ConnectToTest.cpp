/*
 * Checks how ConnectTo::Find reads QUILLMARK_CONNECT_TO: a comma-separated list of
 * host:port:connectHost:connectPort redirects, of which the first entry matching host and port
 * wins.
 */
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "Utilities/Posix/ConnectTo.h"

namespace {

TEST(ConnectToTest, FindsTheFirstMatchingRedirect) {
    struct Case {
        const char* env;
        const char* host;
        std::uint32_t port;
        bool found;
        const char* connectHost;
        std::uint32_t connectPort;
    };
    // Host names match in any case, and blanks around entries are ignored. An empty host matches
    // any host, an empty connect host keeps the asked host, and an empty connect port keeps the
    // asked port. Brackets are stripped from an IPv6 address. When nothing is found, both outputs
    // stay empty and zero.
    const Case cases[] = {
        {"corp.test:389:127.0.0.1:4000", "corp.test", 389, true, "127.0.0.1", 4000},
        {"CORP.test:389:127.0.0.1:4000", "corp.TEST", 389, true, "127.0.0.1", 4000},
        {"corp.test:389:127.0.0.1:4000", "corp.test", 636, false, "", 0},
        {"corp.test:389:127.0.0.1:4000", "other.test", 389, false, "", 0},
        {" a.test:443:127.0.0.1:1 , corp.test:389:[::1]:4001", "corp.test", 389, true, "::1", 4001},
        {"corp.test:389:127.0.0.2:4000,corp.test:389:127.0.0.3:5000", "corp.test", 389, true, "127.0.0.2",
         4000},
        {":389:127.0.0.1:", "any.test", 389, true, "127.0.0.1", 389},
        {"corp.test:389::4002", "corp.test", 389, true, "corp.test", 4002},
        {"corp.test:389:127.0.0.1:99999,corp.test:389:127.0.0.1", "corp.test", 389, false, "", 0},
        {"", "corp.test", 389, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        ScopedEnv env("QUILLMARK_CONNECT_TO", c.env);
        std::string host;
        std::uint32_t port = 0;
        EXPECT_EQ(c.found, Utilities::ConnectTo::Find(c.host, c.port, host, port));
        EXPECT_EQ(c.connectHost, host);
        EXPECT_EQ(c.connectPort, port);
    }
}

}  // namespace
