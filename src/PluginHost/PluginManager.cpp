/*
 * Loads plug-in libraries from one folder and keeps a locked list of those that started.
 * loadPlugins gathers the matching file names not excluded on the command line, loads those named
 * in loadorder.txt in its order and then the rest in name order. Each one goes through loadPlugin
 * and startPlugin, which load the library, check both entry points, create the plug-in and start
 * it. PluginList is shared with the code that stops the service: once beginStop has run, loading
 * halts between plug-ins, and a plug-in that finishes its start late is stopped at once and kept
 * aside.
 */
#include "PluginHost/PluginManager.h"

#include <exception>
#include <map>
#include <memory>

#include "Plugin/Plugin.h"
#include "PluginHost/CommandLine.h"
#include "PluginHost/LoadOrderReader.h"
#include "PluginHost/PluginLibrary.h"
#include "Utilities/FileIteratorImpl.h"
#include "Utilities/Path.h"

using Utilities::DualString;

// The stopping check and the push share the lock with beginStop, so a plug-in either is in the
// vector beginStop returns or is refused here; none falls between the two.
bool PluginList::append(Plugin* plugin) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    plugins_.push_back(plugin);
    return true;
}

// Returns a copy, so the caller can stop the plug-ins without holding the lock while a loading
// thread calls append.
std::vector<Plugin*> PluginList::beginStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    return {plugins_.begin(), plugins_.end()};
}

bool PluginList::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

std::vector<Plugin*> PluginList::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {plugins_.begin(), plugins_.end()};
}

// Unlike append, this is not refused while stopping, since its one caller here reaches it only
// after append was refused.
void PluginList::keepStopped(Plugin* plugin) {
    std::lock_guard<std::mutex> lock(mutex_);
    stoppedLate_.push_back(plugin);
}

// Both parts are copied under one lock, so a plug-in kept stopped meanwhile cannot be half seen.
std::vector<Plugin*> PluginList::everyStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Plugin*> every(plugins_.begin(), plugins_.end());
    every.insert(every.end(), stoppedLate_.begin(), stoppedLate_.end());
    return every;
}

PluginManager::PluginManager(Utilities::Log* log, const CommandLine* commandLine, PluginHostInterface* host,
                             const DualString& pluginFolder, const DualString& logPath)
    : log_(log), commandLine_(commandLine), host_(host), pluginFolder_(pluginFolder), logPath_(logPath) {}

// Every option is scanned, so the flag may be given more than once. A match is exact on the bare
// file name: --exclude-plugin a.so skips a.so, but a value with a folder in it matches nothing.
bool PluginManager::isExcluded(const DualString& name) const {
    if (commandLine_ == nullptr) return false;
    for (size_t i = 0; i < commandLine_->optionCount(); ++i) {
        const CommandLineEntry* entry = commandLine_->optionAt(i);
        if (entry != nullptr && entry->name == "--exclude-plugin" && entry->value == name) return true;
    }
    return false;
}

bool PluginManager::loadPlugins(PluginList& plugins) {
    QLOG_INFO(log_, "Searching plugin store location, storeLocation(%s)", pluginFolder_.c_str());

    // Ordered by the bytes of the file names.
    std::map<DualString, DualString> candidates;
    {
        Utilities::FileFilter filter;
        filter.add(new Utilities::NamePattern(".*\\.so"));
        filter.add(new Utilities::NamePattern(".*\\.dll$"));
        Utilities::FileIterator iterator(
            new Utilities::FileIteratorImpl1(pluginFolder_, "*", Utilities::IterateFiles, &filter));
        Utilities::FileInfo entry;
        for (bool more = iterator.first(entry); more; more = iterator.next(entry)) {
            QLOG_INFO(log_, "Found plugin, pluginName(%s)", entry.name.c_str());
            if (isExcluded(entry.name)) {
                QLOG_INFO(log_, "Plugin is excluded, pluginName(%s)", entry.name.c_str());
                continue;
            }
            // Keyed by bare file name, which is what loadorder.txt lines and exclusions are
            // compared with.
            candidates[entry.name] = entry.getPath();
        }
        iterator.close();
    }

    DualString orderPath = pluginFolder_;
    Utilities::Path::Append(orderPath, "loadorder.txt");
    LoadOrderReader reader(orderPath);
    DualString line;
    // Each found name is erased after its attempt. A name listed twice therefore loads once, and
    // its second line is logged as unknown; a plug-in that failed counts as used and is not tried
    // again below.
    while (reader.readLine(line)) {
        // A stop ends loading between plug-ins, never during one, and the result stays true.
        if (plugins.stopping()) return true;
        const auto found = candidates.find(line);
        if (found == candidates.end()) {
            QLOG_WARNING(log_, "Unknown plugin name in loadorder.txt file, pluginName(%s)", line.c_str());
            continue;
        }
        loadPlugin(plugins, found->second);
        candidates.erase(found);
    }
    // What the order file did not name follows in the map's key order, e.g. b.so before c.so.
    for (const auto& [name, path] : candidates) {
        if (plugins.stopping()) return true;
        loadPlugin(plugins, path);
    }
    return true;
}

