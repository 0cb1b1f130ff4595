// TestDirectoryServer: the tests' private directory (../Utilities/TestDirectory.h)
// as a program, for walkthroughs run from a shell: the domain ALPHA
// (alpha.test) with its crossRef and the account CN=admin,DC=alpha,DC=test.
// Prints the plain LDAP port on 127.0.0.1 once slapd listens, and runs until
// SIGTERM or SIGINT, then stops slapd and removes its folder.
#include <signal.h>

#include <cstdio>

#include "../Utilities/TestDirectory.h"

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const TestDirectory directory(TestDirectory::CrossRefEntry("ALPHA", "ALPHA"));
    if (!directory.running()) return 1;
    std::printf("%u\n", directory.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}
