#pragma once
// What the load-test servers share: the stop signals held for sigwait, and the service's action
// table with a password of the benchmarks' own.

#include <csignal>
#include <filesystem>

#include "actions/action_table.hpp"

namespace orva::bench {

inline sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Kept by the caller for as long as its action table serves.
inline ActionContext benchActionContext() {
    ActionContext context;
    context.passwordPath = std::filesystem::temp_directory_path() / "orva-bench-password";
    context.defaultPassword = "Bench-Pass1";
    return context;
}

}  // namespace orva::bench
