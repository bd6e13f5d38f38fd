#pragma once
// How a program is started with administrator rights on each platform, as pure builders: the
// program and arguments to start on Linux and macOS, the parameter text of the Windows shell's
// elevated start. Starting the program is the caller's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/operating_system.hpp"

namespace orva {

struct ElevationPlatform {
    OperatingSystem os;
    bool administrator = false;           // the service already runs as root
    std::string searchPath;               // the program search path (PATH)
    std::filesystem::path runningBundle;  // macOS: the running application bundle
    std::filesystem::path updateFolder;   // macOS: where the new bundle was unpacked
};

struct ElevatedCommand {
    std::vector<std::string> argv;  // program first, an absolute path where it was looked up
    bool newSession = false;        // detached from the service's session and terminal
    // Windows: started through the shell's elevated start with this parameter text.
    std::optional<std::string> windowsParameters;
};

class ElevatedStart {
public:
    explicit ElevatedStart(ElevationPlatform platform);

    // The start of `cmd` (program first) with raised rights. Throws std::runtime_error
    // "No method to elevate privileges (need pkexec or sudo)" on Linux without either, and
    // "Unsupported platform: <system>" elsewhere.
    ElevatedCommand command(const std::vector<std::string>& cmd) const;

    // Windows: the arguments after the program, each quoted so the program's command-line
    // parser gives it back unchanged (blanks, quotes and trailing backslashes included).
    static std::string windowsParameterText(const std::vector<std::string>& cmd);
    static std::string windowsQuoted(std::string_view argument);
    // One part of a POSIX shell line: unchanged when made only of safe characters, else in
    // single quotes.
    static std::string shellQuoted(std::string_view part);
    // macOS: osascript running the bundle's updater on the running and the new bundle as
    // administrator.
    static std::vector<std::string> macAdministratorCommand(const std::filesystem::path& runningBundle,
                                                            const std::filesystem::path& updateFolder);

private:
    ElevatedCommand linuxCommand(const std::vector<std::string>& cmd) const;

    ElevationPlatform platform_;
};

// Windows: the shell's elevated start (verb "runas", normal window) of `file` with the parameter
// text; false when the shell did not start it. Builds for other systems have no such call and
// throw std::runtime_error.
bool shellExecuteElevated(const std::string& file, const std::string& parameters);

// The first executable file named `program` in the folders of `searchPath` (":"-separated; an
// empty entry is the working folder, as the shell has it).
std::optional<std::filesystem::path> findOnSearchPath(std::string_view program, std::string_view searchPath);

}  // namespace orva
