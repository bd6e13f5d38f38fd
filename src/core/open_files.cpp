/*
 * Reads the process's RLIMIT_NOFILE, raises its soft part, and counts the open descriptors by
 * listing /proc/self/fd.
 */
#include "core/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <limits>

namespace orva {

namespace {

std::size_t asSize(rlim_t value) {
    // An unlimited value becomes the largest size_t, so it compares above every wanted number.
    if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max()) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(value);
}

}  // namespace

OpenFileLimit openFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    return {asSize(limit.rlim_cur), asSize(limit.rlim_max)};
}

OpenFileLimit raiseOpenFileLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    // Capped at the hard limit: wanted 65536 with a hard limit of 4096 asks for 4096.
    const std::size_t target = std::min(wanted, asSize(limit.rlim_max));
    if (target > asSize(limit.rlim_cur)) {
        rlimit raised = limit;
        raised.rlim_cur = static_cast<rlim_t>(target);
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    // Read back, so a refused setrlimit shows as the old limit.
    return openFileLimit();
}

std::size_t openDescriptorCount() {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
    // The listing held one of its own while it ran.
    return count > 0 ? count - 1 : 0;
}

}  // namespace orva
