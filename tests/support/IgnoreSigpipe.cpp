// Every test program ignores SIGPIPE, as the programs under test do, so a
// write to a peer that hung up fails with EPIPE instead of ending the test.
#include <csignal>

namespace {
const bool kSigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace
