/*
 * Checks the settings of the automatic download and gives back normalised values. The single
 * checks throw AfdSettingError at the first broken rule. checkedAutoDownloadSection works on a
 * copy of the section and runs them over the members that changed, so a refusal leaves the
 * caller's objects untouched. The download folder goes through DownloadFolderRule, which compares
 * folders after links and ".." are resolved. The size helpers turn a count and a unit into bytes
 * and word the refusal of a limit.
 */
#include "actions/afd_settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "core/config.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;

std::string lowerCased(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Values in messages: texts as they are, anything else as JSON, long ones cut.
std::string shown(const Json& value) {
    // For values other than texts, dump escapes non-ASCII characters and replaces invalid UTF-8
    // instead of throwing, so a bad byte does not turn the refusal into another exception.
    std::string text = value.is_string() ? value.get<std::string>()
                                         : value.dump(-1, ' ', true, Json::error_handler_t::replace);
    if (text.size() > 100) text = text.substr(0, 100) + "...";
    return text;
}

// 2000 is a leap year through the last condition; 1900 is not, as it divides by 100 but not by
// 400.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The pattern fixes the digit counts, so stoi cannot overflow and no field is negative; the ranges
// are checked afterwards. 2023-02-29 00:00:00 has the right form but fails, as February gets 28 +
// 0 days, while 2024-02-29 00:00:00 passes with 28 + 1.
bool isDateTime(const std::string& text) {
    static const std::regex form(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    const int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
    const int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = std::stoi(m[6]);
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be in range before it indexes the table.
    if (month < 1 || month > 12 || day < 1) return false;
    const int last = days[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
    return day <= last && hour < 24 && minute < 60 && second < 60;
}

// Compares whole path components, not characters, so /data2 does not lie within /data. With
// `strictly` the path needs a component beyond the base, which refuses the base itself. Callers
// resolve both paths first, as a ".." would count here as an ordinary name.
bool within(const fs::path& path, const fs::path& base, bool strictly) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator of the base
        if (p == path.end() || *p != *b) return false;
    }
    return !strictly || p != path.end();
}

// A member that `live` lacks counts as different. `at` must exist in `section`, or at() throws;
// `changed` below tests that first.
bool differs(const Json& section, const Json& live, const Json::json_pointer& at) {
    return !live.is_object() || !live.contains(at) || !settingsEqual(section.at(at), live.at(at));
}

}  // namespace

std::optional<std::uint64_t> sizeUnitFactor(std::string_view unit) {
    const std::string lower = lowerCased(unit);
    if (lower == "gb") return 1073741824ull;
    if (lower == "mb") return 1048576ull;
    if (lower == "kb") return 1024ull;
    return std::nullopt;
}

// Works in double, so fractions of a unit count: 0.5 with "gb" gives 536870912. A count that is
// not a number gives none as well.
std::optional<double> sizeLimitBytes(const Json& count, std::string_view unit) {
    const auto factor = sizeUnitFactor(unit);
    if (!factor || !count.is_number()) return std::nullopt;
    return count.get<double>() * static_cast<double>(*factor);
}

void checkSwitch(const Json& value, const std::string& what) {
    if (!value.is_boolean()) throw AfdSettingError(what + " must be true or false");
}

// Written as "not greater than zero" so that NaN is refused along with 0 and negative numbers.
void checkPositiveNumber(const Json& value, const std::string& what) {
    if (!value.is_number() || !(value.get<double>() > 0))
        throw AfdSettingError(what + " must be a positive number");
}

std::string checkedSizeUnit(const Json& value, const std::string& what) {
    if (!value.is_string() || !sizeUnitFactor(value.get<std::string>()))
        throw AfdSettingError(what + " must be gb, mb or kb, not " + shown(value));
    return lowerCased(value.get<std::string>());
}

