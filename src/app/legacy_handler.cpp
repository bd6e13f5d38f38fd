/*
 * Adds "KillMode=process" to a systemd unit file in which no setting line names KillMode yet. The
 * edit itself works on text alone; the file step around it reads the whole file, passes the text
 * through and writes only when the result differs. A second run finds the setting it added and
 * leaves the file untouched.
 */
#include "app/legacy_handler.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "core/file_writer.hpp"

namespace orva {
namespace {

// A line of blanks only gives an empty string; the early return keeps npos out of the substr
// arithmetic.
std::string trimmed(const std::string& line) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = line.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

// Expects trimmed text, since only the first character is looked at.
bool isComment(const std::string& stripped) { return !stripped.empty() && (stripped[0] == '#' || stripped[0] == ';'); }

// Lines with their own line ends, as read.
std::vector<std::string> splitLines(const std::string& text) {
    // Joining the pieces gives the input back byte for byte: "a\r\nb" becomes "a\r\n" and "b".
    // Empty text gives no lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string withKillModeProcess(const std::string& unitText) {
    const auto lines = splitLines(unitText);
    for (const auto& line : lines) {
        const auto stripped = trimmed(line);
        // The name counts in any section and with any value, so an existing "KillMode=mixed" is
        // kept too.
        if (!isComment(stripped) && stripped.find("KillMode=") != std::string::npos) return unitText;
    }
    std::string result;
    bool inService = false;
    bool inserted = false;
    for (const auto& line : lines) {
        const auto stripped = trimmed(line);
        if (stripped.rfind("[Service]", 0) == 0) {
            inService = true;
        } else if (inService && !inserted && stripped.rfind("[", 0) == 0) {
            // Written before the header that ends the section:
            // "[Service]\nType=simple\n[Install]\n" becomes
            // "[Service]\nType=simple\nKillMode=process\n[Install]\n". Blank lines ahead of that
            // header stay above the new line.
            result += "KillMode=process\n";
            inserted = true;
            inService = false;
        }
        result += line;
    }
    if (inService && !inserted) {
        // Without this line end, a file ending in "Type=simple" would get
        // "Type=simpleKillMode=process".
        if (!result.empty() && result.back() != '\n') result += '\n';
        result += "KillMode=process\n";
    }
    return result;
}

void ensure_killmode_process(const std::filesystem::path& path, std::ostream& out) {
    if (!std::filesystem::exists(path)) {
        out << "Error: " << path.string() << " no service file found." << std::endl;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    const std::string original = text.str();
    const std::string fixed = withKillModeProcess(original);
    if (fixed == original) return;
    struct stat info {};
    // The mask drops the file type and keeps the permission bits for the rewritten file; 0644
    // serves when stat fails.
    const mode_t mode = ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    writeFileAtomically(path, fixed, mode);
}

void runServiceUnitFix(const std::string& kd72Serial, const std::filesystem::path& path, std::ostream& out) {
    if (kd72Serial.empty()) return;
    ensure_killmode_process(path, out);
}

}  // namespace orva
