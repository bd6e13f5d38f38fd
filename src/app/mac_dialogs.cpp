/*
 * Builds the AppleScript sources of the dialogs and prepares the plain texts around them. Each
 * function only returns a string; running a script is left to the caller. The status text itself
 * is not put into its script, only the path of a file holding it, so the path is what needs
 * escaping.
 */
#include "app/mac_dialogs.hpp"

#include "core/text.hpp"

namespace orva {

// The file is read when the script runs, so it must exist until then.
std::string statusDialogScript(const std::filesystem::path& textFile) {
    const std::string in16(16, ' ');
    const std::string in20(20, ' ');
    // The fallback branch is never taken (a dialog's result is never false); the script stays
    // as it has always been shipped.
    const std::string lines[] = {
        "",
        in16 + "set statusText to read POSIX file \"" + appleScriptEscaped(textFile.string()) + "\"",
        in16,
        in16 + "-- Create a native modal dialog with scrollable text area",
        in16 + "-- Using a more sophisticated approach for better text display",
        in16 +
            "set dialogResult to display dialog statusText with title \"OrvaLINK Status\" with "
            "icon note buttons {\"OK\"} default button \"OK\" giving up after 0",
        in16,
        in16 + "-- If the dialog times out or fails, show an alternative",
        in16 + "if dialogResult is false then",
        in20 +
            "display dialog \"Status information is available but too long for a simple "
            "dialog. Please check the application logs.\" with title \"OrvaLINK Status\" with "
            "icon note buttons {\"OK\"} default button \"OK\"",
        in16 + "end if",
        in16,
    };
    std::string script;
    // The address comparison picks out the first element, so line ends go between the lines only.
    // As that element is empty, the script starts with a line end; it ends with 16 blanks and
    // none.
    for (const auto& line : lines) script += (&line == lines ? "" : "\n") + line;
    return script;
}

std::string folderChooserScript() {
    return "POSIX path of (choose folder with prompt \"Change AFD folder for OrvaLINK\")";
}

std::string statusAlertMessage(std::string_view statusText) {
    constexpr std::size_t kLongest = 500;
    std::string shown = utf8Prefix(statusText, kLongest);
    // The dots are added only when something was cut, and come on top of the limit.
    if (shown.size() < statusText.size()) shown += "...";
    return shown;
}

std::string trimmedWhitespace(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    // Text of blanks only gives an empty string, which callers can test for.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace orva
