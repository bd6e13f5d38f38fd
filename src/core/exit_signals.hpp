#pragma once
// SIGTERM and SIGINT become an orderly exit request, so a service manager's stop runs the
// same shutdown as an exit asked for from inside.

#include <functional>
#include <thread>

namespace orva {

class ExitSignalWatcher {
public:
    // Blocks SIGTERM and SIGINT in the calling thread (and in every thread it starts later:
    // create this on the main thread before any other thread), then watches for them.
    explicit ExitSignalWatcher(std::function<void()> onSignal);
    ~ExitSignalWatcher();
    ExitSignalWatcher(const ExitSignalWatcher&) = delete;
    ExitSignalWatcher& operator=(const ExitSignalWatcher&) = delete;

private:
    std::function<void()> onSignal_;
    std::jthread watcher_;
};

}  // namespace orva
