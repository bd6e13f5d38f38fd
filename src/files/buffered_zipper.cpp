/*
 * Builds a ZIP archive front to back as a stream of byte pieces, never going back to bytes already
 * sent. add() finishes an entry, sends its header and data through emit() and keeps a Central
 * record of it; close() turns those records into the directory. offset_ counts the bytes passed to
 * emit(), and the directory's positions are taken from it, so the pieces must all reach one output
 * in order. mutex_ is held while a sink runs, so a sink must not call back into the same archive.
 * Once a piece is refused, givenUp_ stops all further output.
 */
#include "files/buffered_zipper.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace orva {

namespace {

constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint8_t kVersion = 20;
constexpr std::uint8_t kZip64Version = 45;
constexpr std::uint8_t kUnix = 3;
// External attributes carry the Unix mode in their upper 16 bits, hence the shift; readers look
// there because the host byte says Unix.
constexpr std::uint32_t kMode0600 = 0600u << 16;

void put16(std::string& out, std::uint64_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, since ZIP numbers are little-endian: 0x04034b50 goes out as the bytes 50 4B 03
// 04.
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, v & 0xFFFFFFFFu);
    put32(out, v >> 32);
}

bool outsideAscii(const std::string& name) {
    for (const unsigned char c : name) {
        if (c >= 0x80) return true;
    }
    return false;
}

}  // namespace

BufferedZipper::BufferedZipper(ZipOptions options) : options_(std::move(options)) {}

// Takes no lock and leaves the archive's state alone, so entries can be filled side by side; only
// add() puts them in order.
std::unique_ptr<ZipEntry> BufferedZipper::newEntry(const std::string& name) const {
    return std::make_unique<ZipEntry>(name, options_.tempDir, options_.gauge);
}

std::pair<std::uint16_t, std::uint16_t> BufferedZipper::dosTime() const {
    const std::time_t now = std::chrono::system_clock::to_time_t(options_.clock());
    std::tm t{};
    localtime_r(&now, &t);
    int year = t.tm_year + 1900;
    int month = t.tm_mon + 1, day = t.tm_mday, hour = t.tm_hour, minute = t.tm_min, second = t.tm_sec;
    // The format holds 1980 to 2107; a clock outside (a gateway before its time is set) is clamped.
    if (year < 1980) {
        year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    } else if (year > 2107) {
        year = 2107, month = 12, day = 31, hour = 23, minute = 59, second = 58;
    }
    // Two-second steps let the seconds fit in 5 bits. 2024-05-17 13:45:30 gives time 13<<11 |
    // 45<<5 | 15 = 28079 and date 44<<9 | 5<<5 | 17 = 22705.
    const auto time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
    const auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    return {time, date};
}

bool BufferedZipper::emit(const Sink& sink, std::string piece) {
    // Counted before the sink answers; a refusal makes the count irrelevant, because add() and
    // close() then send nothing more.
    offset_ += piece.size();
    if (!sink(std::move(piece))) {
        givenUp_ = true;
        return false;
    }
    return true;
}

bool BufferedZipper::add(ZipEntry& entry, const Sink& sink) {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::logic_error("Cannot add file after zipper is closed.");
    if (givenUp_) return false;
    // Must come before the checksum and sizes are read: they go into the header ahead of the data
    // and cannot be patched later.
    entry.finish();
    Central record;
    record.name = entry.name();
    record.flags = outsideAscii(record.name) ? kUtf8Flag : 0;
    std::tie(record.time, record.date) = dosTime();
    record.crc = entry.crc32();
    record.size = entry.size();
    record.compressed = entry.compressedSize();
    // Taken before the header is emitted, so it points at the header's first byte. The lock stays
    // held until the data is out, which keeps other entries from landing in between.
    record.offset = offset_;
    // Decided as the writer of the format does, from the size before compression.
    record.zip64Local = record.size * 105 > options_.zip64Limit * 100 || record.compressed > options_.zip64Limit;

    std::string header;
    put32(header, 0x04034b50);
    put16(header, record.zip64Local ? kZip64Version : kVersion);
    put16(header, record.flags);
    put16(header, kDeflate);
    put16(header, record.time);
    put16(header, record.date);
    put32(header, record.crc);
    put32(header, record.zip64Local ? 0xFFFFFFFFu : record.compressed);
    put32(header, record.zip64Local ? 0xFFFFFFFFu : record.size);
    put16(header, record.name.size());
    // 20 bytes are a 2-byte tag, a 2-byte length and two 8-byte sizes. With the default limit this
    // starts at 2045222521 bytes, the first size whose 105-fold exceeds 100 times the limit.
    put16(header, record.zip64Local ? 20 : 0);
    header += record.name;
    if (record.zip64Local) {
        put16(header, 1);
        put16(header, 16);
        put64(header, record.size);
        put64(header, record.compressed);
    }
    // Recorded before the data is sent; if the sink refuses a piece, close() writes no directory,
    // so the record of a partial entry is not used.
    entries_.push_back(record);

    std::string piece = std::move(header);
    std::uint64_t sent = 0;
    while (sent < record.compressed) {
        // The header shares the first piece with the data. With 65536-byte pieces, a 40-byte
        // header and 100000 compressed bytes, the pieces are 40 + 65496 and then 34504 bytes. A
        // header that already fills a piece leaves no room and goes out alone first.
        const std::size_t room = options_.pieceBytes > piece.size() ? options_.pieceBytes - piece.size() : 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, record.compressed - sent));
        if (want > 0) {
            const std::size_t at = piece.size();
            piece.resize(at + want);
            const std::size_t got = entry.readCompressed(
                sent, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(piece.data()) + at, want));
            if (got != want) throw std::runtime_error("archive entry ended early");
            sent += want;
        }
        if (piece.size() >= options_.pieceBytes || sent == record.compressed) {
            if (!emit(sink, std::move(piece))) return false;
            // A moved-from string has unspecified contents, so it is emptied before being filled
            // again.
            piece.clear();
        }
    }
    // Reached with bytes left only when the entry has no compressed data: the loop is then skipped
    // and the header still has to go out.
    if (!piece.empty() && !emit(sink, std::move(piece))) return false;
    return true;
}

