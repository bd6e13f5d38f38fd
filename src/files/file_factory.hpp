#pragma once
// Turns one 32-byte FAT short directory entry into a file record.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "files/device_file.hpp"

namespace orva {

// An entry that cannot be decoded; the text says why ("month must be in 1..12", ...).
class DirectoryEntryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileFactory {
public:
    static constexpr std::size_t kEntrySize = 32;
    static constexpr std::uint8_t kDeletedMark = 0xE5;
    static constexpr std::uint8_t kFolderAttribute = 0x10;

    // A NoneFile for a deleted slot (nothing else read), otherwise the record with an empty folder
    // path. Throws DirectoryEntryError: "index out of range" for a short entry, or the date's text.
    static DeviceFile parseBytes(std::span<const std::uint8_t> fileBytes);

    // The field decoders, each given the whole entry.
    static std::string _getName(std::span<const std::uint8_t> fileBytes);
    static std::int64_t _getFileSize(std::span<const std::uint8_t> fileBytes);
    static FileDateTime _getCreationDay(std::span<const std::uint8_t> fileBytes);
    static std::int64_t _getFileAddress(std::span<const std::uint8_t> fileBytes);
    static bool _isFolder(std::span<const std::uint8_t> fileBytes);
};

}  // namespace orva
