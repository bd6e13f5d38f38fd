/*
 * Computes file contents from a fill, a seed and a position instead of storing them, so a range
 * reads the same however it is split. A node with a content object takes its size and bytes from
 * that object, not from its own data. addSimFiles turns JSON entries into such objects and places
 * them in the meter's file tree through withFileSystem. A growing file changes size only in
 * recordingQueried, so reads between two queries see the same end.
 */
#include "sim/sim_meter_files.hpp"

#include <algorithm>
#include <cstdio>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "sim/sim_meter.hpp"

namespace orva::sim {

namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

std::uint8_t simByte(SimFill fill, std::uint64_t seed, std::uint64_t position) {
    if (fill == SimFill::mod251) return static_cast<std::uint8_t>(position % 251);
    // One mixed word serves eight neighbouring positions, lowest byte first: position 13 takes
    // word 1 shifted right by 40 bits.
    return static_cast<std::uint8_t>(mix(seed * 0x100000001B3ull ^ (position / 8)) >> (8 * (position % 8)));
}

Bytes simBytes(SimFill fill, std::uint64_t seed, std::uint64_t offset, std::size_t length) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = simByte(fill, seed, offset + i);
    return out;
}

Bytes PatternContent::read(std::uint64_t offset, std::size_t length) const {
    // Also keeps size_ - offset below from wrapping around.
    if (offset >= size_) return {};
    return simBytes(fill_, seed_, offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset)));
}

// An initial size above finalSize is cut to it, which makes the recording ended from the start.
// every is raised to at least 1 because it is used as a divisor.
GrowingContent::GrowingContent(std::uint64_t finalSize, std::uint64_t step, SimFill fill, std::uint64_t seed,
                               std::uint64_t initial, std::uint64_t every)
    : PatternContent(std::min(initial, finalSize), fill, seed),
      finalSize_(finalSize),
      step_(step),
      every_(std::max<std::uint64_t>(every, 1)) {}

void GrowingContent::recordingQueried(bool measuring) {
    // Queries while not measuring do not advance the count. With step 4096, every 2 and a final
    // size of 10000, the size becomes 4096, 8192 and 10000 at the 2nd, 4th and 6th counted query.
    if (measuring && ++asked_ % every_ == 0) size_ = std::min(finalSize_, size_ + step_);
}

std::uint64_t SimNode::size() const { return content ? content->size() : data.size(); }

Bytes SimFileSystem::folderSlice(std::uint32_t folder, std::uint32_t offset, std::uint32_t length) const {
    const Bytes image = directory(folder);
    if (folderWindow > 0) length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(folderWindow));
    // Both ends are clamped to the image, so an offset past it gives an empty answer. For a
    // 320-byte image and a window of 128, a read of 512 bytes at 256 returns the last 64.
    const std::size_t from = std::min<std::size_t>(offset, image.size());
    const std::size_t to = std::min<std::size_t>(from + length, image.size());
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(from), image.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes simFileSlice(const SimNode& file, std::uint32_t offset, std::uint32_t length) {
    // The length is not extended to make up for the step back: 4 bytes asked at 7 are answered
    // with bytes 6 to 9, so byte 10 needs another read.
    const std::uint64_t from = offset % 2 == 1 ? offset - 1 : offset;
    if (file.content) return file.content->read(from, length);
    const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(from, file.data.size()));
    const std::size_t end = std::min<std::size_t>(start + length, file.data.size());
    return Bytes(file.data.begin() + static_cast<std::ptrdiff_t>(start),
                 file.data.begin() + static_cast<std::ptrdiff_t>(end));
}

std::uint32_t addSimFile(SimFileSystem& fs, const std::string& path, std::shared_ptr<SimContent> content,
                         SimCreated created) {
    auto parts = splitText(path, '/');
    if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
    if (parts.empty() || parts.back().empty()) throw std::invalid_argument("no file name in " + path);
    std::uint32_t folder = fs.workingFolder;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        SimNode* existing = fs.find(folder, parts[i]);
        // Only a folder is reused; a plain file of that name does not count, and a folder is added
        // beside it.
        folder = existing && existing->isFolder ? existing->address : fs.addFolder(folder, parts[i]);
    }
    const std::uint32_t address = fs.addFile(folder, parts.back(), {});
    SimNode* node = fs.node(address);
    node->content = std::move(content);
    node->year = created.year;
    node->month = created.month;
    node->day = created.day;
    node->hour = created.hour;
    node->minute = created.minute;
    node->second = created.second;
    return address;
}

namespace {

// Calls itself for "then", so recordings can be chained to any depth. A value of the wrong type,
// or a "then" without "path", throws a JSON exception that makes addSimFiles drop the whole entry.
std::shared_ptr<SimContent> contentOf(const nlohmann::json& entry) {
    const auto size = entry.value("size", std::uint64_t{0});
    const SimFill fill = entry.value("fill", std::string("mod251")) == "noise" ? SimFill::noise : SimFill::mod251;
    const auto seed = entry.value("seed", std::uint64_t{1});
    const auto grow = entry.value("growBy", std::uint64_t{0});
    // Without growth the size is fixed at once, and "growEvery" and "then" are not looked at.
    if (grow == 0) return std::make_shared<PatternContent>(size, fill, seed);
    auto recording =
        std::make_shared<GrowingContent>(size, grow, fill, seed, 0, entry.value("growEvery", std::uint64_t{1}));
    if (const auto next = entry.find("then"); next != entry.end() && next->is_object()) {
        recording->recordNext({next->at("path").get<std::string>(), contentOf(*next)});
    }
    return recording;
}

void addSimFileEntry(SimMeter& meter, const nlohmann::json& entry) {
    SimCreated created;
    if (entry.contains("created") && entry["created"].is_string()) {
        // Fields that sscanf does not reach keep their defaults: "2024-03-06" alone leaves the
        // time at 10:30:20.
        std::sscanf(entry["created"].get<std::string>().c_str(), "%d-%d-%d %d:%d:%d", &created.year, &created.month,
                    &created.day, &created.hour, &created.minute, &created.second);
    }
    // Built before the file system is touched, so a malformed entry leaves no folders behind.
    const auto content = contentOf(entry);
    meter.withFileSystem(
        [&](SimFileSystem& fs) { addSimFile(fs, entry["path"].get<std::string>(), content, created); });
}

}  // namespace

void addSimFiles(SimMeter& meter, const nlohmann::json& files) {
    if (!files.is_array()) return;
    for (const auto& entry : files) {
        // The handler below reads "path" as text again for its message, so this check must come
        // first.
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
            logger().error("sim-devices.json: a file without a \"path\" text is left out: " +
                           logExcerpt(entry.dump(), 200, 80));
            continue;
        }
        try {
            addSimFileEntry(meter, entry);
        } catch (const nlohmann::json::exception& e) {
            logger().error("sim-devices.json: file " + logExcerpt(entry["path"].get<std::string>(), 200, 80) +
                           " is left out: " + e.what());
        }
    }
}

}  // namespace orva::sim
