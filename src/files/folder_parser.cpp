/*
 * Turns a meter's directory into a read-only tree of folders and files and answers path questions
 * about it. parseFolder asks for the serial, descends through _parseFolder and, once the whole
 * tree is complete, stores it under that serial. The views render a freshly read tree or one
 * handed in. The lookups by serial work on the stored tree, so they need an earlier parse of that
 * meter, while the overloads that take a tree leave the store alone.
 */
#include "files/folder_parser.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "files/file_errors.hpp"
#include "files/file_factory.hpp"
#include "link/bytes.hpp"

namespace orva {

namespace {

// FolderParser.lastParseResult: one mutex for every store and lookup; trees never change.
struct LastTrees {
    // Held for a find or an assignment in the map, not while a meter is being read.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const FolderTree>> trees;
};

// The function-local static is built on first use, and the language makes that first use
// thread-safe.
LastTrees& lastTrees() {
    static LastTrees trees;
    return trees;
}

// The steps of a path: split at every "/", the first piece dropped.
std::vector<std::string> stepsOf(const std::string& path) {
    // "/LOG/A.TXT" splits into "", "LOG" and "A.TXT", which leaves the steps LOG and A.TXT. A path
    // without "/" is a single piece, so no steps remain and the lookups must handle that case
    // first.
    auto pieces = splitText(path, '/');
    pieces.erase(pieces.begin());
    return pieces;
}

// "/" stays "/", "/DIR/" becomes "/DIR".
std::string folderPathOf(const std::string& location) {
    if (location.size() > 1 && location.back() == '/') return location.substr(0, location.size() - 1);
    return location;
}

// `location` must end in "/", because names are appended to it directly: from "/" the folder LOG
// is visited as "/LOG/" and its files get the path "/LOG".
void collectFlat(const FolderTree& tree, const std::string& location, const FileFilter& filter,
                 std::vector<DeviceFile>& out) {
    for (const auto& sub : tree.folders) collectFlat(*sub.tree, location + sub.name + "/", filter, out);
    for (const auto& file : tree.files) {
        if (!filter(file)) continue;
        // The tree is shared, so the absolute path goes into a copy. The filter has already judged
        // the record with its path as parsed.
        DeviceFile copy = file;
        copy.setPath(folderPathOf(location));
        out.push_back(std::move(copy));
    }
}

// Same order as collectFlat, but asDict gets the location with its closing "/".
void collectFlatJson(const FolderTree& tree, const std::string& location, const FileFilter& filter,
                     FolderParser::Json& out) {
    for (const auto& sub : tree.folders) collectFlatJson(*sub.tree, location + sub.name + "/", filter, out);
    for (const auto& file : tree.files) {
        if (filter(file)) out.push_back(file.asDict(location));
    }
}

std::shared_ptr<const FolderTree> storedTree(const std::string& serial) {
    auto& last = lastTrees();
    std::lock_guard lock(last.mutex);
    auto it = last.trees.find(serial);
    if (it == last.trees.end()) throw NoFolderTree(serial);
    // Hands out shared ownership, so a parse that replaces the map entry meanwhile cannot free the
    // tree under the caller.
    return it->second;
}

}  // namespace

// The pointer leads into this tree and is valid only as long as the tree lives.
const FolderTree::SubFolder* FolderTree::folder(const std::string& name) const {
    for (const auto& sub : folders) {
        if (sub.name == name) return &sub;
    }
    return nullptr;
}

// Addresses met in one parse, shared by the whole recursion rather than kept per branch.
struct FolderParser::ReadState {
    std::set<std::int64_t> visited;
};

FolderParser::FolderParser(std::int64_t folderAddress, DeviceFileInterface& deviceFileInterface, std::string folderName)
    : folderAddress_(folderAddress), deviceFileInterface_(deviceFileInterface), folderPath_(std::move(folderName)) {}

const FileFilter& FolderParser::defaultFilter() {
    static const FileFilter filter;
    return filter;
}

// Reads one folder window by window and recurses into its sub-folders; a read error or a bound hit
// anywhere below ends the whole parse. Whoever calls it must have put this folder's own address
// into `state` already.
std::shared_ptr<const FolderTree> FolderParser::_parseFolder(ReadState& state, int depth) const {
    auto tree = std::make_shared<FolderTree>();
    const std::string address = std::to_string(folderAddress_);
    std::int64_t offset = 0;
    std::size_t entries = 0;
    for (;;) {
        std::optional<Bytes> window;
        // One read plus three repeats: the fourth empty answer in a row throws.
        for (int repeat = 0;; ++repeat) {
            window = deviceFileInterface_.readFolderData(folderAddress_, offset, kWindowBytes);
            if (window && !window->empty()) break;
            if (repeat >= kEmptyWindowRepeats) {
                throw FolderReadError("the folder at address " + address + " gave no data at offset " +
                                      std::to_string(offset));
            }
        }
        // Advances by what arrived, not by what was asked, so the bytes after a short window are
        // not skipped.
        offset += static_cast<std::int64_t>(window->size());
        for (std::size_t at = 0; at < window->size(); at += FileFactory::kEntrySize) {
            const std::span<const std::uint8_t> record(window->data() + at,
                                                       std::min(FileFactory::kEntrySize, window->size() - at));
            // A zero first byte marks the end of the directory and is the only normal way out;
            // until one arrives, reading goes on up to a bound or an error.
            if (record[0] == 0) return tree;
            // Entries that are skipped further down count too, so the loop stays bounded even if
            // nothing is kept. Entry 65536 still passes, the next one throws.
            if (++entries > kMaxEntriesPerFolder) {
                throw FolderReadError("the folder at address " + address + " holds more than " +
                                      std::to_string(kMaxEntriesPerFolder) + " entries");
            }
            DeviceFile file;
            try {
                file = FileFactory::parseBytes(record);
                file.setPath(folderPath_);
            } catch (const std::exception& e) {
                // An unreadable record costs only itself; the entries after it are still read.
                logger().error("Error parsing file in folder at address " + address + " with error: " + e.what());
                continue;
            }
            // The dot entries stand for the folder itself and its parent, so following them would
            // lead back up instead of down.
            if (!file.exists() || file.name() == "." || file.name() == "..") continue;
            if (!file.isFolder()) {
                tree->files.push_back(std::move(file));
                continue;
            }
            // The start folder has depth 0, so a folder at depth 32 may still hold files, but a
            // sub-folder found in it throws.
            if (depth >= kMaxDepth) {
                throw FolderReadError("folders nested deeper than " + std::to_string(kMaxDepth) + " below address " +
                                      address);
            }
            // Catches loops and also two entries in different branches that share an address,
            // since the set covers the whole parse.
            if (!state.visited.insert(file.address()).second) {
                throw FolderReadError("the folder at address " + std::to_string(file.address()) +
                                      " appears twice in the tree");
            }
            // Paths in the tree grow without a leading "/": with an empty start name, LOG and then
            // LOG/OLD.
            const FolderParser sub(file.address(), deviceFileInterface_,
                                   folderPath_.empty() ? file.name() : folderPath_ + "/" + file.name());
            FolderTree::SubFolder entry{file.name(), file.address(), sub._parseFolder(state, depth + 1)};
            auto same = std::find_if(tree->folders.begin(), tree->folders.end(),
                                     [&](const FolderTree::SubFolder& f) { return f.name == entry.name; });
            // The later folder takes over the earlier one's position, and the earlier sub-tree is
            // dropped although it was read in full.
            if (same != tree->folders.end()) {
                *same = std::move(entry);
            } else {
                tree->folders.push_back(std::move(entry));
            }
        }
    }
}

std::shared_ptr<const FolderTree> FolderParser::parseFolder() {
    const auto serial = deviceFileInterface_.get_serial();
    ReadState state;
    // The start folder counts as visited, so an entry that points back at it is caught as a
    // repeat.
    state.visited.insert(folderAddress_);
    std::shared_ptr<const FolderTree> tree = _parseFolder(state, 0);
    // Without a serial no lookup could find the tree, so it is not stored.
    if (serial) {
        auto& last = lastTrees();
        // Locked only after the read has succeeded: a failed parse changes nothing, and other
        // meters' lookups need not wait for this one.
        std::lock_guard lock(last.mutex);
        last.trees[*serial] = tree;
    }
    return tree;
}

// This read also renews the stored tree when the meter has a serial. The temporary pointer from
// parseFolder keeps the tree alive until flatFiles returns.
std::vector<DeviceFile> FolderParser::FolderFlat(const FileFilter& filter) { return flatFiles(*parseFolder(), filter); }

FolderParser::Json FolderParser::FolderFlatAsJson(const FileFilter& filter) { return flatJson(*parseFolder(), filter); }

FolderParser::Json FolderParser::FolderTreeAsJson(const FileFilter& filter) { return treeJson(*parseFolder(), filter); }

std::vector<DeviceFile> FolderParser::flatFiles(const FolderTree& tree, const FileFilter& filter) {
    std::vector<DeviceFile> out;
    collectFlat(tree, "/", filter, out);
    return out;
}

FolderParser::Json FolderParser::flatJson(const FolderTree& tree, const FileFilter& filter) {
    Json out = Json::array();
    collectFlatJson(tree, "/", filter, out);
    return out;
}

FolderParser::Json FolderParser::treeJson(const FolderTree& tree, const FileFilter& filter) {
    Json out = Json::object();
    // The filter applies to files alone, so a folder whose files are all rejected still appears,
    // with an empty "." list.
    for (const auto& sub : tree.folders) out[sub.name] = treeJson(*sub.tree, filter);
    Json files = Json::array();
    for (const auto& file : tree.files) {
        if (filter(file)) files.push_back(file.asDict());
    }
    // Added after the folders, and ordered_json keeps insertion order, so the files come last.
    out["."] = std::move(files);
    return out;
}

// An unknown serial gives null here, where storedTree throws.
std::shared_ptr<const FolderTree> FolderParser::lastParseResult(const std::string& deviceSerial) {
    auto& last = lastTrees();
    std::lock_guard lock(last.mutex);
    auto it = last.trees.find(deviceSerial);
    return it == last.trees.end() ? nullptr : it->second;
}

bool FolderParser::isFileAvailable(const std::string& deviceSerial, const std::string& path) {
    // The temporary shared pointer holds the tree until the lookup has returned, even if a new
    // parse replaces it.
    return isFileAvailable(*storedTree(deviceSerial), path);
}

std::optional<std::string> FolderParser::getFileFolder(const std::string& deviceSerial, const std::string& path) {
    return getFileFolder(*storedTree(deviceSerial), path);
}

bool FolderParser::isFileAvailable(const FolderTree& tree, const std::string& path) {
    const auto steps = stepsOf(path);
    if (steps.empty()) {
        // A path without "/" is an error only if the top folder holds files; with none there, the
        // answer is plain false.
        if (tree.files.empty()) return false;
        throw PathIndexError();
    }
    const FolderTree* level = &tree;
    // Walks every step but the last: "/A/B/C.TXT" goes through A and B, while "/C.TXT" skips the
    // loop and stays in the top folder.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const auto* sub = level->folder(steps[i]);
        if (!sub) return false;
        level = sub->tree.get();
    }
    for (const auto& file : level->files) {
        if (file.name() == steps.back()) return true;
    }
    return false;
}

