#pragma once
// A meter's measurement setup as the maker's setup file, held in memory: the 32-byte file
// header, then the setup bytes; the setup's name from byte 34 and its device code at bytes 64-65.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orva {

class setupFile {
public:
    static constexpr std::size_t kNameOffset = 34;
    static constexpr std::size_t kDeviceCodeOffset = 64;

    // Throws std::invalid_argument "Invalid bytes provided for setupFile" for no bytes or a
    // name that is not UTF-8.
    explicit setupFile(std::vector<std::uint8_t> bytes);

    const std::vector<std::uint8_t>& content() const { return content_; }
    std::size_t size() const { return content_.size(); }
    // From byte 34 up to the first zero byte (or the end); empty when the file is shorter.
    const std::string& name() const { return name_; }
    // The 16-bit little-endian number at bytes 64-65; none for a shorter file.
    std::optional<std::uint16_t> deviceCode() const;

    explicit operator bool() const { return !content_.empty() && size() > 0; }

private:
    std::vector<std::uint8_t> content_;
    std::string name_;
};

}  // namespace orva
