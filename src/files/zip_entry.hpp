#pragma once
// One file of a ZIP archive being built: its bytes are deflated (raw deflate, zlib's default
// level) chunk by chunk into an unlinked temporary file, so no whole file is held in memory.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace orva {

// The temporary bytes of the archives' entries: now and at their peak.
class ZipTempGauge {
public:
    void add(std::uint64_t bytes);
    void remove(std::uint64_t bytes);
    std::uint64_t current() const { return current_.load(); }
    std::uint64_t peak() const { return peak_.load(); }

private:
    std::atomic<std::uint64_t> current_{0};
    std::atomic<std::uint64_t> peak_{0};
};

// The name of an archive entry for a meter path: the leading "/" dropped, cut at a NUL; "\",
// control characters and bytes that are not UTF-8 become "_", and so do empty, "." and ".."
// parts, so no entry can name a place outside the folder it is extracted into.
std::string zipEntryName(std::string_view path);

class ZipEntry {
public:
    // Throws std::system_error when no temporary file can be made in `tempDir`.
    ZipEntry(std::string name, const std::filesystem::path& tempDir, std::shared_ptr<ZipTempGauge> gauge = nullptr);
    ~ZipEntry();
    ZipEntry(const ZipEntry&) = delete;
    ZipEntry& operator=(const ZipEntry&) = delete;

    void write(std::span<const std::uint8_t> data);
    // No more data: the deflate stream is ended. Called by the archive when the entry is added.
    void finish();

    const std::string& name() const { return name_; }
    std::uint32_t crc32() const { return crc_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t compressedSize() const { return compressedSize_; }
    // Reads compressed bytes from `offset`; fewer than asked only at the end.
    std::size_t readCompressed(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    void deflateSome(int flush);
    void writeOut(const std::uint8_t* data, std::size_t n);

    struct Stream;
    std::string name_;
    int fd_ = -1;
    std::unique_ptr<Stream> stream_;
    bool finished_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t compressedSize_ = 0;
    std::shared_ptr<ZipTempGauge> gauge_;
};

}  // namespace orva
