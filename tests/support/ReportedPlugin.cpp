// A library loaded the way the agent's plug-in is (hidden symbols, its own
// copy of static libraries) whose one function is undefined behaviour for
// INT_MAX: its report must reach the folder of the test as the host's would.
extern "C" __attribute__((visibility("default"), noinline)) int Overflow(int value) {
    return value + 1;
}
