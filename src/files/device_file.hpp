#pragma once
// The record of one file or folder on a meter, and of a deleted directory slot (NoneFile).
//
// Names are the meter's bytes as Latin-1 characters, held as UTF-8. A record's folder path is
// empty or "DIR/SUB" in a tree (relative to the folder the read started in) and "/" or
// "/DIR/SUB" in a flat listing; its path text joins the two with "/".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "files/file_date.hpp"

namespace orva {

// The one way a meter file's path is written: as listings show it, as clients send it and as the
// download database stores it in onDevicePath. An empty folder path gives the bare name.
std::string filePathText(std::string_view folderPath, std::string_view name);

// What a record is compared with in a row of the download database.
struct FileRowKey {
    std::string onDevicePath;
    std::int64_t onDeviceSize = 0;
    std::string date_created;  // "%Y-%m-%d %H:%M:%S"
};

class DeviceFile {
public:
    explicit DeviceFile(std::string name = {}, std::int64_t size = 0, FileDateTime creationDate = {},
                        std::int64_t address = -1, bool isFolder = false);

    const std::string& name() const { return name_; }
    // The part after the dot when the name holds exactly one dot; otherwise empty.
    const std::string& extension() const { return extension_; }
    std::int64_t size() const { return size_; }
    bool isFolder() const { return isFolder_; }
    const FileDateTime& creationDate() const { return creationDate_; }
    // The entry's first cluster: the meter's commands address the file or folder by it.
    std::int64_t address() const { return address_; }
    const std::string& path() const { return path_; }
    void setPath(std::string path) { path_ = std::move(path); }

    // False for a deleted directory slot.
    bool exists() const { return exists_; }

    // {"name": prefix + name, "size", "dateCreated", "type": extension}
    nlohmann::ordered_json asDict(std::string_view prefix = {}) const;
    // "File: <name> size: <size>, created at: <date>", or "None file".
    std::string text() const;
    std::string pathText() const { return filePathText(path_, name_); }

    // The same file: equal names and addresses.
    bool operator==(const DeviceFile& other) const { return name_ == other.name_ && address_ == other.address_; }
    // A client's path: the path text, or else the bare name, compared exactly.
    bool equalsText(std::string_view text) const { return pathText() == text || name_ == text; }
    // A stored copy of this very file: path text, then size, then creation date. A date that is not
    // "%Y-%m-%d %H:%M:%S" throws std::invalid_argument (reached only when path and size match).
    bool matchesRow(const FileRowKey& row) const;

    std::size_t hash() const;

protected:
    std::string name_;
    std::string extension_;
    std::int64_t size_ = 0;
    bool isFolder_ = false;
    FileDateTime creationDate_;
    std::int64_t address_ = -1;
    std::string path_;
    bool exists_ = true;
};

// A deleted directory slot: named "None", size -1, created 0001-01-01 00:00:00, no address.
class NoneFile : public DeviceFile {
public:
    NoneFile();
};

}  // namespace orva

template <>
struct std::hash<orva::DeviceFile> {
    std::size_t operator()(const orva::DeviceFile& file) const { return file.hash(); }
};
