/*
 * Collects SIGTERM and SIGINT on a thread of its own and calls onSignal_ there, in ordinary thread
 * context, so the callback is not bound by the limits of a signal handler. The constructor blocks
 * the signals and starts the thread; the destructor stops and joins it.
 */
#include "core/exit_signals.hpp"

#include <csignal>
#include <ctime>

namespace orva {
namespace {

sigset_t exitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

ExitSignalWatcher::ExitSignalWatcher(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    const sigset_t set = exitSignals();
    // Must come before the thread starts, so that it inherits the mask. An unblocked signal would
    // take its default action and end the process instead of waiting for sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher_ = std::jthread([this](std::stop_token stop) {
        const sigset_t signals = exitSignals();
        // 200 ms: a timeout returns -1, and the loop then checks for a stop request, which bounds
        // how long the destructor waits for an idle watcher.
        const timespec tick{0, 200'000'000};
        while (!stop.stop_requested()) {
            if (sigtimedwait(&signals, nullptr, &tick) > 0) {
                try {
                    onSignal_();
                } catch (...) {
                    // The exit path logs its own failures; the watcher keeps watching.
                }
            }
        }
    });
}

ExitSignalWatcher::~ExitSignalWatcher() {
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
}

}  // namespace orva
