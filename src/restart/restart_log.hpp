#pragma once
// The restart program's own log, "restart.log" in the service's logs folder (so the diagnostic
// bundle carries it), each line also on standard error. Its file lock is the restart program's
// turn: one restart at a time per data folder.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "core/unique_fd.hpp"

namespace orva {

class RestartLog {
public:
    static constexpr std::uintmax_t kSizeLimit = 1u << 20;

    // Creates the folder and the file when missing; a log that cannot be opened leaves only
    // the lines on `echo`.
    RestartLog(const std::filesystem::path& logsFolder, std::ostream& echo);

    // Takes the turn of this data folder, held until the log is destroyed; false while another
    // restart program holds it. A file past the size limit starts empty once the turn is taken.
    bool takeTurn();
    // "<date time,ms> - <level> - <text>".
    void info(std::string_view text);
    void error(std::string_view text);

private:
    void write(std::string_view level, std::string_view text);
    UniqueFd fd_;
    std::ostream& echo_;
};

}  // namespace orva
