/*
 * Entry point: ignores SIGPIPE, then runs one client command line.
 */
#include <csignal>

#include "Tamrix/TamrixUI.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return TamrixMain::main(argc, argv);
}
