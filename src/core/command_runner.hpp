#pragma once
// Outside programs are started only from argument vectors, never through a shell. Every program
// starts with no signal blocked and default dispositions, whatever the service's own threads
// block or ignore, so a helper program still ends on SIGTERM; and with no descriptor of the
// service but the three standard ones, so none holds a listening port or a log file of the
// service after it ended (the restart program outlives it, and so does the service it brings back).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orva {

struct CommandOptions {
    // Written to the program's standard input, which is then closed; standard input is empty
    // otherwise. Never put on the command line, so secrets given here stay out of `ps`.
    std::string input;
    // The program runs in a process group of its own and the whole group is killed when it has
    // not ended by then. None: waits as long as the program runs.
    std::optional<std::chrono::milliseconds> timeLimit;
};

struct CommandResult {
    int exitCode = -1;        // -1 when the program ended by a signal (also when it was killed)
    std::string output;       // standard output
    std::string errorOutput;  // standard error
    bool timedOut = false;    // killed at the time limit
};

// A program to start without waiting for it.
struct DetachedStart {
    std::vector<std::string> argv;
    // A session and process group of its own.
    bool newSession = false;
    // None: the caller's working folder and environment.
    std::optional<std::filesystem::path> workingFolder;
    std::optional<std::vector<std::string>> environment;  // "NAME=value" entries
};

// A program started without waiting for it, whose end can be looked at later.
class StartedProgram {
public:
    virtual ~StartedProgram() = default;
    // The exit status once the program has ended (-1 for a signal); none while it runs.
    virtual std::optional<int> exitStatus() = 0;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Starts the program (found on PATH when the first element has no "/") and does not wait
    // for it; `newSession` puts it in a session and process group of its own. Throws
    // std::system_error when the program cannot be started.
    virtual void startDetached(const std::vector<std::string>& argv, bool newSession) = 0;
    // As startDetached, and the program's end can be looked at. The default starts it detached
    // and never learns its end.
    virtual std::unique_ptr<StartedProgram> start(const std::vector<std::string>& argv, bool newSession);
    // As start, in a working folder and with an environment of its own. The default handles only
    // a start without either.
    virtual std::unique_ptr<StartedProgram> start(const DetachedStart& program);
    // Runs the program to its end (or its time limit) and gathers its output. Throws when it
    // cannot be started.
    virtual CommandResult run(const std::vector<std::string>& argv, const CommandOptions& options) = 0;
    CommandResult run(const std::vector<std::string>& argv) { return run(argv, CommandOptions{}); }
};

class PosixCommandRunner : public CommandRunner {
public:
    void startDetached(const std::vector<std::string>& argv, bool newSession) override;
    std::unique_ptr<StartedProgram> start(const std::vector<std::string>& argv, bool newSession) override;
    std::unique_ptr<StartedProgram> start(const DetachedStart& program) override;
    using CommandRunner::run;
    CommandResult run(const std::vector<std::string>& argv, const CommandOptions& options) override;
};

// The process-wide runner for real programs.
CommandRunner& defaultCommandRunner();

}  // namespace orva