std::string checkedAgeUnit(const Json& value, const std::string& what) {
    if (!value.is_string() || lowerCased(value.get<std::string>()) != "days")
        throw AfdSettingError(what + " must be days, not " + shown(value));
    return "days";
}

Json checkedFilters(const Json& value, const Json& defaults, const std::string& what) {
    if (!value.is_object()) throw AfdSettingError(what + " must be an object");
    Json filters = defaults.is_object() ? defaults : Json::object();
    // Merges one level deep: a member that was sent replaces the default whole, so a sent
    // "devices" list is not joined with the default one.
    for (auto it = value.begin(); it != value.end(); ++it) filters[it.key()] = it.value();
    // Reading a member that neither side has creates it as null, which fails the type test. The
    // same holds for the two members below.
    const Json& fileTypes = filters["fileTypes"];
    if (!fileTypes.is_array() ||
        !std::all_of(fileTypes.begin(), fileTypes.end(), [](const Json& t) { return t.is_string(); }))
        throw AfdSettingError(what + ": \"fileTypes\" must be a list of texts");
    const Json& devices = filters["devices"];
    if (!devices.is_array() || !std::all_of(devices.begin(), devices.end(), [](const Json& d) {
            return d.is_string() || d.is_number_integer();
        }))
        throw AfdSettingError(what + ": \"devices\" must be a list of texts or integers");
    const Json& startDate = filters["startDate"];
    if (!startDate.is_string() ||
        (!startDate.get<std::string>().empty() && !isDateTime(startDate.get<std::string>())))
        throw AfdSettingError(what + ": \"startDate\" must be \"\" or a date as %Y-%m-%d %H:%M:%S");
    return filters;
}

DownloadFolderRule::DownloadFolderRule(fs::path dataDir, std::vector<fs::path> mountRoots,
                                       std::vector<fs::path> ownFolders)
    : dataDir_(std::move(dataDir)), mountRoots_(std::move(mountRoots)), ownFolders_(std::move(ownFolders)) {}

std::vector<fs::path> DownloadFolderRule::serviceFolders(const fs::path& dataDir, const fs::path& assetsDir,
                                                         const fs::path& updateDir) {
    std::vector<fs::path> folders{assetsDir / "templates", assetsDir / "static", dataDir / "logs",
                                  dataDir / "certificates"};
    if (!updateDir.empty()) folders.push_back(updateDir);
    return folders;
}

void DownloadFolderRule::refuseOwnFolders(const fs::path& folder, const Json& value) const {
    for (const auto& own : ownFolders_) {
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(own, ec);
        // `false` lets the own folder itself match, so it is refused as well as what lies below
        // it.
        if (ec || !within(folder, resolved, false)) continue;
        throw AfdSettingError("The download folder " + shown(value) + " must not be or lie inside " +
                              resolved.string() + ": what lies there is served without a login, bundled or run");
    }
}

fs::path DownloadFolderRule::resolve(const Json& value, const std::string& what) const {
    if (!value.is_string() || value.get<std::string>().empty())
        throw AfdSettingError(what + " must be a non-empty text");
    const std::string text = value.get<std::string>();
    const auto refused = [&] {
        std::string roots;
        for (const auto& root : mountRoots_) roots += (roots.empty() ? "" : " or ") + root.string();
        return AfdSettingError("The download folder " + shown(value) +
                               " must lie below the data folder or on a drive mounted below " + roots);
    };
    // System calls take C strings and would end the path at a NUL, so the folder used would differ
    // from the text given.
    if (text.find('\0') != std::string::npos) throw refused();
    std::error_code ec;
    fs::path folder(text);
    if (folder.is_relative()) folder = dataDir_ / folder;
    // Resolves the part that exists and normalises the rest, so a folder not made yet can be
    // judged. With /data as the data folder, "afd/../../etc" becomes /etc here, before any
    // comparison.
    folder = fs::weakly_canonical(folder, ec);
    if (ec) throw refused();
    // Comes before the allowed places are tried: own folders such as "logs" lie below the data
    // folder and would be accepted there.
    refuseOwnFolders(folder, value);
    const fs::path base = fs::weakly_canonical(dataDir_, ec);
    if (!ec && within(folder, base, true)) return folder;
    for (const auto& root : mountRoots_) {
        const fs::path resolvedRoot = fs::weakly_canonical(root, ec);
        // Lying below a mount root is not enough: without a mounted drive the files would land on
        // the file system of the root itself.
        if (!ec && within(folder, resolvedRoot, true) && onMountBelow(folder, resolvedRoot)) return folder;
    }
    throw refused();
}

