#pragma once

#include <set>
#include <string>

#include "Utilities/Sync.h"

// The addresses a configuration-changed job has taken in hand: appliances as
// "ip:port", eDirectory servers, remote agents as "ip:port".
struct AddressRegistry {
    Utilities::SyncMutex mutex;
    std::set<std::string> addresses;
};
