/*
 * Builds one archive entry: it cleans the entry's name, deflates the data into a temporary file
 * and reads the compressed bytes back. Data passes from write through deflateSome to writeOut,
 * which also keeps the compressed size and the shared gauge in step. finish must run before the
 * compressed bytes form a complete stream, and write is refused after it. The checksum and size
 * cover the original bytes.
 */
#include "files/zip_entry.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/text.hpp"

namespace orva {

void ZipTempGauge::add(std::uint64_t bytes) {
    // fetch_add returns the old value, so the new total needs `bytes` added again.
    const auto now = current_.fetch_add(bytes) + bytes;
    auto peak = peak_.load();
    // A failed exchange reloads `peak`, so the loop ends as soon as this thread stores its value
    // or another has stored one at least as high.
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
}

void ZipTempGauge::remove(std::uint64_t bytes) { current_.fetch_sub(bytes); }

namespace {

// Covers the control ranges 0x00 to 0x1F and 0x7F to 0x9F.
bool isControl(std::uint32_t codePoint) { return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0); }

// Decodes one UTF-8 character at `at` (the text is valid UTF-8); returns its length.
std::size_t codePointAt(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte; each following byte adds six. C3 A9 gives 3, then 3
    // * 64 + 0x29 = 0xE9.
    codePoint = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t i = 1; i < length; ++i)
        codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return length;
}

int openTemporary(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // These three codes are taken as "unnamed files not supported here" and lead to the named file
    // below; others, such as a missing directory, throw at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        throw std::system_error(errno, std::generic_category(), "temporary file in " + dir.string());
    }
#endif
    // A file system without unnamed files: a named one, unlinked at once.
    std::string pattern = (dir / "orva-zip-XXXXXX").string();
    // mkstemp writes the chosen name into the buffer, which the unlink then needs.
    const int named = ::mkstemp(pattern.data());
    if (named < 0) throw std::system_error(errno, std::generic_category(), "temporary file in " + dir.string());
    ::unlink(pattern.c_str());
    return named;
}

}  // namespace

std::string zipEntryName(std::string_view path) {
    // Drops one slash only: "//A" keeps an empty first part and becomes "_/A".
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (const auto nul = path.find('\0'); nul != std::string_view::npos) path = path.substr(0, nul);
    std::string cleaned;
    if (!isValidUtf8(path)) {
        // One bad byte makes every non-ASCII byte of the name "_", valid characters included. The
        // result is plain ASCII, as codePointAt needs valid UTF-8.
        for (const char c : path) cleaned += static_cast<unsigned char>(c) >= 0x80 ? '_' : c;
    } else {
        cleaned.assign(path);
    }
    std::string name;
    for (std::size_t at = 0; at < cleaned.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = codePointAt(cleaned, at, codePoint);
        if (codePoint == '\\' || isControl(codePoint)) {
            name += '_';
        } else {
            name.append(cleaned, at, length);
        }
        at += length;
    }
    std::string safe;
    bool first = true;
    // Runs after the backslashes are replaced, so the parts checked are final: "/A/../B.TXT"
    // becomes "A/_/B.TXT". Different paths can end up with the same name.
    for (auto part : splitText(name, '/')) {
        if (part.empty() || part == "." || part == "..") part = "_";
        if (!first) safe += '/';
        safe += part;
        first = false;
    }
    return safe;
}

// Keeps zlib out of the header. The zeroed z_stream makes zlib use its default allocators.
struct ZipEntry::Stream {
    z_stream z{};
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(64 * 1024);
};

ZipEntry::ZipEntry(std::string name, const std::filesystem::path& tempDir, std::shared_ptr<ZipTempGauge> gauge)
    : name_(std::move(name)), fd_(-1), stream_(std::make_unique<Stream>()), gauge_(std::move(gauge)) {
    // The format counts a name's bytes in 16 bits.
    if (name_.size() > 0xFFFF) throw std::invalid_argument("archive entry name too long");
    fd_ = openTemporary(tempDir);
    // The negative window bits ask for raw deflate, without zlib's own header and trailer, as ZIP
    // entries need.
    if (deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ::close(fd_);
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // closed by hand before this.
        throw std::runtime_error("deflate could not be started");
    }
    crc_ = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
}

ZipEntry::~ZipEntry() {
    deflateEnd(&stream_->z);
    if (fd_ >= 0) ::close(fd_);
    // Takes back exactly what writeOut added, because both counters rise by the same amounts.
    if (gauge_) gauge_->remove(compressedSize_);
}

void ZipEntry::writeOut(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd_, data, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "writing an archive entry");
        }
        data += written;
        n -= static_cast<std::size_t>(written);
        // Counted after each partial write, so the totals match the file even if a later write
        // throws.
        compressedSize_ += static_cast<std::uint64_t>(written);
        if (gauge_) gauge_->add(static_cast<std::uint64_t>(written));
    }
}

void ZipEntry::deflateSome(int flush) {
    auto& z = stream_->z;
    for (;;) {
        z.next_out = stream_->out.data();
        z.avail_out = static_cast<uInt>(stream_->out.size());
        const int rc = deflate(&z, flush);
        // Z_BUF_ERROR is let through: it only means that no progress was possible, for example
        // when the last call exactly filled the buffer and nothing was left.
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        writeOut(stream_->out.data(), stream_->out.size() - z.avail_out);
        // A full output buffer may hide pending output, so without Z_FINISH the loop ends only
        // when the input is used up and room remains. With Z_FINISH it runs until the stream's end
        // is written.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return;
    }
}

void ZipEntry::write(std::span<const std::uint8_t> data) {
    if (finished_) throw std::logic_error("write after the entry was finished");
    crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, data.data(), data.size()));
    size_ += data.size();
    auto& z = stream_->z;
    while (!data.empty()) {
        // avail_in is 32 bits wide.
        const std::size_t piece = std::min<std::size_t>(data.size(), 1u << 30);
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = static_cast<uInt>(piece);
        deflateSome(Z_NO_FLUSH);
        // deflateSome returns only once avail_in is 0, so the whole piece has been consumed. 2.5
        // GiB goes through as 1, 1 and 0.5 GiB.
        data = data.subspan(piece);
    }
}

void ZipEntry::finish() {
    // A second call must not run deflate on a stream that has already ended.
    if (finished_) return;
    stream_->z.next_in = nullptr;
    stream_->z.avail_in = 0;
    deflateSome(Z_FINISH);
    finished_ = true;
}

std::size_t ZipEntry::readCompressed(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t got = 0;
    while (got < out.size()) {
        // pread leaves the file position alone, so reading does not disturb where the next write
        // goes.
        const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "reading an archive entry");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace orva
