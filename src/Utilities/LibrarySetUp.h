#pragma once

namespace Utilities {

// Runs the process-wide set-up of the libraries behind the platform layer
// (TLS and crypto, the HTTPS client, the LDAP client) once. Their lazy
// set-up is not safe when several threads are the first users at once, so a
// program calls this before it starts the threads that use them; later calls
// do nothing. False when a library failed to set itself up.
bool SetUpLibraries();

}  // namespace Utilities
