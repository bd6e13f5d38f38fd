/*
 * Decodes a raw directory entry by fixed byte positions, with multi-byte numbers stored low byte
 * first. parseBytes() sorts out deleted slots, then calls the field decoders, which can also be
 * called alone and so check the length themselves. One bad field fails the whole entry with
 * DirectoryEntryError.
 */
#include "files/file_factory.hpp"

#include <vector>

#include "link/meter_text.hpp"

namespace orva {

namespace {

void requireWhole(std::span<const std::uint8_t> entry) {
    if (entry.size() < FileFactory::kEntrySize) throw DirectoryEntryError("index out of range");
}

// The whitespace code points a name loses wherever they stand.
bool isNameWhitespace(std::uint8_t b) {
    return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F) || b == 0x20 || b == 0x85 || b == 0xA0;
}

unsigned word(std::span<const std::uint8_t> e, std::size_t at) {
    return e[at] | (static_cast<unsigned>(e[at + 1]) << 8);
}

}  // namespace

DeviceFile FileFactory::parseBytes(std::span<const std::uint8_t> fileBytes) {
    if (fileBytes.empty()) throw DirectoryEntryError("index out of range");
    // Tested before the length check, so a deleted slot needs only its first byte. Returning
    // NoneFile as a DeviceFile loses nothing, because it adds no fields of its own.
    if (fileBytes[0] == kDeletedMark) return NoneFile();
    requireWhole(fileBytes);
    std::string name = _getName(fileBytes);
    const std::int64_t size = _getFileSize(fileBytes);
    const FileDateTime created = _getCreationDay(fileBytes);
    const std::int64_t address = _getFileAddress(fileBytes);
    return DeviceFile(std::move(name), size, created, address, _isFolder(fileBytes));
}

std::string FileFactory::_getName(std::span<const std::uint8_t> fileBytes) {
    requireWhole(fileBytes);
    std::vector<std::uint8_t> raw(fileBytes.begin(), fileBytes.begin() + 8);
    // The extension follows the size, not the folder flag: an empty file is named without it.
    if (_getFileSize(fileBytes) != 0) {
        raw.push_back('.');
        raw.insert(raw.end(), fileBytes.begin() + 8, fileBytes.begin() + 11);
    }
    std::vector<std::uint8_t> kept;
    // Blanks go from the middle as well as the end: "AB CD   " with "TXT" becomes "ABCD.TXT", or
    // "ABCD" at size 0. The dot is added first, so a non-empty file with a blank extension keeps a
    // trailing dot.
    for (const std::uint8_t b : raw) {
        if (!isNameWhitespace(b)) kept.push_back(b);
    }
    return textOfMeterBytes(kept);
}

std::int64_t FileFactory::_getFileSize(std::span<const std::uint8_t> fileBytes) {
    requireWhole(fileBytes);
    // Each byte is widened before shifting, so sizes from 2147483648 up stay positive.
    return static_cast<std::int64_t>(fileBytes[28]) | (static_cast<std::int64_t>(fileBytes[29]) << 8) |
           (static_cast<std::int64_t>(fileBytes[30]) << 16) | (static_cast<std::int64_t>(fileBytes[31]) << 24);
}

std::int64_t FileFactory::_getFileAddress(std::span<const std::uint8_t> fileBytes) {
    requireWhole(fileBytes);
    // The cluster number is split: the high word is at 20, the low word at 26. High 1 and low 2
    // give 65538.
    return static_cast<std::int64_t>(word(fileBytes, 26)) + static_cast<std::int64_t>(word(fileBytes, 20)) * 65536;
}

bool FileFactory::_isFolder(std::span<const std::uint8_t> fileBytes) {
    requireWhole(fileBytes);
    // Compares the whole attribute byte, so a folder bit combined with other bits does not count.
    return fileBytes[11] == kFolderAttribute;
}

FileDateTime FileFactory::_getCreationDay(std::span<const std::uint8_t> fileBytes) {
    requireWhole(fileBytes);
    const unsigned d = word(fileBytes, 16);
    const unsigned t = word(fileBytes, 14);
    FileDateTime when;
    // Date 0x58B1 holds 44, 5 and 17, thus 2024-05-17; time 0x6DAF holds 13, 45 and 15, thus
    // 13:45:30, as seconds are stored halved.
    when.year = static_cast<int>(((d >> 9) & 127) + 1980);
    when.month = static_cast<int>((d >> 5) & 15);
    when.day = static_cast<int>(d & 31);
    when.hour = static_cast<int>((t >> 11) & 31);
    when.minute = static_cast<int>((t >> 5) & 63);
    when.second = static_cast<int>((t & 31) << 1);
    // The bit fields can hold more than a calendar allows, such as month 15 or second 62. An
    // all-zero date has month 0 and is refused here.
    if (when.month < 1 || when.month > 12) throw DirectoryEntryError("month must be in 1..12");
    if (when.day < 1 || when.day > daysInMonth(when.year, when.month)) {
        throw DirectoryEntryError("day is out of range for month");
    }
    if (when.hour > 23) throw DirectoryEntryError("hour must be in 0..23");
    if (when.minute > 59) throw DirectoryEntryError("minute must be in 0..59");
    if (when.second > 59) throw DirectoryEntryError("second must be in 0..59");
    return when;
}

}  // namespace orva
