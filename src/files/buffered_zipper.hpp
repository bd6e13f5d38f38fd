#pragma once
// One ZIP archive written as a stream while its files arrive: each finished entry goes out at
// once as its local header (final CRC-32 and sizes, no data descriptor) and its deflated data,
// in pieces of at most 64 KiB; the central directory and end records go out when it is closed.
// The pieces, joined in order, are the finished archive. Nothing is held in memory but the
// central directory records and the pieces not yet handed out.
//
// Entries: method 8 (raw deflate), version 20 (45 with ZIP64 fields), host Unix, mode 0600, the
// UTF-8 flag for names outside ASCII, the local time of the add clamped to 1980..2107. ZIP64
// fields for a file whose size times 1.05 exceeds 2147483647, for larger sizes and offsets in
// the directory, and ZIP64 end records beyond 65535 entries or such a directory size or offset.
// Every call is safe from any thread: adds are serialised under the archive's lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "files/zip_entry.hpp"

namespace orva {

struct ZipOptions {
    std::filesystem::path tempDir = std::filesystem::temp_directory_path();
    // The clock of the entries' modification time (local time is taken of it).
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    std::uint64_t zip64Limit = 2147483647;
    std::uint64_t zip64EntryLimit = 65535;
    // Small, so that an answer waiting for its client holds little.
    std::size_t pieceBytes = 64 << 10;
    std::shared_ptr<ZipTempGauge> gauge;
    // The disk room that the entries of one archive, and of all archives of one maker, may take
    // while they are deflated before they go out; an entry larger than either waits until it can
    // have all of it. Kept by the maker of the archives (downloadFileList).
    std::uint64_t spillPerArchive = 64u << 20;
    std::uint64_t spillTotal = 256u << 20;
};

class BufferedZipper {
public:
    // Receives the archive's pieces in order; false: nobody takes them any more.
    using Sink = std::function<bool(std::string piece)>;

    explicit BufferedZipper(ZipOptions options = {});

    // A new entry for `name` as it is to stand in the archive.
    std::unique_ptr<ZipEntry> newEntry(const std::string& name) const;
    // Finishes `entry` and hands its local header and data to `sink`. False when the sink refused
    // a piece (the archive is then given up). Throws std::logic_error
    // "Cannot add file after zipper is closed." once closed.
    bool add(ZipEntry& entry, const Sink& sink);
    // Writes the central directory and end records to `sink`; nothing once closed.
    bool close(const Sink& sink);
    bool closed() const;

    // The in-memory form: entries from whole byte strings, handed out as pieces.
    void add_file(const std::string& filename, std::span<const std::uint8_t> data);
    // The bytes written since the previous hand-out. Throws std::logic_error once closed.
    std::string get_chunk_and_clear();
    // Every byte not yet handed out, ending with the central directory; empty once closed.
    std::string get_final_chunk_and_close();

private:
    struct Central {
        std::string name;
        std::uint16_t flags = 0;
        std::uint16_t time = 0, date = 0;
        std::uint32_t crc = 0;
        std::uint64_t size = 0, compressed = 0, offset = 0;
        bool zip64Local = false;
    };
    bool emit(const Sink& sink, std::string piece);
    std::pair<std::uint16_t, std::uint16_t> dosTime() const;

    ZipOptions options_;
    mutable std::mutex mutex_;
    std::vector<Central> entries_;
    std::uint64_t offset_ = 0;
    bool closed_ = false;
    bool givenUp_ = false;
    std::string pending_;
};

}  // namespace orva
