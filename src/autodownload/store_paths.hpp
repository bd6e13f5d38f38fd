#pragma once
// Where a stored copy lies: the store folder, a folder named by the meter's serial, the file's
// folders on the meter, then its stored name. Serials and names come from the meters, so every
// component is checked and the joined path must stay inside the store folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "autodownload/download_database.hpp"
#include "files/device_file.hpp"

namespace orva {

// Not empty, not "." or "..", and no "/", "\", NUL or other control character.
bool safeStoreComponent(std::string_view component);

// The name of the stored copy: stem (before the first "."), "_", the creation time as
// "%Y-%m-%d_%H-%M-%S", ".", and the text between the first and the second "." of the name.
std::string storedFileName(const DeviceFile& file);
std::string storedFileName(std::string_view name, const FileDateTime& created);

// Whether a row's `afdPath` is named by that rule as the copy of the row's own meter file: an
// absolute path that ends in the row's serial, the file's folders on the meter and its stored
// name. Whatever store folder it lies in: a folder set before the last start keeps its copies.
bool isOwnCopy(const File& row);

// Whether `path` lies below `storeFolder` (both taken as they are, after lexical normalisation).
bool insideStore(const std::filesystem::path& storeFolder, const std::filesystem::path& path);

// The folder of the meter's copies of files in `meterFolder` ("/" or "/DIR/SUB"); none when a
// component is unsafe.
std::optional<std::filesystem::path> storeFolderFor(const std::filesystem::path& storeFolder, std::string_view serial,
                                                    std::string_view meterFolder);

}  // namespace orva