// Checks the folders but not the file: "/A/B/C.TXT" answers "B" whether or not B holds C.TXT.
std::optional<std::string> FolderParser::getFileFolder(const FolderTree& tree, const std::string& path) {
    const auto steps = stepsOf(path);
    if (steps.empty()) throw PathIndexError();
    const FolderTree* level = &tree;
    std::optional<std::string> answer;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const auto* sub = level->folder(steps[i]);
        // Never "no value" here: the caller would take the file to lie in the top folder.
        if (!sub) throw FolderStructureCorrupted();
        level = sub->tree.get();
        answer = sub->name;
    }
    return answer;
}

// Here a path without "/" counts as a missing file, not as a PathIndexError.
std::optional<std::int64_t> FolderParser::locateFileFolder(const FolderTree& tree, const std::string& path) {
    const auto steps = stepsOf(path);
    if (steps.empty()) throw FileNotFound();
    const FolderTree* level = &tree;
    std::optional<std::int64_t> address;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const auto* sub = level->folder(steps[i]);
        if (!sub) throw FileNotFound();
        level = sub->tree.get();
        address = sub->address;
    }
    for (const auto& file : level->files) {
        // `address` is still empty if no folder step was taken, so an empty answer means the top
        // folder, and a missing file has to throw instead.
        if (file.name() == steps.back()) return address;
    }
    throw FileNotFound();
}

// The record is returned as a copy, so it may outlive the tree; it keeps its path as parsed.
std::optional<DeviceFile> FolderParser::findFile(const FolderTree& tree, const std::string& path) {
    const auto steps = stepsOf(path);
    if (steps.empty()) throw PathIndexError();
    const FolderTree* level = &tree;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const auto* sub = level->folder(steps[i]);
        if (!sub) throw FileNotFound();
        level = sub->tree.get();
    }
    for (const auto& file : level->files) {
        if (file.name() == steps.back()) return file;
    }
    return std::nullopt;
}

FolderLocator meterFolderLocator() {
    return [](DeviceFileInterface& meter, std::int64_t startFolder,
              const std::string& path) -> std::optional<std::string> {
        FolderParser reader(startFolder, meter);
        // Goes through parseFolder, so the stored tree is renewed as well when the meter has a
        // serial.
        const auto tree = reader.parseFolder();
        const auto address = FolderParser::locateFileFolder(*tree, path);
        if (!address) return std::nullopt;
        return std::to_string(*address);
    };
}

}  // namespace orva
