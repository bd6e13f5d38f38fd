// Folder trees read from a meter: the first byte chooses the meter's window size, the rest is its
// disk, and the folder at address A is the disk from byte 32 * A on (wrapping), so every entry that
// claims to be a folder leads somewhere. The read must end, and every view must hold what the
// lookups find.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/text.hpp"
#include "files/file_factory.hpp"
#include "files/folder_parser.hpp"
#include "files/zip_entry.hpp"

namespace {

class FuzzDisk : public orva::DeviceFileInterface {
public:
    FuzzDisk(const std::uint8_t* data, std::size_t size, std::size_t window)
        : data_(data), size_(size), window_(window) {}
    std::optional<orva::Bytes> readFolderData(std::int64_t address, std::int64_t offset, std::int64_t length) override {
        if (size_ == 0) return std::nullopt;
        if (++reads_ > 2000) return orva::Bytes{};  // a meter that stops answering
        const std::size_t start = (static_cast<std::size_t>(address) * 32 + static_cast<std::size_t>(offset)) % size_;
        const std::size_t n = std::min({static_cast<std::size_t>(length), window_, size_ - start});
        return orva::Bytes(data_ + start, data_ + start + n);
    }
    std::optional<std::string> get_serial() override { return std::string("fuzz"); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t window_;
    std::size_t reads_ = 0;
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool hasSlash(const orva::FolderTree& tree) {
    for (const auto& file : tree.files) {
        if (file.name().find('/') != std::string::npos) return true;
    }
    for (const auto& sub : tree.folders) {
        if (sub.name.find('/') != std::string::npos || hasSlash(*sub.tree)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    if (size == 0) return 0;
    const std::size_t window = 1 + (static_cast<std::size_t>(data[0]) * 37) % 8192;
    const std::span<const std::uint8_t> disk(data + 1, size - 1);
    for (std::size_t at = 0; at + 32 <= disk.size() && at < 32 * 64; at += 32) {
        try {
            const DeviceFile file = FileFactory::parseBytes(disk.subspan(at, 32));
            check(isValidUtf8(file.name()));
        } catch (const DirectoryEntryError&) {
        }
    }
    FuzzDisk meter(disk.data(), disk.size(), window);
    std::shared_ptr<const FolderTree> tree;
    try {
        tree = FolderParser(0, meter).parseFolder();
    } catch (const std::exception&) {
        return 0;  // a bound was hit or no data came: an error, never a hang
    }
    const bool slashInNames = hasSlash(*tree);
    const std::string flat = FolderParser::flatJson(*tree).dump();
    const std::string nested = FolderParser::treeJson(*tree).dump();
    check(isValidUtf8(flat) && isValidUtf8(nested));
    for (const auto& file : FolderParser::flatFiles(*tree)) {
        const std::string path = file.pathText();
        check(!path.empty() && path.front() == '/');
        const std::string name = zipEntryName(path);
        check(isValidUtf8(name) && !name.empty() && name.front() != '/');
        for (const auto& part : splitText(name, '/')) check(part != ".." && part != "." && !part.empty());
        if (name.find('\\') != std::string::npos) __builtin_trap();
        // Names holding a "/" of their own read as other paths; every other file is found again.
        if (slashInNames) continue;
        check(FolderParser::isFileAvailable(*tree, path));
        const auto found = FolderParser::findFile(*tree, path);
        check(found && found->name() == file.name());
        (void)FolderParser::locateFileFolder(*tree, path);
    }
    return 0;
}