bool PluginManager::loadPlugin(PluginList& plugins, const DualString& path) {
    const Outcome outcome = startPlugin(plugins, path);
    // The records above say why; this one is what a run in the foreground
    // shows on its terminal.
    if (outcome == Outcome::kFailed) {
        QLOG_CRITICAL(log_, "Plugin did not start, pluginName(%s), log(%s)",
                      Utilities::Path::GetFileName(path).c_str(), logPath_.c_str());
    }
    // kStopping also gives false: that plug-in started, but it was stopped at once and is not in
    // the list.
    return outcome == Outcome::kStarted;
}

PluginManager::Outcome PluginManager::startPlugin(PluginList& plugins, const DualString& path) {
    QLOG_INFO(log_, "Begin to load the plugin, pluginPath(%s)", path.c_str());
    // Released on a failure before a plug-in object exists.
    auto library = std::make_unique<PluginLibrary>(path);
    if (!library->load()) {
        QLOG_ERROR(log_, "LoadLibrary failed, pluginPath(%s)", path.c_str());
        return Outcome::kFailed;
    }
    const DualString name = Utilities::Path::GetFileName(path);
    auto create = reinterpret_cast<CreatePluginFunction>(library->getProcAddress("CreatePlugin"));
    if (create == nullptr) {
        QLOG_ERROR(log_, "Failed to find the 'CreatePlugin' function, pluginName(%s)", name.c_str());
        return Outcome::kFailed;
    }
    // DestroyPlugin only has to exist; nothing here calls it.
    if (library->getProcAddress("DestroyPlugin") == nullptr) {
        QLOG_ERROR(log_, "Failed to find the 'DestroyPlugin' function, pluginName(%s)", name.c_str());
        return Outcome::kFailed;
    }

    // Whatever a plug-in throws, of any type, drops that plug-in only.
    const auto logException = [&](const char* text) {
        QLOG_ERROR(log_, "Exception during loading plugin, pluginName(%s), e(%s)", name.c_str(), text);
    };
    Plugin* plugin = nullptr;
    bool started = false;
    try {
        // The plug-in gets the handle, its path and the host; a throw from create or from start
        // lands in the catches below.
        plugin = create(library.get(), path.c_str(), host_);
        if (plugin == nullptr) {
            QLOG_ERROR(log_, "Failed to create the plugin, pluginName(%s)", name.c_str());
            return Outcome::kFailed;
        }
        // The object keeps a pointer to its library handle for the rest of the
        // process, started or not, so the handle must outlive it.
        library.release();
        started = plugin->start();
    } catch (const std::exception& e) {
        logException(e.what());
        return Outcome::kFailed;
    } catch (...) {
        logException("unknown exception");
        return Outcome::kFailed;
    }
    // A plug-in whose start returned false is not appended, so beginStop never hands it to the
    // stopping code.
    if (!started) {
        QLOG_ERROR(log_, "Failed to load plugin, pluginName(%s)", name.c_str());
        return Outcome::kFailed;
    }
    if (!plugins.append(plugin)) {
        // The service began to stop while this one started: it would never
        // receive its stop from the list, so it gets it now.
        try {
            // A throw from this late stop is swallowed: the plug-in is still kept and the outcome
            // stays kStopping.
            plugin->stop();
        } catch (...) {
        }
        // Kept so that everyStarted still returns it, after the listed plug-ins.
        plugins.keepStopped(plugin);
        return Outcome::kStopping;
    }
    QLOG_INFO(log_, "Succeed in loading the plugin, pluginName(%s)", name.c_str());
    return Outcome::kStarted;
}
