#pragma once
// What the folder reader needs of a meter: raw directory bytes and the serial.

#include <cstdint>
#include <optional>
#include <string>

#include "link/bytes.hpp"

namespace orva {

class DeviceFileInterface {
public:
    virtual ~DeviceFileInterface() = default;
    // The directory bytes of a folder from `offset`, at most `length` of them; none on failure.
    virtual std::optional<Bytes> readFolderData(std::int64_t folderAddress, std::int64_t offset,
                                                std::int64_t length) = 0;
    virtual std::optional<std::string> get_serial() = 0;
};

}  // namespace orva
