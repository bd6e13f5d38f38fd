#pragma once
// The file operations of stored copies: appends that never follow a planted link, flushes before
// a meter's file may go, and sizes that read a link or a folder as no copy.

#include <cstdint>
#include <filesystem>

#include "link/bytes.hpp"

namespace orva {

// Appends with O_APPEND and without following a final link; throws std::system_error (ENOSPC
// keeps the bytes that fitted).
void appendToFile(const std::filesystem::path& path, const Bytes& bytes);
// fsync of a file or a folder; throws std::system_error.
void syncPath(const std::filesystem::path& path, bool folder);
// The length of a regular file at `path`; 0 for anything else.
std::int64_t sizeOnDisk(const std::filesystem::path& path);

}  // namespace orva
