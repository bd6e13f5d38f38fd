#pragma once
// The maker's files: a fixed 32-byte header ("OrvaPC" and a few constant fields per kind of
// file), then the file's own data. Setup files hold a meter's measurement setup, with the setup's
// name from byte 34 up to a zero byte and the meter model's device code at bytes 64-65.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/bytes.hpp"

namespace orva {

class connectionHelper;

enum class MakerFileKind { setup, weatherStation };

inline constexpr std::size_t kMakerHeaderSize = 32;

// The header each writer puts in front of its file. No reader checks it.
std::array<std::uint8_t, kMakerHeaderSize> makerFileHeader(MakerFileKind kind);

// The meter's active setup as a setup file: the setup header, then the setup read with
// connectionHelper::loadSetup less its 9 leading bytes. None, logged, when the setup cannot be read.
std::optional<Bytes> downloadSetup(connectionHelper& meter);

class setupFile {
public:
    static constexpr std::size_t kNameOffset = 34;
    static constexpr std::size_t kDeviceCodeOffset = 64;

    // Throws std::invalid_argument "Invalid bytes provided for setupFile" when no bytes were given
    // (the meter gave no setup), and when the name is not UTF-8. Empty bytes are no error.
    explicit setupFile(std::optional<Bytes> bytes);

    const Bytes& content() const { return content_; }
    std::size_t size() const { return content_.size(); }
    // From byte 34 up to the first zero byte; empty when no zero byte follows byte 34.
    const std::string& name() const { return name_; }
    // byte 64 + 256 x byte 65; none for a shorter file.
    std::optional<std::uint16_t> deviceCode() const { return deviceCodeOf(content_); }

    explicit operator bool() const { return !content_.empty() && size() > 0; }

    // The readers of a setup file's two fields, for everyone who holds its bytes.
    static std::optional<std::string> nameOf(const Bytes& bytes);
    static std::optional<std::uint16_t> deviceCodeOf(const Bytes& bytes);

private:
    Bytes content_;
    std::string name_;
};

}  // namespace orva
