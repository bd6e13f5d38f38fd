#pragma once
// Unpacking the update package into a fresh folder. Every entry lands below that folder: leading
// "/", "." and ".." parts, backslashes and drive letters are dropped from its name; an entry
// that is neither file nor folder (a link among them) fails the whole archive, so no link is
// ever made. The archive's structure and each entry's CRC-32 are checked while it is read.

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string_view>

namespace orva {

class CommandRunner;

class UnpackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The entry's path below the target folder; empty when nothing of the name remains.
std::filesystem::path safeEntryPath(std::string_view entryName);

class ZipUnpacker {
public:
    // Unpacks every entry of `archive` into `target`, an empty folder. Throws UnpackError.
    static void unpack(const std::filesystem::path& archive, const std::filesystem::path& target);
    // Reads every entry to its end without writing anything. Throws UnpackError.
    static void check(const std::filesystem::path& archive);
    // Throws UnpackError when the archive would make one of the top-level `names` of its target
    // anything but a regular file: an entry of that name that is a folder or a link, or entries
    // below it. Names are compared without regard to case, as the disks of some systems do.
    // Reads no entry's data.
    static void requireFilesAtTop(const std::filesystem::path& archive, std::span<const std::string_view> names);
    // The system's "unzip -o" into `target`, after check(); an exit status other than success
    // (0) or warnings only (1), or anything but files and folders left in `target`, fails.
    // Throws UnpackError.
    static void unpackWithUnzip(const std::filesystem::path& archive, const std::filesystem::path& target,
                                CommandRunner& runner);
};

}  // namespace orva
