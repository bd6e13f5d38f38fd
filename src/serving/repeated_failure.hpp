#pragma once
// A failure that may come many times a second while its cause lasts (accepts while the process is
// out of descriptors): its first is written at once, the rest as a count once a minute, and the
// count not yet written when it ends.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace orva {

class RepeatedFailure {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit RepeatedFailure(std::chrono::milliseconds every = std::chrono::minutes(1), Clock clock = {});

    // One more failure. None: nothing to write now; 0: the first of a spell, to be written in
    // full; more: that many since the last line, to be written as a count.
    std::optional<std::size_t> failed();
    // It worked again: whether a spell of failures ended, and how many of them no line counted
    // yet.
    std::optional<std::size_t> worked();

private:
    const std::chrono::milliseconds every_;
    const Clock clock_;
    bool failing_ = false;
    std::size_t unwritten_ = 0;
    std::chrono::steady_clock::time_point lastLine_;
};

}  // namespace orva
