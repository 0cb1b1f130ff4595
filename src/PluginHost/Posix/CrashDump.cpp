/*
 * Writes a crash report file on a fatal signal and on request. InstallCrashDumpFilter fills fixed
 * buffers with the executable name, the dump folder and the zone offset, warms up backtrace, gives
 * the calling thread an alternate stack and installs CrashDumpFilter for five signals. The handler
 * builds the file name from those buffers and a stamp it formats itself. It writes the report
 * through ReportWriter, which only calls write, and then restores the default action and raises
 * the signal again. WriteMiniDump and CrashDumpFileName give the same report and name shape to
 * callers outside a handler.
 */
#include "PluginHost/CrashDump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Utilities/Path.h"
#include "Utilities/System.h"

namespace {

// Everything the signal handler needs is prepared when it is installed: it
// may only make async-signal-safe calls.
char gDumpFolder[4096];
char gExecutableName[256];
// Seconds east of UTC, added to the clock; it stays zero when localtime_r fails.
long gUtcOffsetSeconds = 0;

// The signals the handler is installed for, and the ones SignalName can name.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Appends text and numbers to a descriptor without allocating.
class ReportWriter {
public:
    explicit ReportWriter(int fd) : fd_(fd) {}

    void text(const char* s) { write(s, std::strlen(s)); }
    // Digits come out least significant first and are then reversed: 255 in base 16 gives ff, and
    // the do loop writes 0 for zero. Twenty-four places hold any 64-bit value in base 10.
    void number(unsigned long long value, unsigned base = 10) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && n < static_cast<int>(sizeof digits));
        char out[24];
        for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
        write(out, static_cast<size_t>(n));
    }
    // Loops over short writes and retries on EINTR. The first failure clears ok, and every later
    // write then does nothing.
    void write(const char* data, size_t size) {
        while (size > 0 && ok) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                return;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    bool ok = true;

private:
    int fd_;
};

const char* SignalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// Local "YYYY-MM-DD_HH-MM-SS" from the clock and the zone offset taken at
// installation (the zone database cannot be consulted in a signal handler).
void FormatLocalStamp(char* out, size_t size) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // seconds is local time since the epoch. Days and rest split it, and a negative rest borrows
    // from the day before: -1 gives day -1 and rest 86399, that is 23:59:59.
    long long seconds = static_cast<long long>(now.tv_sec) + gUtcOffsetSeconds;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    days += 719468;
    // For day 0, that is 1970-01-01, days becomes 719468, era 4, dayOfEra 135080, yearOfEra 369
    // and dayOfYear 306. Then mp is 10, so day is 1, month is 1 and year is 369 + 1600 + 1 = 1970.
    // Counted this way the year starts in March, which is why months 1 and 2 add one.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    const long long fields[] = {year, month, day, rest / 3600, rest / 60 % 60, rest % 60};
    const char separators[] = {'-', '-', '_', '-', '-', '\0'};
    size_t at = 0;
    // Each field is written at a fixed width, the year in four digits and the rest in two, e.g.
    // 9:05:07 as 09-05-07. Output is cut at size - 1 bytes and always terminated.
    for (int i = 0; i < 6; ++i) {
        const int width = i == 0 ? 4 : 2;
        long long value = fields[i];
        char digits[8];
        for (int k = width - 1; k >= 0; --k) {
            digits[k] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        for (int k = 0; k < width && at + 1 < size; ++k) out[at++] = digits[k];
        if (separators[i] != '\0' && at + 1 < size) out[at++] = separators[i];
    }
    out[at] = '\0';
}

// Appends to an already terminated string, cutting at size - 1 bytes.
void Append(char* out, size_t size, const char* text) {
    size_t at = std::strlen(out);
    while (*text != '\0' && at + 1 < size) out[at++] = *text++;
    out[at] = '\0';
}

