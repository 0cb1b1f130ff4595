/*
 * Loads a plug-in library with dlopen and finds its exports with dlsym; the handle is never
 * closed.
 */
#include "PluginHost/PluginLibrary.h"

#include <dlfcn.h>

#include "Utilities/System.h"

PluginLibrary::PluginLibrary(const Utilities::DualString& path) : record_(std::make_unique<Record>()) {
    record_->path = path;
}

// The module stays loaded on purpose.
PluginLibrary::~PluginLibrary() = default;

bool PluginLibrary::load() {
    // Loading an already loaded library does nothing and returns true.
    if (record_->module != nullptr) return true;
    record_->module = dlopen(record_->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (record_->module == nullptr) {
        // dlopen's own message is not read; callers see only a generic error code.
        Utilities::System::SetLastError(Utilities::ErrorCode::kGenFailure);
        return false;
    }
    return true;
}

void* PluginLibrary::getProcAddress(const char* name) const {
    if (record_->module == nullptr) return nullptr;
    return dlsym(record_->module, name);
}
