#pragma once
// The restart program's turn: one restart at a time per data folder. It is the lock of a file in
// the data folder that only the service's user can open, so no other user can hold it and keep
// every restart waiting.

#include <filesystem>
#include <optional>
#include <string>

#include "core/constants.hpp"
#include "core/unique_fd.hpp"

namespace orva {

class RestartTurn {
public:
    // Opens the file with the caller's rights, making it 0600 when missing, never through a link.
    explicit RestartTurn(const std::filesystem::path& file);

    // Takes the turn, held until the object is destroyed; false while another process holds it. The
    // service looks at it (without taking it) to learn that the restart program runs.
    // A file that cannot be used (a link, not the caller's own) holds no turn: true, and
    // `problem` says why.
    bool take();
    const std::optional<std::string>& problem() const { return problem_; }

private:
    UniqueFd fd_;
    std::optional<std::string> problem_;
};

}  // namespace orva
