#pragma once
// The restart log, "restart.log" in the service's logs folder (so the diagnostic bundle carries
// it): the restart program's lines, and the service's own when the usual way to that program
// failed. Each line is also written to an echo stream. A logs folder or log that is a link is not
// written through: the lines then go to the echo only.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "core/unique_fd.hpp"

namespace orva {

class RestartLog {
public:
    static constexpr std::uintmax_t kSizeLimit = 1u << 20;

    // Creates the folder and the file when missing, with the caller's rights; a log that cannot
    // be opened leaves only the lines on `echo`.
    RestartLog(const std::filesystem::path& logsFolder, std::ostream& echo);

    // A log past the size limit starts empty. For the holder of the restart turn only.
    void emptyWhenFull();
    // "<date time,ms> - <level> - <text>".
    void info(std::string_view text);
    void error(std::string_view text);

private:
    void write(std::string_view level, std::string_view text);
    UniqueFd fd_;
    std::ostream& echo_;
};

}  // namespace orva
