#pragma once
// The restart program's work: it finds the service that started it (the nearest process up its
// parent chain whose executable lies in the restart program's own folder, read at once, while
// that service still waits out its second before it exits), takes the data folder's restart
// turn, waits until that process has ended and let go of its single-instance lock (past a bound
// it asks the process again to end, and then ends it), and starts it again the way it ran:
// through systemd when it is the main process of a service unit, else detached in a session of
// its own, from the same executable and working folder, with the same arguments and
// environment, as the same user.

#include <sys/types.h>

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_runner.hpp"
#include "restart/identity.hpp"
#include "restart/process_signals.hpp"
#include "restart/process_table.hpp"

namespace orva {

class RestartLog;

struct RestartTimings {
    std::chrono::milliseconds endWait{30000};       // for the old service to end
    std::chrono::milliseconds comeBackWait{10000};  // for the new one to take its lock
    std::chrono::milliseconds poll{50};
    std::chrono::milliseconds termWait{10000};  // past endWait, from SIGTERM to SIGKILL
};

struct RestartSystem {
    const ProcessTable& processes;
    ProcessSignals& signals;
    CommandRunner& runner;
    Identity& identity;
    std::ostream& echo;  // every log line is also written here
};

class Restarter {
public:
    explicit Restarter(RestartSystem system, RestartTimings timings = {});

    // Brings back the service that started the restart program running as `self`. 0 when the
    // service runs again, also when another restart program or someone else brought it back;
    // 1 when it could not be found or did not come back.
    int run(pid_t self);

private:
    std::optional<ProcessImage> findService(const ProcessImage& self) const;
    // The systemd unit whose main process the service is, asked while it still runs.
    std::optional<std::string> unitOf(const ProcessImage& service) const;
    // Under root, the user the restart log and turn belong to and a detached start runs as: the
    // service's (sudo's caller when there is no service); none when that is root itself.
    std::optional<Credentials> serviceUser(const std::optional<ProcessImage>& service) const;
    enum class End { ended, backAlready };
    End waitForEnd(const ProcessImage& service, RestartLog& log);
    // Past the bound of its end: SIGTERM once, SIGKILL once more later; the step it is at.
    int askToEnd(const ProcessImage& service, int step, RestartLog& log);
    // While another process holds the turn: whether the service runs again within the bound.
    bool waitForComeBack(const ProcessImage& service, RestartLog& log);
    bool startAgain(const ProcessImage& service, const std::optional<std::string>& unit, RestartLog& log);

    RestartSystem system_;
    RestartTimings timings_;
    std::optional<std::string> home_;  // set when the rights were dropped to another user
};

// Whether `name` is a service unit's name in systemd's grammar: a prefix of letters, digits and
// ":-_.\\", an instance after "@" (a template without one never runs), ".service", fewer than
// 256 characters in all.
bool isServiceUnitName(std::string_view name);

}  // namespace orva
