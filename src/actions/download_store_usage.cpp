/*
 * Asks the file system under a folder how much room is left for ordinary users.
 */
#include "actions/download_store_usage.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

namespace orva {

std::uint64_t statvfsFreeSpace(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), folder.string());
    // f_bavail leaves out blocks reserved for root and counts units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. The cast widens before multiplying.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace orva
