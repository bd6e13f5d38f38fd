#pragma once
// Outside programs are started only from argument vectors, never through a shell.

#include <string>
#include <vector>

namespace orva {

struct CommandResult {
    int exitCode = -1;   // -1 when the program ended by a signal
    std::string output;  // standard output and standard error together
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Starts the program (found on PATH when the first element has no "/") and does not wait
    // for it; `newSession` puts it in a session and process group of its own. Throws
    // std::system_error when the program cannot be started.
    virtual void startDetached(const std::vector<std::string>& argv, bool newSession) = 0;
    // Runs the program to its end and gathers its output. Throws when it cannot be started.
    virtual CommandResult run(const std::vector<std::string>& argv) = 0;
};

class PosixCommandRunner : public CommandRunner {
public:
    void startDetached(const std::vector<std::string>& argv, bool newSession) override;
    CommandResult run(const std::vector<std::string>& argv) override;
};

// The process-wide runner for real programs.
CommandRunner& defaultCommandRunner();

}  // namespace orva
