/*
 * Writes weather records to a binary file with a fixed layout. Opening it writes the maker's
 * header, the length of the JSON text and the text itself; each write then appends one record
 * whose numbers are scaled to little-endian integers. An open descriptor marks a file that still
 * takes records: it is set to -1 when the file is full, and later writes throw.
 */
#include "discovery/meteo_file_writer.hpp"

#include "device/maker_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace orva {

// The record sizes in this text must agree with write(): RecSize 34 is the 4-byte counter plus the
// 30 bytes of the MeteoRecord. The same time stamp serves as file time and as start of
// measurement.
std::string MeteoFileWriter::jsonHeader(const std::string& filename, std::tm t) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
    std::string escaped;
    for (const char c : filename) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return std::string("{\"Filename\":\"") + escaped + "\",\"FileDateTime\":\"" + stamp +
           "\",\"UnitType\":670,\"UnitSubtype\":1,\"UnitNumber\":1,\"SoftwareVersion\":1,"
           "\"FilesystemVersion\":101,\"MeasureStart\":\"" +
           stamp +
           "\",\"LoggerStep\":1000,\"LoggerRecord\":{\"RecSize\":34,\"TimestampSec\":true},"
           "\"Meteo\":{\"UnitType\":12345,\"UnitNumber\":5678,\"SoftwareVersion\":\"1.01a\","
           "\"DistributionN\":32,\"MeteoRecord\":{\"RecSize\":30,\"Temperature\":true,\"Pressure\":true,"
           "\"Humidity\":true,\"AvgWindSpeed\":true,\"WindDirection\":true,\"MaxWindSpeed\":true,"
           "\"WindDirTotalPuffs\":true,\"RainFlag\":true,\"Dewpoint\":true,\"RainIntensity\":true,"
           "\"RainAccumulation\":true,\"RainDuration\":true}}}";
}

// With the defaults, 21.3 becomes 213 and is stored as D5 00, and -2.5 becomes -25, stored as E7
// FF. With `res` 1, 2.5 rounds to 2 and 3.5 to 4. NaN fails the range test and is stored as 0.
std::vector<std::uint8_t> MeteoFileWriter::convertFloat(double val, double res, int byteNum) {
    // nearbyint under the default rounding mode rounds halves to even.
    const double scaled = std::nearbyint(val * res);
    // Beyond 64 bits only the low bytes would be kept anyway; keep the cast defined.
    const std::int64_t n = std::fabs(scaled) < 9.2e18 ? static_cast<std::int64_t>(scaled) : 0;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(byteNum));
    for (int i = 0; i < byteNum; ++i)
        bytes[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
    return bytes;
}

// Lowest byte first: a header of 700 bytes (0x02BC) gives BC 02 00 00.
std::array<std::uint8_t, 4> MeteoFileWriter::header_length(const std::string& header) {
    const auto n = static_cast<std::uint32_t>(header.size());
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

namespace {
std::tm nowLocal() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}
}  // namespace

MeteoFileWriter::MeteoFileWriter(const std::filesystem::path& path) : MeteoFileWriter(path, nowLocal()) {}

MeteoFileWriter::MeteoFileWriter(const std::filesystem::path& path, std::tm localTime) : path_(path) {
    // O_NOFOLLOW: a planted symlink must not make the service truncate another file.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "meteo file " + path.string());
    try {
        const auto head = makerFileHeader(MakerFileKind::weatherStation);
        writeAll(head.data(), head.size());
        const std::string json = jsonHeader(path.filename().string(), localTime);
        const auto length = header_length(json);
        writeAll(length.data(), length.size());
        writeAll(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    } catch (...) {
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        close();
        throw;
    }
}

MeteoFileWriter::~MeteoFileWriter() { close(); }

void MeteoFileWriter::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void MeteoFileWriter::writeAll(const std::uint8_t* data, std::size_t size) {
    // One ::write may take only part of the data, so the loop moves on by what was taken. A call
    // interrupted by a signal is repeated.
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "meteo file " + path_.string());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void MeteoFileWriter::write(const meteoData& d) {
    if (fd_ < 0) throw std::runtime_error("meteo file " + path_.string() + " is closed");
    std::vector<std::uint8_t> record;
    record.reserve(kRecordSize);
    auto add = [&record](const std::vector<std::uint8_t>& bytes) {
        record.insert(record.end(), bytes.begin(), bytes.end());
    };
    // The record number, counted from 0, stands in the time stamp's place. The fields add up to 34
    // bytes: three fields of 4 bytes besides this one, and nine of 2.
    add(convertFloat(count_, 1, 4));
    add(convertFloat(d.temp));
    add(convertFloat(d.pressure, 1));
    add(convertFloat(d.humidity));
    add(convertFloat(d.windSpeed));
    add(convertFloat(d.windDir, 1));
    // The data has a single wind speed, which fills both the average and the maximum slot.
    add(convertFloat(d.windSpeed));
    add({0, 0, 0, 0});
    add(convertFloat(d.rainFlag ? 1.0 : 0.0));
    add(convertFloat(d.rainIntensivity, 1000));
    add(convertFloat(d.rainAcc, 100, 4));
    add({0, 0, 0, 0});
    add(convertFloat(d.dewPoint));
    writeAll(record.data(), record.size());
    // Counted only after the write succeeded. The last record is number 40; it brings the count to
    // 41 and closes the file.
    ++count_;
    if (count_ >= kMaxRecords) close();
}

}  // namespace orva
