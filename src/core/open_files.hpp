#pragma once
// The process's limit on open descriptors, which every socket, file and database counts against.

#include <cstddef>

namespace orva {

struct OpenFileLimit {
    std::size_t soft = 0;  // in force
    std::size_t hard = 0;  // the most the soft limit may be raised to
};

OpenFileLimit openFileLimit();

// Raises the soft limit to `wanted`, or as far as the hard limit lets it; never lowers it.
// The limit in force afterwards.
OpenFileLimit raiseOpenFileLimit(std::size_t wanted);

// The descriptors the process holds open now.
std::size_t openDescriptorCount();

}  // namespace orva
