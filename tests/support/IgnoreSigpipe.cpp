// Every test program ignores SIGPIPE, as the programs under test do, so a
// write to a peer that hung up fails with EPIPE instead of ending the test;
// and SIGXFSZ, as the host does, so a write past a file-size limit fails with
// EFBIG.
#include <csignal>

namespace {
const bool kSigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return true;
}();
}  // namespace
