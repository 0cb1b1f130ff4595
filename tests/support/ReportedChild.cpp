// A program the sanitizer of its build always reports: run with its output
// thrown away, it shows that a report nobody sees on a terminal still fails
// the test that started it.
// Usage: ReportedChild                  the build's own kind of report
//        ReportedChild undefined        undefined behaviour (ASan/UBSan build)
//        ReportedChild plugin LIBRARY   undefined behaviour in a loaded library
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

#if defined(__SANITIZE_THREAD__)
int shared = 0;

void Race() {
    std::thread other([] { shared = 1; });
    shared = 2;
    other.join();
}
#else
__attribute__((noinline)) void Race() {
    // Lost at once: the leak check at exit reports it.
    volatile int* lost = new int[4];
    lost[0] = 1;
}
#endif

__attribute__((noinline)) int Add(int a, int b) {
    return a + b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "undefined") == 0) {
        volatile int most = INT_MAX;
        return Add(most, argc) == 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "plugin") == 0) {
        void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
        auto overflow = library ? reinterpret_cast<int (*)(int)>(dlsym(library, "Overflow")) : nullptr;
        if (overflow == nullptr) {
            std::fprintf(stderr, "ReportedChild: cannot load %s\n", argv[2]);
            return 2;
        }
        return overflow(INT_MAX) == 0;
    }
    Race();
    return 0;
}
