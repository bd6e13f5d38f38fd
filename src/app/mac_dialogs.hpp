#pragma once
// The texts of the macOS menu-bar icon's dialogs: AppleScript programs for osascript and the
// alert that stands in when the status dialog fails.

#include <filesystem>
#include <string>
#include <string_view>

namespace orva {

// The status dialog reading its text from `textFile`.
std::string statusDialogScript(const std::filesystem::path& textFile);

// The folder chooser; osascript prints the chosen folder's POSIX path.
std::string folderChooserScript();

// `statusText` as the fallback alert shows it: whole up to 500 characters, else its first
// 500 characters and "...".
std::string statusAlertMessage(std::string_view statusText);

// `text` without leading and trailing blanks, tabs and line ends.
std::string trimmedWhitespace(std::string_view text);

}  // namespace orva
