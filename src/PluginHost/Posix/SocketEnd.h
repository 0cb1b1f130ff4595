#pragma once

#include <cstdint>

// Ends a socket that another object still owns: shuts it down, so the peer
// sees the end and any wait on it returns, then puts a closed placeholder
// over the descriptor. The owner's later calls fail and its close closes the
// placeholder, never a descriptor that was reused meanwhile.
bool EndSocket(std::uint32_t socket);
