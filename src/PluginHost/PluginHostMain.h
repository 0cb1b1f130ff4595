#pragma once

#include <memory>

class CommandLine;

// Reads the switches in their fixed order and runs the host in the mode they
// choose: 0 when it ends normally, -1 when a service switch failed.
int PluginHostMain(int argc, char** argv);

// After PluginHostMain: waits a bounded time for the job threads and ends
// the process, without static teardown when a thread is still inside a job.
[[noreturn]] void ExitHost(int exitCode);
