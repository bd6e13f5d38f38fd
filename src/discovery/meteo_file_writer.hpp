#pragma once
// The weather station's data file in the maker's layout: 32-byte file header, a
// length-prefixed JSON header, then one 34-byte record per report.

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "discovery/meteo_parser.hpp"

namespace orva {

class MeteoFileWriter {
public:
    static constexpr std::size_t kRecordSize = 34;
    static constexpr int kMaxRecords = 41;

    // Creates or empties the file at `path` (a symlink there is refused) and writes both
    // headers; `localTime` is the creation time written into the JSON header. The JSON's
    // "Filename" is the file's bare name. Throws std::system_error when the file cannot be made.
    explicit MeteoFileWriter(const std::filesystem::path& path, std::tm localTime);
    explicit MeteoFileWriter(const std::filesystem::path& path);
    ~MeteoFileWriter();
    MeteoFileWriter(const MeteoFileWriter&) = delete;
    MeteoFileWriter& operator=(const MeteoFileWriter&) = delete;

    // Appends one record; the 41st record closes the file, after which write throws.
    void write(const meteoData& data);

    int count() const { return count_; }
    bool isOpen() const { return fd_ >= 0; }

    static std::string jsonHeader(const std::string& filename, std::tm localTime);
    // `val` times `res`, rounded half to even, as the low `byteNum` bytes of its two's complement.
    static std::vector<std::uint8_t> convertFloat(double val, double res = 10, int byteNum = 2);
    static std::array<std::uint8_t, 4> header_length(const std::string& header);

private:
    void writeAll(const std::uint8_t* data, std::size_t size);
    void close();

    std::filesystem::path path_;
    int fd_ = -1;
    int count_ = 0;
};

}  // namespace orva
