#pragma once
// Windows path rules, worked out on any platform: the download folder is folded by them before
// the Windows shell opens it.

#include <string>
#include <string_view>

namespace orva {

// The drive ("C:") or UNC share ("\\server\share") that begins `path`, and the rest.
struct WindowsDriveSplit {
    std::string drive;
    std::string rest;
};
WindowsDriveSplit splitWindowsDrive(std::string_view path);

// Forward slashes become backslashes, repeated separators and "." parts go, and each ".." takes
// the part before it (at the root it is dropped); an empty relative result is ".". Device
// paths ("\\.\", "\\?\") stay as they are.
std::string foldWindowsPath(std::string_view path);

}  // namespace orva
