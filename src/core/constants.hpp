#pragma once
// Process-wide constants and the paths of the data directory.

#include <filesystem>

namespace orva {

// The data directory: on Linux the folder that holds the executable, links resolved.
const std::filesystem::path& basePath();

}  // namespace orva
