#pragma once

#include <cstdint>

namespace Utilities {

// Windows socket code for an errno value of a socket call.
std::uint32_t SocketErrorFromErrno(int error);
// Windows socket code for a getaddrinfo result (errno is read for EAI_SYSTEM).
std::uint32_t SocketErrorFromGai(int result);
// Sets the thread's last error to the code and returns it, for call sites
// that report the code both ways.
int FailWith(std::uint32_t code);

// Waits for a started connect of fd to end, at most timeoutMs (-1: no
// limit); 0 when it succeeded, else its Windows socket code.
std::uint32_t WaitForConnect(int fd, int timeoutMs);

}  // namespace Utilities
