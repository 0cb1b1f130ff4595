// Linked into every program of the AddressSanitizer build. GCC links two
// runtimes there, libasan and libubsan, each with a report file of its own.
// libubsan sets its file from log_path through the exported
// __sanitizer_set_report_path, and that name binds to libasan's copy (libasan
// comes first), so libubsan keeps writing to stderr: a report of undefined
// behaviour from a process whose output goes nowhere, such as the agent run as
// a service with its plug-in, was lost. Before main, libubsan's own copy is
// given the log_path of UBSAN_OPTIONS.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool IsSeparator(char c) {
    return c == ' ' || c == ',' || c == ':' || c == '\n' || c == '\t' || c == '\r';
}

// The last log_path of the options, split as the runtime splits them
// (name=value or name='value' or name="value"); empty when there is none.
std::string LogPath(std::string_view options) {
    std::string path;
    std::size_t at = 0;
    for (;;) {
        while (at < options.size() && IsSeparator(options[at])) ++at;
        if (at == options.size()) break;
        const std::size_t nameStart = at;
        while (at < options.size() && options[at] != '=' && !IsSeparator(options[at])) ++at;
        // The runtime itself stops the process on such options.
        if (at == options.size() || options[at] != '=') break;
        const std::string_view name = options.substr(nameStart, at - nameStart);
        ++at;
        std::string_view value;
        if (at < options.size() && (options[at] == '\'' || options[at] == '"')) {
            const std::size_t end = options.find(options[at], at + 1);
            if (end == std::string_view::npos) break;
            value = options.substr(at + 1, end - at - 1);
            at = end + 1;
        } else {
            const std::size_t valueStart = at;
            while (at < options.size() && !IsSeparator(options[at])) ++at;
            value = options.substr(valueStart, at - valueStart);
        }
        if (name == "log_path") path = value;
    }
    return path;
}

// Early, so that a report from another file's static initialisation follows.
__attribute__((constructor(101))) void FollowLogPath() {
    const char* options = std::getenv("UBSAN_OPTIONS");
    if (options == nullptr) return;
    const std::string path = LogPath(options);
    if (path.empty()) return;
    // libubsan found by one of its handlers, and searched alone for its copy.
    Dl_info info{};
    void* handler = dlsym(RTLD_DEFAULT, "__ubsan_handle_add_overflow");
    if (handler == nullptr || dladdr(handler, &info) == 0 || info.dli_fname == nullptr) return;
    void* ubsan = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (ubsan == nullptr) return;
    using SetReportPath = void (*)(const char*);
    if (auto set = reinterpret_cast<SetReportPath>(dlsym(ubsan, "__sanitizer_set_report_path"))) set(path.c_str());
    dlclose(ubsan);
}

}  // namespace
