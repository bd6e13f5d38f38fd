/*
 * Brings a service back after it exits: finds it among the restart program's ancestors, waits for
 * its end, starts it anew and waits until it holds its instance lock. run drives the steps in a
 * fixed order: the service's image, unit and user are gathered while it still runs, rights are
 * switched, log and turn are opened, and only then does the waiting begin. The image is a copy, so
 * arguments, folder and environment outlive the process. A second restart program that finds the
 * turn taken starts nothing and only watches for the service's return.
 */
#include "restart/restarter.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <thread>

#include "core/constants.hpp"
#include "core/file_lock.hpp"
#include "core/restart_log.hpp"
#include "core/text.hpp"
#include "restart/restart_turn.hpp"

namespace orva {
namespace {

using Clock = std::chrono::steady_clock;

// sudo runs its command in a child of its own, with a monitor process between them when it
// gives the command a terminal; a few hops cover every form.
constexpr int kMaxParentHops = 8;
// For "systemctl restart" alone, which by default returns only once the unit's job is done; the
// query in unitOf has a shorter limit.
constexpr std::chrono::seconds kSystemctlTimeLimit{90};

// Cuts to tenths without rounding: 1250 ms is 12 tenths, shown as "1.2 s".
std::string seconds(Clock::duration elapsed) {
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The "=" belongs to the searched prefix, so "HOMEPAGE=x" does not count as HOME, while an empty
// "HOME=" does.
bool hasVariable(const std::vector<std::string>& environment, const std::string& name) {
    return std::any_of(environment.begin(), environment.end(),
                       [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
}

}  // namespace

Restarter::Restarter(RestartSystem system, RestartTimings timings) : system_(system), timings_(timings) {}

// Climbs from parent to parent until a process runs a different executable from the restart
// program's own folder. With service 100, sudo 200 and restart program 201, hop one reads sudo,
// which lies in another folder, and hop two finds the service. Reaching pid 1 or 0 ends the
// search, as does an ancestor that can no longer be read, since its parent is then unknown.
std::optional<ProcessImage> Restarter::findService(const ProcessImage& self) const {
    const auto folder = self.executable.parent_path();
    pid_t next = self.parent;
    for (int hop = 0; hop < kMaxParentHops && next > 1; ++hop) {
        const auto process = system_.processes.read(next);
        if (!process) return std::nullopt;
        if (!process->executable.empty() && process->executable.parent_path() == folder &&
            process->executable != self.executable)
            return process;
        next = process->parent;
    }
    return std::nullopt;
}

std::optional<std::string> Restarter::unitOf(const ProcessImage& service) const {
    // A group a user named outside the grammar never reaches systemctl, and "--" keeps a name
    // that begins with "-" from being read as an option.
    const std::string& group = service.controlGroup;
    if (!isServiceUnitName(group)) return std::nullopt;
    try {
        CommandOptions options;
        options.timeLimit = std::chrono::seconds(10);
        // The group's name alone is no proof; the unit's main process must be this very one. For
        // pid 812 the output "812\n" is trimmed and compared as text.
        const auto shown =
            system_.runner.run({"systemctl", "show", "--property=MainPID", "--value", "--", group}, options);
        // A program run from a unit's shell or timer shares its group without being the unit.
        if (shown.exitCode == 0 && trimmed(shown.output) == std::to_string(service.pid)) return group;
    } catch (const std::exception&) {
        // No systemctl: no service manager to go through.
    }
    return std::nullopt;
}

// None means that the present rights are kept: the program is not root, or the service itself runs
// as root. The ids of a service that was found win over sudo's; sudo's serve only when none was
// found, and then just decide who owns the log that says so.
std::optional<Credentials> Restarter::serviceUser(const std::optional<ProcessImage>& service) const {
    if (system_.identity.effectiveUid() != 0) return std::nullopt;
    std::optional<Credentials> user;
    if (service) {
        if (service->uid != 0) user = Credentials{service->uid, service->gid, service->groups};
    } else {
        user = system_.identity.sudoUser();
        if (user && user->uid == 0) user.reset();
    }
    if (user && user->groups.empty()) user->groups.push_back(user->gid);
    return user;
}

// Returns only when the process has ended and its lock is settled; there is no overall time limit.
// The variable asked counts the signals tried so far, from 0 to 2.
Restarter::End Restarter::waitForEnd(const ProcessImage& service, RestartLog& log) {
    const auto lockFile = service.executable.parent_path() / kInstanceLockName;
    const auto begin = Clock::now();
    int asked = 0;
    for (;;) {
        // The process first: its lock goes before it ends, so a lock held after its end is
        // another copy's. A missing lock file alone proves nothing.
        const bool ended = !system_.processes.running(service);
        const bool held = fileLockHeld(lockFile);
        if (ended && !held) break;
        if (ended) {
            log.info("The service (pid " + std::to_string(service.pid) +
                     ") has ended and another copy holds its lock: it runs again already");
            return End::backAlready;
        }
        const auto elapsed = Clock::now() - begin;
        // Both limits count from the same beginning: with an endWait of 30 s and a termWait of 10
        // s, SIGTERM goes out at 30 s and SIGKILL at 40 s. At asked == 2 neither case holds and
        // the loop just polls.
        if ((asked == 0 && elapsed >= timings_.endWait) ||
            (asked == 1 && elapsed >= timings_.endWait + timings_.termWait))
            asked = askToEnd(service, asked, log);
        std::this_thread::sleep_for(timings_.poll);
    }
    // Indexed by asked, so a further step in askToEnd needs an entry here too.
    const char* how[] = {"", " (SIGTERM sent)", " (SIGKILL sent)"};
    log.info("The service ended after " + seconds(Clock::now() - begin) + how[asked]);
    return End::ended;
}

// Sends the signal for this step and returns the next step even when sending failed, so each
// signal is tried once and the wait goes on.
int Restarter::askToEnd(const ProcessImage& service, int step, RestartLog& log) {
    // Left running, a service that was asked to exit keeps the gateway without one that answers;
    // it is asked once more, then ended, and waited for however long that takes.
    const std::string who = "The service (pid " + std::to_string(service.pid) + ")";
    const int signal = step == 0 ? SIGTERM : SIGKILL;
    if (step == 0) {
        log.error(who + " did not end within " + seconds(timings_.endWait) + "; asking it again to end (SIGTERM)");
    } else {
        log.error(who + " did not end within " + seconds(timings_.termWait) + " of SIGTERM; ending it (SIGKILL)");
    }
    const bool sent = system_.signals.send(service, signal);
    // Copied at once, because the look at the process below may change errno. A failed send is
    // reported only if the service still runs; one that ended in the meantime needed no signal.
    const int error = errno;
    if (!sent && system_.processes.running(service)) {
        log.error(std::string("The signal could not be sent: ") + std::strerror(error) + "; waiting for its end");
    }
    return step + 1;
}

bool Restarter::waitForComeBack(const ProcessImage& service, RestartLog& log) {
    const auto lockFile = service.executable.parent_path() / kInstanceLockName;
    // The other program may go through every stage first, so its limits are added up: 30 s, 10 s
    // and 60 s would give 100 s.
    const auto bound = timings_.endWait + timings_.termWait + timings_.comeBackWait;
    log.info("Another restart program is bringing the service back; waiting up to " + seconds(bound) +
             " for it to run again");
    const auto begin = Clock::now();
    for (;;) {
        // Both conditions are needed: while the old process runs, the held lock is its own and
        // says nothing about a return.
        if (!system_.processes.running(service) && fileLockHeld(lockFile)) {
            log.info("The service runs again");
            return true;
        }
        if (Clock::now() - begin >= bound) {
            log.error("The service has not come back within " + seconds(bound) + " while another process held " +
                      kRestartTurnName + "; it is not started again");
            return false;
        }
        std::this_thread::sleep_for(timings_.poll);
    }
}

// Starts the service through its unit or as a detached program, then judges both ways by the same
// sign, the instance lock. This relies on waitForEnd having seen the lock free; otherwise the old
// holder would pass for the new service.
bool Restarter::startAgain(const ProcessImage& service, const std::optional<std::string>& unit, RestartLog& log) {
    const auto lockFile = service.executable.parent_path() / kInstanceLockName;
    // Stays empty for a unit, so the check for an early exit further down applies only to a
    // detached start.
    std::unique_ptr<StartedProgram> started;
    try {
        if (unit) {
            log.info("Starting the service again: systemctl restart " + *unit);
            CommandOptions options;
            options.timeLimit = kSystemctlTimeLimit;
            const auto result = system_.runner.run({"systemctl", "restart", "--", *unit}, options);
            if (result.exitCode != 0) {
                log.error("systemctl restart " + *unit + " failed with status " + std::to_string(result.exitCode) +
                          ": " + logText(trimmed(result.errorOutput)));
                return false;
            }
        } else {
            DetachedStart program;
            program.argv = service.arguments;
            // The executable by its resolved path: an argument 0 relative to the old working
            // folder or found on PATH need not name it.
            if (program.argv.empty()) program.argv.emplace_back();
            program.argv[0] = service.executable.string();
            program.newSession = true;
            program.workingFolder =
                service.workingFolder.empty() ? service.executable.parent_path() : service.workingFolder;
            program.environment = service.environment;
            // home_ is set only when run took on another user for good; a HOME the service already
            // had is left alone.
            if (program.environment && home_ && !hasVariable(*program.environment, "HOME"))
                program.environment->push_back("HOME=" + *home_);
            log.info("Starting the service again: " + logText(service.executable.string()) + " in " +
                     logText(program.workingFolder->string()) + " as user " + std::to_string(service.uid));
            started = system_.runner.start(program);
        }
    } catch (const std::exception& e) {
        log.error(std::string("The service could not be started again: ") + e.what());
        return false;
    }
    // Counted from here, so the time systemctl took does not shorten the wait for the lock.
    const auto begin = Clock::now();
    for (;;) {
        // Looked at before the exit status: a held lock counts as success even if the started
        // program itself has already ended.
        if (fileLockHeld(lockFile)) {
            log.info("The service runs again");
            return true;
        }
        if (started) {
            if (const auto status = started->exitStatus()) {
                log.error("The service ended at once with status " + std::to_string(*status) +
                          "; its own log tells why");
                return false;
            }
        }
        if (Clock::now() - begin >= timings_.comeBackWait) {
            log.error("The service has not taken its lock within " + seconds(timings_.comeBackWait));
            return false;
        }
        std::this_thread::sleep_for(timings_.poll);
    }
}

// The result is the exit status: 0 when the service runs again, whoever started it, and 1
// otherwise.
int Restarter::run(pid_t self) {
    const auto me = system_.processes.read(self);
    if (!me || me->executable.empty()) {
        system_.echo << "restart: cannot read the restart program's own process" << std::endl;
        return 1;
    }
    const auto folder = me->executable.parent_path();
    // These three look-ups come before the switch of rights and depend on each other: the unit and
    // the user are derived from the service found.
    const auto service = findService(*me);
    const auto unit = service ? unitOf(*service) : std::nullopt;
    const auto user = serviceUser(service);
    // Only root may have systemd restart a system unit, which then runs under the unit's own
    // user: for a unit, root is kept and the service's user taken on only while its files are
    // opened. A detached start runs as that user, so then the rights go for good.
    const bool forGood = user && !unit;
    try {
        if (forGood) {
            system_.identity.become(*user);
            home_ = system_.identity.homeOf(user->uid);
        } else if (user) {
            system_.identity.assume(*user);
        }
    } catch (const std::exception& e) {
        system_.echo << "restart: cannot take on the service user's rights: " << e.what() << std::endl;
        return 1;
    }
    // Log and turn file are opened between assume and resume, so new ones belong to the service's
    // user; the open descriptors stay usable after the switch back.
    RestartLog log(folder / "logs", system_.echo);
    std::optional<RestartTurn> turn;
    // Made only for a service that was found; the return for a missing service below has to stay
    // ahead of every use of turn.
    if (service) turn.emplace(folder / kRestartTurnName);
    if (user && !forGood) {
        try {
            system_.identity.resume();
        } catch (const std::exception& e) {
            log.error(std::string("Cannot take back root's rights for systemctl: ") + e.what());
            // Gives up here because the unit could not be restarted without root, and the service
            // has not been signalled yet.
            return 1;
        }
    }

    if (!service) {
        log.error("No service of " + logText(folder.string()) +
                  " started the restart program (or it ended before it could be read); nothing "
                  "is restarted");
        return 1;
    }
    if (turn->problem()) log.error(*turn->problem());
    // Another program holds the turn, so this one reports that program's outcome as its own.
    if (!turn->take()) return waitForComeBack(*service, log) ? 0 : 1;
    log.emptyWhenFull();
    log.info("Restart of " + logText(service->executable.string()) + " (pid " + std::to_string(service->pid) + ")" +
             (unit ? " of the unit " + *unit : std::string()) + ": waiting for it to end, " +
             seconds(timings_.endWait) + " before it is asked again");
    // A copy that already holds the lock is a success; starting one more would only compete for
    // it.
    if (waitForEnd(*service, log) == End::backAlready) return 0;
    return startAgain(*service, unit, log) ? 0 : 1;
}

// Checks the name before it is handed to systemctl. "orvalink.service" passes; "session-2.scope"
// has the wrong ending, and ".service" alone has nothing before it. The whole name may have at
// most 255 characters.
bool isServiceUnitName(std::string_view name) {
    constexpr std::string_view suffix = ".service";
    if (name.size() >= 256 || name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
    const auto prefix = name.substr(0, name.size() - suffix.size());
    const auto at = prefix.find('@');
    if (at == 0 || (at != std::string_view::npos && at + 1 == prefix.size())) return false;
    // Slashes, blanks and control characters are not in the set, so an accepted name can neither
    // be a path nor break a log line.
    return std::all_of(prefix.begin(), prefix.end(), [](char c) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return letterOrDigit || std::string_view(":-_.\\@").find(c) != std::string_view::npos;
    });
}

}  // namespace orva
