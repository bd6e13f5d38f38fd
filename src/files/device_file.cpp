/*
 * Holds what is known of one meter file and compares it with other records, client paths and
 * database rows; NoneFile fills the same fields with fixed values.
 */
#include "files/device_file.hpp"

#include <functional>

#include "core/text.hpp"

namespace orva {

std::string filePathText(std::string_view folderPath, std::string_view name) {
    if (folderPath.empty()) return std::string(name);
    std::string text(folderPath);
    // The early return above keeps back() off an empty string. "/" gives "/A.TXT" and "DIR" gives
    // "DIR/A.TXT".
    if (text.back() != '/') text += '/';
    text += name;
    return text;
}

DeviceFile::DeviceFile(std::string name, std::int64_t size, FileDateTime creationDate, std::int64_t address,
                       bool isFolder)
    : name_(std::move(name)), size_(size), isFolder_(isFolder), creationDate_(creationDate), address_(address) {
    // Reads the member, since the parameter has been moved from.
    const auto parts = splitText(name_, '.');
    if (parts.size() == 2) extension_ = parts[1];
}

nlohmann::ordered_json DeviceFile::asDict(std::string_view prefix) const {
    return nlohmann::ordered_json{{"name", std::string(prefix) + name_},
                                  {"size", size_},
                                  {"dateCreated", creationDate_.text()},
                                  {"type", extension_}};
}

std::string DeviceFile::text() const {
    if (!exists_) return "None file";
    return "File: " + name_ + " size: " + std::to_string(size_) + ", created at: " + creationDate_.text();
}

bool DeviceFile::matchesRow(const FileRowKey& row) const {
    if (pathText() != row.onDevicePath) return false;
    if (size_ != row.onDeviceSize) return false;
    // Compares parsed dates, not texts, so a row written as "2024-1-5 7:3:9" still matches.
    return creationDate_ == parseFileDateTime(row.date_created);
}

// Equal records have equal names, so hashing the name alone agrees with operator==; files of one
// name in different folders merely share a bucket.
std::size_t DeviceFile::hash() const { return std::hash<std::string>{}(name_); }

NoneFile::NoneFile() {
    name_ = "None";
    size_ = -1;
    creationDate_ = FileDateTime{1, 1, 1, 0, 0, 0};
    address_ = -1;
    exists_ = false;
}

}  // namespace orva