bool WriteReport(const char* path, std::uint32_t type, const CrashInfo* info) {
    // O_NOFOLLOW refuses a symbolic link at the path, and O_TRUNC replaces an older report of the
    // same name.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // A file of that name that was there before keeps no wider mode.
    fchmod(fd, 0600);
    ReportWriter out(fd);
    out.text("Crash report\nprocess: ");
    out.number(static_cast<unsigned long long>(getpid()));
    out.text("\nthread: ");
    out.number(static_cast<unsigned long long>(gettid()));
    out.text("\ndump type: ");
    out.number(type);
    if (info != nullptr) {
        out.text("\nsignal: ");
        out.number(static_cast<unsigned long long>(info->signal));
        out.text(" (");
        out.text(SignalName(info->signal));
        out.text(")\ncode: ");
        // Codes of signals sent by a process (SI_USER, SI_TKILL...) are negative.
        if (info->code < 0) out.text("-");
        out.number(static_cast<unsigned long long>(info->code < 0 ? -static_cast<long long>(info->code)
                                                                  : static_cast<long long>(info->code)));
        out.text("\naddress: 0x");
        out.number(reinterpret_cast<unsigned long long>(info->address), 16);
    }
    out.text("\nstack:\n");
    void* frames[64];
    const int count = backtrace(frames, 64);
    // backtrace_symbols_fd writes straight to fd, so its output is not counted in ok.
    backtrace_symbols_fd(frames, count, fd);
    out.text("memory map:\n");
    // The process's memory map is copied raw after the stack; if it cannot be opened, only the
    // heading is left.
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(maps, buffer, sizeof buffer)) > 0) out.write(buffer, static_cast<size_t>(n));
        ::close(maps);
    }
    // True only when every ReportWriter write succeeded and close succeeded too.
    const bool written = out.ok;
    return (::close(fd) == 0) && written;
}

void CrashDumpFilter(int signal, siginfo_t* details, void*) {
    // Saved so the interrupted code finds errno as it left it.
    const int savedErrno = errno;
    char stamp[32];
    FormatLocalStamp(stamp, sizeof stamp);
    // The file name is cut to 255 bytes like the name it is made from.
    char name[256] = "";
    Append(name, sizeof name, gExecutableName);
    Append(name, sizeof name, "_");
    Append(name, sizeof name, stamp);
    Append(name, sizeof name, ".dmp");
    // Large enough for both buffers together, so only the folder's and the name's own limits cut
    // the path.
    char path[sizeof gDumpFolder + sizeof name] = "";
    Append(path, sizeof path, gDumpFolder);
    Append(path, sizeof path, name);
    CrashInfo info;
    info.signal = signal;
    // details may be null; the code and the address then read as zero.
    info.code = details != nullptr ? details->si_code : 0;
    info.address = details != nullptr ? details->si_addr : nullptr;
    WriteReport(path, kMiniDumpFilterMemory, &info);
    // The default action ends the process once the handler returns.
    ::signal(signal, SIG_DFL);
    raise(signal);
    errno = savedErrno;
}

}  // namespace

bool WriteMiniDump(const MiniDumpRequest& request, const CrashInfo* info) {
    return WriteReport(request.path.c_str(), request.type, info);
}

// Gives the same name shape the handler builds, but from a time the caller supplies; snprintf cuts
// the name to 255 bytes.
Utilities::DualString CrashDumpFileName(const Utilities::DualString& executableName,
                                        const Utilities::DateTime& localTime) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", localTime.year, localTime.month,
                  localTime.day, localTime.hour, localTime.minute, localTime.second);
    char name[256];
    std::snprintf(name, sizeof name, "%s_%s.dmp", executableName.c_str(), stamp);
    return name;
}

void InstallCrashDumpFilter() {
    Utilities::DualString modulePath;
    Utilities::System::GetModulePath(modulePath);
    std::snprintf(gExecutableName, sizeof gExecutableName, "%s",
                  Utilities::Path::GetFileName(modulePath).c_str());
    // An empty folder leaves the bare name, relative to the current folder.
    const Utilities::DualString folder = Utilities::GetHostDataFolder();
    std::snprintf(gDumpFolder, sizeof gDumpFolder, "%s%s", folder.c_str(), folder.empty() ? "" : "/");
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) gUtcOffsetSeconds = local.tm_gmtoff;

    // The first call loads what backtrace needs, which a handler must not do.
    void* frame[1];
    backtrace(frame, 1);

    // A stack of its own, so a stack overflow can still be reported.
    static char* alternateStack = static_cast<char*>(std::malloc(SIGSTKSZ * 4));
    if (alternateStack != nullptr) {
        stack_t stack{};
        stack.ss_sp = alternateStack;
        stack.ss_size = SIGSTKSZ * 4;
        sigaltstack(&stack, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = CrashDumpFilter;
    // SA_RESETHAND restores the default action as the handler is entered, so a second fault inside
    // the handler ends the process instead of running it again.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // Installed last, after every buffer the handler reads has been filled.
    for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}