bool BufferedZipper::close(const Sink& sink) {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    // Set before anything is written, so no later add() can slip in behind the directory, even if
    // the sink refuses it.
    closed_ = true;
    if (givenUp_) return false;
    const std::uint64_t directoryOffset = offset_;
    const std::uint64_t limit = options_.zip64Limit;
    std::string directory;
    for (const auto& e : entries_) {
        std::vector<std::uint64_t> extra;
        // Tests the real sizes without the 5% margin used for the local header, so an entry may
        // have ZIP64 fields there and plain ones here; the version stays 45 in both.
        const bool bigSizes = e.size > limit || e.compressed > limit;
        if (bigSizes) {
            extra.push_back(e.size);
            extra.push_back(e.compressed);
        }
        // Holds only values whose 32-bit field is set to 0xFFFFFFFF, in the fixed order size,
        // compressed size, offset. A small file starting at 3000000000 gets just its offset, an
        // extra field of 4 + 8 = 12 bytes.
        if (e.offset > limit) extra.push_back(e.offset);
        const std::uint8_t version = (!extra.empty() || e.zip64Local) ? kZip64Version : kVersion;
        put32(directory, 0x02014b50);
        directory += static_cast<char>(version);
        directory += static_cast<char>(kUnix);
        put16(directory, version);
        put16(directory, e.flags);
        put16(directory, kDeflate);
        put16(directory, e.time);
        put16(directory, e.date);
        put32(directory, e.crc);
        put32(directory, bigSizes ? 0xFFFFFFFFu : e.compressed);
        put32(directory, bigSizes ? 0xFFFFFFFFu : e.size);
        put16(directory, e.name.size());
        put16(directory, extra.empty() ? 0 : 4 + 8 * extra.size());
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, kMode0600);
        put32(directory, e.offset > limit ? 0xFFFFFFFFu : e.offset);
        directory += e.name;
        if (!extra.empty()) {
            put16(directory, 1);
            put16(directory, 8 * extra.size());
            for (const auto v : extra) put64(directory, v);
        }
        // Checked after whole records, so a directory record is not split between pieces.
        if (directory.size() >= options_.pieceBytes) {
            if (!emit(sink, std::move(directory))) return false;
            directory.clear();
        }
    }
    // Pieces already emitted are in offset_ and the rest is still in the string; their sum is
    // where the end records begin, which the ZIP64 locator below needs.
    const std::uint64_t directoryEnd = offset_ + directory.size();
    const std::uint64_t directorySize = directoryEnd - directoryOffset;
    std::uint64_t count = entries_.size();
    std::uint64_t size = directorySize;
    std::uint64_t at = directoryOffset;
    std::string end = std::move(directory);
    if (count > options_.zip64EntryLimit || at > limit || size > limit) {
        put32(end, 0x06064b50);
        // Length of the rest of this record, without its signature and this field: 2 + 2 + 4 + 4 +
        // 4 * 8 = 44.
        put64(end, 44);
        put16(end, kZip64Version);
        put16(end, kZip64Version);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, size);
        put64(end, at);
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, directoryEnd);
        put32(end, 1);
        // The plain end record still follows, with narrower fields: 70000 entries are written
        // there as 65535, while the ZIP64 record holds the true count.
        count = std::min<std::uint64_t>(count, 0xFFFF);
        size = std::min<std::uint64_t>(size, 0xFFFFFFFFu);
        at = std::min<std::uint64_t>(at, 0xFFFFFFFFu);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, count);
    put16(end, count);
    put32(end, size);
    put32(end, at);
    put16(end, 0);
    return emit(sink, std::move(end));
}

bool BufferedZipper::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void BufferedZipper::add_file(const std::string& filename, std::span<const std::uint8_t> data) {
    // Fails early, before any compressing; add() checks again under the lock, as the archive may
    // be closed in between.
    if (closed()) throw std::logic_error("Cannot add file after zipper is closed.");
    auto entry = newEntry(filename);
    entry->write(data);
    // Runs inside add() with mutex_ held, which is what guards pending_.
    add(*entry, [this](std::string piece) {
        pending_ += piece;
        return true;
    });
}

std::string BufferedZipper::get_chunk_and_clear() {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::logic_error("I/O operation on closed file.");
    return std::exchange(pending_, {});
}

std::string BufferedZipper::get_final_chunk_and_close() {
    if (closed()) return {};
    close([this](std::string piece) {
        pending_ += piece;
        return true;
    });
    // Locked only now, because close() takes the same non-recursive mutex itself.
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
}

}  // namespace orva
