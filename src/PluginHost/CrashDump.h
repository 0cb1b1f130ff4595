#pragma once

#include <cstdint>

#include "Utilities/DateTime.h"
#include "Utilities/DualString.h"

// MiniDumpFilterMemory: the type the crash filter asks for.
constexpr std::uint32_t kMiniDumpFilterMemory = 8;

struct MiniDumpRequest {
    Utilities::DualString path;
    std::uint32_t type = 0;
};

// What a fatal signal tells about itself.
struct CrashInfo {
    int signal = 0;
    int code = 0;
    const void* address = nullptr;
};

// Writes a crash report of the current process (owner-only file, an existing
// one replaced): the signal when one is given, the threads' stack of the
// caller and the process's memory map. True when the whole report was written.
bool WriteMiniDump(const MiniDumpRequest& request, const CrashInfo* info);

// "<executable file name>_<YYYY-MM-DD_HH-MM-SS>.dmp".
Utilities::DualString CrashDumpFileName(const Utilities::DualString& executableName,
                                        const Utilities::DateTime& localTime);

// Makes CrashDumpFilter the action of SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT for the life of the process: it writes the report into the host
// data folder and lets the signal's default action end the process.
void InstallCrashDumpFilter();
