#pragma once
// The errors of the meter file system's reads and path lookups.

#include <stdexcept>
#include <string>

namespace orva {

// A folder read that hit one of its bounds, or found no data; the last stored tree stays.
class FolderReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No tree has been read from that meter yet.
class NoFolderTree : public std::out_of_range {
public:
    explicit NoFolderTree(const std::string& serial) : std::out_of_range("no folder tree of device " + serial) {}
};

// A path that leads through something that is not a folder of the tree.
class FolderStructureCorrupted : public std::runtime_error {
public:
    FolderStructureCorrupted() : std::runtime_error("Folder structure corrupted") {}
};

// A path without any "/": it names no step at all.
class PathIndexError : public std::out_of_range {
public:
    PathIndexError() : std::out_of_range("list index out of range") {}
};

// The path names no file of the tree: a folder on the way or the file itself is missing.
class FileNotFound : public std::runtime_error {
public:
    FileNotFound() : std::runtime_error("File not found") {}
};

}  // namespace orva
