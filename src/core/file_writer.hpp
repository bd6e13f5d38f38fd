#pragma once
// Whole-file rewrites that never leave a truncated file: a temporary file in the same folder,
// flushed to disk, then renamed over the old one.

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace orva {

inline constexpr mode_t kPlainFileMode = 0644;
// Files holding passwords, keys or tokens: readable by the service's user only.
inline constexpr mode_t kSecretFileMode = 0600;

// Throws std::system_error when the file cannot be written; the old file then stays intact.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         mode_t mode = kPlainFileMode);

}  // namespace orva
