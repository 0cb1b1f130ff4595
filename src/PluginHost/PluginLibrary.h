#pragma once

#include <memory>

#include "Utilities/DualString.h"

class Plugin;
class PluginHostInterface;
class PluginLibrary;

// The entry points every plug-in library exports with C linkage.
extern "C" {
// Null when the plug-in cannot be made.
typedef Plugin* (*CreatePluginFunction)(PluginLibrary* library, const char* path, PluginHostInterface* host);
typedef void (*DestroyPluginFunction)(Plugin* plugin);
}

// The host's handle of one plug-in library, given to the plug-in, which keeps
// it and never looks inside. A loaded library is never unloaded: plug-in code
// may still run on job threads until the process ends.
class PluginLibrary {
public:
    explicit PluginLibrary(const Utilities::DualString& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads the library with every symbol bound now and kept to itself.
    bool load();
    // Null when not loaded or not exported.
    void* getProcAddress(const char* name) const;
    const Utilities::DualString& getPath() const { return record_->path; }
    bool isLoaded() const { return record_->module != nullptr; }

private:
    struct Record {
        Utilities::DualString path;
        void* module = nullptr;
    };
    std::unique_ptr<Record> record_;
};
