// A program the sanitizer of its build always reports: run with its output
// thrown away, it shows that a report nobody sees on a terminal still fails
// the test that started it.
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

}  // namespace

int main() {
    Race();
    return 0;
}
