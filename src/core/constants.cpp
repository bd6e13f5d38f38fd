#include "core/constants.hpp"

namespace orva {

const std::filesystem::path& basePath() {
    static const std::filesystem::path path =
        std::filesystem::canonical("/proc/self/exe").parent_path();
    return path;
}

}  // namespace orva
