/*
 * Builds what is needed to start a command with raised rights: an argument vector or, on Windows,
 * a program plus one parameter text. command() chooses by operating system: Linux puts a helper
 * found on the search path in front, macOS wraps the updater in an osascript call, and Windows
 * quotes the arguments into a single string. Each quoting function matches the parser that will
 * read its text, and macOS needs two layers because two parsers read the line in turn. Nothing is
 * kept between calls but the platform data given at construction.
 */
#include "platform/elevated_start.hpp"

#include <unistd.h>

#include <stdexcept>

#include "core/text.hpp"

namespace orva {
namespace {

// The ranges are spelled out, so the locale has no say. A character outside the set costs only a
// pair of quotes; blank, "$", ";" and "~" are outside it.
bool isShellSafe(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

ElevatedStart::ElevatedStart(ElevationPlatform platform) : platform_(std::move(platform)) {}

ElevatedCommand ElevatedStart::command(const std::vector<std::string>& cmd) const {
    if (cmd.empty()) throw std::invalid_argument("empty command");
    if (platform_.os.is(OsKind::Linux)) return linuxCommand(cmd);
    if (platform_.os.is(OsKind::Darwin)) {
        // Here `cmd` only has to pass the empty check: what runs is decided by the two bundle
        // paths in platform_.
        ElevatedCommand started;
        started.argv = macAdministratorCommand(platform_.runningBundle, platform_.updateFolder);
        return started;
    }
    if (platform_.os.is(OsKind::Windows)) {
        ElevatedCommand started;
        // The program stays unquoted and apart from its arguments, because the Windows shell takes
        // the file and the parameters as two texts.
        started.argv = {cmd.front()};
        started.windowsParameters = windowsParameterText(cmd);
        return started;
    }
    throw std::runtime_error("Unsupported platform: " + platform_.os.name);
}

ElevatedCommand ElevatedStart::linuxCommand(const std::vector<std::string>& cmd) const {
    ElevatedCommand started;
    if (platform_.administrator) {
        // Root needs no elevation; detached as the restart program is.
        started.argv = cmd;
        started.newSession = true;
        return started;
    }
    // pkexec serves only where sudo is not found, and its start leaves newSession false.
    if (const auto sudo = findOnSearchPath("sudo", platform_.searchPath)) {
        started.argv.push_back(sudo->string());
        started.newSession = true;
    } else if (const auto pkexec = findOnSearchPath("pkexec", platform_.searchPath)) {
        started.argv.push_back(pkexec->string());
    } else {
        throw std::runtime_error("No method to elevate privileges (need pkexec or sudo)");
    }
    started.argv.insert(started.argv.end(), cmd.begin(), cmd.end());
    return started;
}

std::string ElevatedStart::windowsQuoted(std::string_view argument) {
    // An empty argument must become a quoted pair, or it would vanish from the command line.
    // Backslashes alone need no quotes: C:\a\b passes unchanged.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(argument);
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: doubled there, and the quote escaped.
        if (c == '"')
            quoted.append(2 * backslashes + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        // A run of backslashes ends at any other character. For a\"b the count is 1 at the quote,
        // so three backslashes go before it: a\\\"b.
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

std::string ElevatedStart::windowsParameterText(const std::vector<std::string>& cmd) {
    std::string text;
    for (std::size_t i = 1; i < cmd.size(); ++i) {
        if (i > 1) text += ' ';
        text += windowsQuoted(cmd[i]);
    }
    return text;
}

std::string ElevatedStart::shellQuoted(std::string_view part) {
    if (part.empty()) return "''";
    bool safe = true;
    for (char c : part) safe = safe && isShellSafe(c);
    if (safe) return std::string(part);
    std::string quoted = "'";
    for (char c : part) {
        // Nothing can be escaped inside single quotes, so the quote closes them, stands in double
        // quotes and opens them again: it's becomes 'it'"'"'s'.
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::vector<std::string> ElevatedStart::macAdministratorCommand(const std::filesystem::path& runningBundle,
                                                                const std::filesystem::path& updateFolder) {
    const std::string line = shellQuoted(runningBundle.string() + "/Contents/MacOS/updater") + " " +
                             shellQuoted(runningBundle.string()) + " " +
                             shellQuoted(updateFolder.string() + "/OrvaLINK.app");
    // The AppleScript escaping goes on last because the literal is read first; the shell then sees
    // the line with its own quoting intact.
    return {"osascript", "-e", "do shell script \"" + appleScriptEscaped(line) + "\" with administrator privileges"};
}

std::optional<std::filesystem::path> findOnSearchPath(std::string_view program, std::string_view searchPath) {
    // A name with a slash is a path, not something to search for.
    if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = searchPath.find(':', start);
        const std::string_view folder =
            searchPath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::filesystem::path candidate =
            std::filesystem::path(folder.empty() ? "." : std::string(folder)) / std::string(program);
        std::error_code ec;
        // A folder can pass the X_OK test too, hence the check for a regular file. The error code
        // keeps an unreadable entry from throwing; it just does not match.
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return std::filesystem::absolute(candidate, ec);
        // Tested after the candidate, since the last folder has no ":" behind it.
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

}  // namespace orva
