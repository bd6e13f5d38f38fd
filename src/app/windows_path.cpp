/*
 * Splits and folds Windows paths purely as text, without asking the file system. foldWindowsPath
 * unifies the separators, lets splitWindowsDrive take off the drive or share, then rebuilds the
 * rest part by part.
 */
#include "app/windows_path.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"

namespace orva {

WindowsDriveSplit splitWindowsDrive(std::string_view path) {
    std::string p(path);
    if (p.size() < 2) return {"", p};
    std::string normal = p;
    std::replace(normal.begin(), normal.end(), '/', '\\');
    // Exactly two leading separators mark a share; with three the path has no drive part.
    if (normal.compare(0, 2, "\\\\") == 0 && (normal.size() < 3 || normal[2] != '\\')) {
        const auto server = normal.find('\\', 2);
        if (server == std::string::npos) return {"", p};
        auto share = normal.find('\\', server + 1);
        if (share == server + 1) return {"", p};
        if (share == std::string::npos) share = p.size();
        // Cut from the untouched copy, so the caller's slashes survive: "//server/share/afd" gives
        // "//server/share" and "/afd".
        return {p.substr(0, share), p.substr(share)};
    }
    if (normal[1] == ':') return {p.substr(0, 2), p.substr(2)};
    return {"", p};
}

std::string foldWindowsPath(std::string_view path) {
    if (path.starts_with("\\\\.\\") || path.starts_with("\\\\?\\")) return std::string(path);
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '/', '\\');
    auto [prefix, rest] = splitWindowsDrive(slashed);
    if (!rest.empty() && rest.front() == '\\') {
        // The root separator joins the prefix, which keeps "C:\afd" apart from the drive-relative
        // "C:afd".
        prefix += '\\';
        const auto first = rest.find_first_not_of('\\');
        rest.erase(0, first == std::string::npos ? rest.size() : first);
    }
    std::vector<std::string> parts;
    const bool rooted = !prefix.empty() && prefix.back() == '\\';
    for (auto& part : splitText(rest, '\\')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // "a\..\..\b" folds to "..\b", as a relative path may climb above its start, while
            // "C:\..\b" folds to "C:\b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!(parts.empty() && rooted))
                parts.push_back(part);
            continue;
        }
        parts.push_back(std::move(part));
    }
    if (prefix.empty() && parts.empty()) return ".";
    std::string folded = prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) folded += (i == 0 ? "" : "\\") + parts[i];
    return folded;
}

}  // namespace orva
