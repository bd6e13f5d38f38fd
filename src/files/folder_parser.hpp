#pragma once
// The folder reader: a meter's FAT-style directory, read through DeviceFileInterface in windows
// of 256 entries, becomes a tree of file records. The last tree read from every meter is kept
// (lastParseResult) for the path lookups and the transfers; the views read the meter afresh.
//
// Reads are bounded: an empty window is read again at most 3 times, a folder holds at most 65536
// entries, the descent goes at most 32 folders deep and never into an address twice. A read past
// a bound, or any error of the meter, ends the parse and the stored tree stays as it was.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/device_file.hpp"
#include "files/file_filter.hpp"
#include "link/connection_helper.hpp"
#include "link/device_file_interface.hpp"

namespace orva {

// One folder of a tree: its sub-folders in directory order (a later entry of the same name takes
// the earlier one's place), then its files ("." of the listings) in directory order. Trees are
// shared read-only once built.
struct FolderTree {
    struct SubFolder {
        std::string name;
        std::int64_t address = 0;
        std::shared_ptr<const FolderTree> tree;
    };
    std::vector<SubFolder> folders;
    std::vector<DeviceFile> files;

    const SubFolder* folder(const std::string& name) const;
};

class FolderParser {
public:
    using Json = nlohmann::ordered_json;

    static constexpr std::int64_t kWindowBytes = 8192;
    static constexpr int kEmptyWindowRepeats = 3;
    static constexpr std::size_t kMaxEntriesPerFolder = 65536;
    static constexpr int kMaxDepth = 32;

    // `deviceFileInterface` is not owned and must outlive the reader.
    FolderParser(std::int64_t folderAddress, DeviceFileInterface& deviceFileInterface, std::string folderName = {});

    // Reads the whole tree below the folder (serial first, then the windows), stores it as the
    // meter's last tree and returns it. Throws FolderReadError at a bound; Disconnected and the
    // meter's other errors pass through.
    std::shared_ptr<const FolderTree> parseFolder();

    // The views, each on a fresh read: the files of every folder (sub-folders first, then the
    // folder's own files) as copies whose path is absolute ("/" or "/DIR"), the same as JSON
    // objects named by their absolute path text, and the tree as JSON with bare names.
    std::vector<DeviceFile> FolderFlat(const FileFilter& filter = defaultFilter());
    Json FolderFlatAsJson(const FileFilter& filter = defaultFilter());
    Json FolderTreeAsJson(const FileFilter& filter = defaultFilter());

    // The same views of a tree already read.
    static std::vector<DeviceFile> flatFiles(const FolderTree& tree, const FileFilter& filter = defaultFilter());
    static Json flatJson(const FolderTree& tree, const FileFilter& filter = defaultFilter());
    static Json treeJson(const FolderTree& tree, const FileFilter& filter = defaultFilter());

    // --- lookups: the path is split at "/" and its first piece dropped; the last piece names a
    // file, the ones before it folders. Each needs a stored tree (NoFolderTree otherwise).
    static bool isFileAvailable(const std::string& deviceSerial, const std::string& path);
    static std::optional<std::string> getFileFolder(const std::string& deviceSerial, const std::string& path);
    static bool isFileAvailable(const FolderTree& tree, const std::string& path);
    // The innermost folder's bare name; none for a file of the top folder. Throws
    // FolderStructureCorrupted for a folder step the level does not hold, PathIndexError without "/".
    static std::optional<std::string> getFileFolder(const FolderTree& tree, const std::string& path);
    // The address of the folder that holds the file; none for a file of the top folder. Throws
    // FileNotFound when a folder of the path or the file itself is not in the tree.
    static std::optional<std::int64_t> locateFileFolder(const FolderTree& tree, const std::string& path);
    // The first file of that name in that folder, none when the folder holds no such file.
    // Throws FileNotFound for a missing folder, PathIndexError for a path without "/".
    static std::optional<DeviceFile> findFile(const FolderTree& tree, const std::string& path);

    // The meter's last tree; null when none has been read.
    static std::shared_ptr<const FolderTree> lastParseResult(const std::string& deviceSerial);

    static const FileFilter& defaultFilter();

private:
    struct ReadState;
    std::shared_ptr<const FolderTree> _parseFolder(ReadState& state, int depth) const;

    std::int64_t folderAddress_;
    DeviceFileInterface& deviceFileInterface_;
    std::string folderPath_;
};

// The folder locator of connectionHelper::deleteFile: reads the meter's tree afresh from the
// working folder and answers the address of the folder that holds the file (none for the
// working folder itself), throwing FileNotFound when the fresh tree lacks the folder or the file.
FolderLocator meterFolderLocator();

}  // namespace orva
