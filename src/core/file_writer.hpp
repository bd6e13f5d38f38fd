#pragma once
// Files of the data folder: whole-file rewrites that never leave a truncated file (a temporary
// file in the same folder, flushed to disk, then renamed over the old one), reads and appends
// that never follow a link planted in place of the file, and the clean-up of temporary files
// that an interrupted save left behind.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orva {

inline constexpr mode_t kPlainFileMode = 0644;
// Files holding passwords, keys or tokens: readable by the service's user only.
inline constexpr mode_t kSecretFileMode = 0600;

// Throws std::system_error when the file cannot be written; the old file then stays intact.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode = kPlainFileMode);

// The file's path is a symbolic link: it is reported and not used.
class LinkRefused : public std::runtime_error {
public:
    explicit LinkRefused(const std::filesystem::path& path);
};

// The whole content of a regular file, opened without following a final link. Throws
// LinkRefused for a link, std::system_error for any other failure (ENOENT included).
std::string readFileNoFollow(const std::filesystem::path& path);

// The whole content of a file (links followed), or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// A descriptor for appending to `path` (created with `mode` when missing), opened without
// following a final link: LinkRefused for a link, std::system_error otherwise.
int openForAppendNoFollow(const std::filesystem::path& path, mode_t mode = kPlainFileMode);

// A descriptor of the folder at `path`, made with its missing parents when absent, opened
// without following a link in its place: LinkRefused for a link, std::system_error otherwise.
// Files opened below the descriptor stay in that folder even when a link takes its place later.
int openFolderNoFollow(const std::filesystem::path& path);

// Removes from `folder` the temporary files of interrupted saves of the files named in `names`
// (".name.XXXXXX" as writeFileAtomically makes them, and "name.XXXXXX" of earlier versions).
// Returns what it removed. Only call while no save can run (before the services start).
std::vector<std::filesystem::path> removeInterruptedSaves(const std::filesystem::path& folder,
                                                          std::span<const std::string> names);

}  // namespace orva
