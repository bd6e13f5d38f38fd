/*
 * Builds the raw bytes of meter folders and serves them through the device file interface, so that
 * the reader under test runs without a meter. An Entry is packed into 32 bytes, directory() joins
 * such entries into a folder image, and FakeMeterFolders keeps the images by address and cuts a
 * window out of one for each read. A script can answer a read in place of the image, and every
 * read is logged before it is answered. A mutex guards the images, the log and the script, while
 * the window size is a plain member to be set before reading starts.
 */
#pragma once
// Directory entries built field by field, and a meter that serves folder images, for the tests
// of the meter file system.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/bytes.hpp"
#include "link/device_file_interface.hpp"

namespace orva::test {

struct Entry {
    std::string name = "A";   // up to 8 bytes, padded with blanks
    std::string ext = "KXL";  // up to 3 bytes, padded with blanks
    std::uint8_t attribute = 0x20;
    // Nothing is range-checked. Years count from 1980, and seconds are stored halved, so an odd
    // second loses one.
    int year = 2024, month = 3, day = 5, hour = 7, minute = 8, second = 10;
    std::uint32_t address = 100;
    std::uint32_t size = 10;
    std::optional<std::uint16_t> rawDate, rawTime;  // instead of the fields above

    static Entry folder(std::string name, std::uint32_t address) {
        Entry e;
        e.name = std::move(name);
        e.ext = "";
        e.attribute = 0x10;
        e.address = address;
        e.size = 0;
        return e;
    }

    // Numbers are written low byte first. Name and extension are padded with blanks, and letters
    // beyond 8 or 3 are cut without an error.
    Bytes bytes() const {
        Bytes e(32, 0);
        for (std::size_t i = 0; i < 8; ++i) e[i] = i < name.size() ? static_cast<std::uint8_t>(name[i]) : ' ';
        for (std::size_t i = 0; i < 3; ++i) e[8 + i] = i < ext.size() ? static_cast<std::uint8_t>(ext[i]) : ' ';
        e[11] = attribute;
        // 07:08:10 packs to (7 << 11) | (8 << 5) | 5 = 0x3905, stored as 05 39.
        const unsigned t = rawTime ? *rawTime : static_cast<unsigned>((hour << 11) | (minute << 5) | (second / 2));
        // 2024-03-05 packs to (44 << 9) | (3 << 5) | 5 = 0x5865. A raw value replaces the whole
        // field, which allows dates the parts could not express, such as 0.
        const unsigned d = rawDate ? *rawDate : static_cast<unsigned>(((year - 1980) << 9) | (month << 5) | day);
        e[14] = t & 0xFF;
        e[15] = t >> 8;
        e[16] = d & 0xFF;
        e[17] = d >> 8;
        // The address is split: its high half goes here, its low half to bytes 26 and 27.
        e[20] = (address >> 16) & 0xFF;
        e[21] = address >> 24;
        e[26] = address & 0xFF;
        e[27] = (address >> 8) & 0xFF;
        for (int i = 0; i < 4; ++i) e[28 + i] = (size >> (8 * i)) & 0xFF;
        return e;
    }
};

inline Bytes deletedEntry() {
    Bytes e = Entry{}.bytes();
    e[0] = 0xE5;
    return e;
}

inline Bytes directory(const std::vector<Bytes>& entries, bool endMark = true) {
    Bytes out;
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    // 32 zero bytes are the end mark, one whole entry long, so the image stays a multiple of 32.
    if (endMark) out.insert(out.end(), 32, 0);
    return out;
}

struct FolderRead {
    std::int64_t address, offset, length;
    bool operator==(const FolderRead&) const = default;
};

// Serves the images of its folders in windows of at most `window` bytes.
class FakeMeterFolders : public DeviceFileInterface {
public:
    explicit FakeMeterFolders(std::string serial = "34567") : serial_(std::move(serial)) {}

    std::optional<Bytes> readFolderData(std::int64_t folderAddress, std::int64_t offset, std::int64_t length) override {
        std::function<std::optional<Bytes>(const FolderRead&)> script;
        {
            std::lock_guard lock(mutex_);
            reads_.push_back({folderAddress, offset, length});
            // The script is copied under the lock and called outside it. The mutex is not
            // recursive, so a script that calls setFolder() or reads() would otherwise lock up.
            script = script_;
        }
        if (script) {
            // No value means "use the folder's image"; an empty Bytes is an answer and is returned
            // as it is.
            if (auto answer = script({folderAddress, offset, length})) return answer;
        }
        std::lock_guard lock(mutex_);
        const auto it = folders_.find(folderAddress);
        if (it == folders_.end()) return std::nullopt;
        const auto& image = it->second;
        // An offset past the end is cut to the image size, so such a read gives an empty window,
        // while an unknown folder gives no value.
        const auto from = std::min<std::size_t>(static_cast<std::size_t>(offset), image.size());
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), image.size() - from);
        if (window > 0) n = std::min(n, window);
        return Bytes(image.begin() + static_cast<std::ptrdiff_t>(from),
                     image.begin() + static_cast<std::ptrdiff_t>(from + n));
    }
    std::optional<std::string> get_serial() override { return serial_; }

    void setFolder(std::int64_t address, Bytes image) {
        std::lock_guard lock(mutex_);
        folders_[address] = std::move(image);
    }
    // Asked first for every read; an answer given replaces the folder's own.
    void setScript(std::function<std::optional<Bytes>(const FolderRead&)> script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    std::vector<FolderRead> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    void clearReads() {
        std::lock_guard lock(mutex_);
        reads_.clear();
    }

    // 0 sets no limit beyond the length asked for.
    std::size_t window = 0;

private:
    std::string serial_;
    mutable std::mutex mutex_;
    std::map<std::int64_t, Bytes> folders_;
    std::vector<FolderRead> reads_;
    std::function<std::optional<Bytes>(const FolderRead&)> script_;
};

}  // namespace orva::test