// Whether the folder, or a folder above it but below `root`, is where a file system is mounted.
bool DownloadFolderRule::onMountBelow(const fs::path& folder, const fs::path& root) const {
    // Walks upwards until `root` is reached. For /media/usb/afd with a drive mounted at
    // /media/usb, a missing afd is skipped, then usb and /media show different device numbers and
    // the answer is true.
    for (fs::path at = folder; within(at, root, true); at = at.parent_path()) {
        struct stat self {}, parent {};
        if (::stat(at.c_str(), &self) != 0) continue;  // not made yet
        if (::stat(at.parent_path().c_str(), &parent) != 0) return false;
        if (self.st_dev != parent.st_dev) return true;
    }
    return false;
}

Json checkedAutoDownloadSection(const Json& section, const Json& live, const Json& defaults,
                                const DownloadFolderRule& folders, const std::string& prefix) {
    Json out = section;
    // Turns a pointer into the dotted name used in messages: "/date/unit" is shown as the prefix
    // followed by ".date.unit".
    const auto name = [&](const Json::json_pointer& at) {
        std::string path = at.to_string();
        std::replace(path.begin(), path.end(), '/', '.');
        return "The setting " + prefix + path;
    };
    // Gives the pointer only if the section has the member and its value differs from `live`, so
    // members left out of the section are neither checked nor added.
    const auto changed = [&](const char* pointer) {
        const Json::json_pointer at(pointer);
        return out.contains(at) && differs(out, live, at) ? std::optional<Json::json_pointer>(at) : std::nullopt;
    };
    for (const char* pointer : {"/enabled", "/deleteAfterDownload", "/storageClearing/storage/enabled",
                                "/storageClearing/date/enabled"}) {
        if (auto at = changed(pointer)) checkSwitch(out[*at], name(*at));
    }
    for (const char* pointer : {"/storageClearing/storage/value", "/storageClearing/date/value"}) {
        if (auto at = changed(pointer)) checkPositiveNumber(out[*at], name(*at));
    }
    if (auto at = changed("/storageClearing/storage/unit")) out[*at] = checkedSizeUnit(out[*at], name(*at));
    if (auto at = changed("/storageClearing/date/unit")) out[*at] = checkedAgeUnit(out[*at], name(*at));
    // The resolved path replaces the sent text, so a relative folder comes back as the place that
    // was actually checked.
    if (auto at = changed("/path")) out[*at] = folders.resolve(out[*at], name(*at)).string();
    if (auto at = changed("/filters"))
        out[*at] = checkedFilters(out[*at], defaults.is_object() ? defaults.value("filters", Json::object()) : Json(),
                                  name(*at));
    return out;
}

}  // namespace orva

namespace orva {

std::string sizeLimitRefusal(const Json& count, const Json& unit, std::uint64_t storeSize) {
    // dump would put quotes around a text, so texts are taken directly: the unit reads mb, not
    // "mb".
    const auto plain = [](const Json& value) {
        return value.is_string() ? value.get<std::string>() : value.dump();
    };
    return "The selected size limit " + plain(count) + " " + plain(unit) +
           " is smaller than the size of the downloaded files " + std::to_string(storeSize) +
           " bytes. Please remove files first to change the limit.";
}

}  // namespace orva
