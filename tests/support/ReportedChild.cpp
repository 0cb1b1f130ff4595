// A program the sanitizer of its build always reports: run with its output
// thrown away, it shows that a report nobody sees on a terminal still fails
// the test that started it.
// Usage: ReportedChild                  the build's own kind of report
//        ReportedChild undefined        undefined behaviour (ASan/UBSan build)
//        ReportedChild plugin LIBRARY   undefined behaviour in a loaded library
#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

#if defined(__SANITIZE_THREAD__)
int shared = 0;

// Plain writes, every one kept: the empty asm may read memory, so the
// compiler can neither drop nor merge them.
__attribute__((noinline)) void WriteMany(int value) {
    for (int i = 0; i < 1000; ++i) {
        shared = value + i;
        asm volatile("" ::: "memory");
    }
}

void Race() {
    // The other thread writes, then stays running until this one has
    // written too, so the race is seen while the first writer's history is
    // at hand. The flags are relaxed: they order nothing for the sanitizer.
    // Writes of a thread that had ended, or that slept in a wait, went
    // unreported now and then.
    std::atomic<bool> written{false};
    std::atomic<bool> done{false};
    std::thread other([&] {
        WriteMany(1);
        written.store(true, std::memory_order_relaxed);
        while (!done.load(std::memory_order_relaxed)) std::this_thread::yield();
    });
    while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
    WriteMany(2);
    done.store(true, std::memory_order_relaxed);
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
