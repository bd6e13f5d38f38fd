/*
 * Gives the stored settings of automatic download a typed reading and checks changes to them
 * before they are kept. A whole edited section goes through checkedAutoDownloadSection, which
 * judges only values that differ from the live ones; request parameters go through
 * checkedAfdParams into an AfdChange, which applyAfdChange then writes into a section. Both ways
 * share the same check functions and DownloadFolderRule, work on copies and refuse with
 * AfdSettingError. StoredAutoDownload is more lenient: missing members take fallbacks, and a wrong
 * type matters only once an accessor needs the value.
 */
#include "core/autodownload_settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <regex>

#include "core/config.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;

std::string lowerCased(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter is needed: std::tolower is undefined for negative values, which
    // bytes above 127 are where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Values in messages: texts as they are, anything else as JSON, long ones cut.
std::string shown(const Json& value) {
    // dump() throws on invalid UTF-8 by default; with replacement, building a refusal message does
    // not fail on the very value it reports.
    std::string text =
        value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', true, Json::error_handler_t::replace);
    // Counted in bytes: a text of 250 bytes is shown as its first 100 and three dots.
    if (text.size() > 100) text = text.substr(0, 100) + "...";
    return text;
}

// 2024 and 2000 are leap years, 1900 is not: full centuries count only when divisible by 400.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Accepts only times that exist: "2024-02-29 12:00:00" passes, "2023-02-29 12:00:00" does not. The
// pattern must match the whole text, so std::stoi gets two or four digits and cannot overflow.
bool isDateTime(const std::string& text) {
    static const std::regex form(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    const int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
    const int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = std::stoi(m[6]);
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it serves as an index into the table of days.
    if (month < 1 || month > 12 || day < 1) return false;
    const int last = days[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
    return day <= last && hour < 24 && minute < 60 && second < 60;
}

// Compares component by component, so that /data/afd2 does not count as inside /data/afd, as it
// would by text prefix. With `strictly` the base itself does not count. Only names are compared,
// so callers resolve links and ".." first.
bool within(const fs::path& path, const fs::path& base, bool strictly) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator of the base
        if (p == path.end() || *p != *b) return false;
    }
    return !strictly || p != path.end();
}

// Doubles just below 2^63 lie 1024 apart, so this is 2^63 - 1024. The integer maximum 2^63 - 1
// would itself round up to 2^63 and no longer fit.
constexpr double kLargestCount = 9223372036854774784.0;  // the largest double below 2^63

// Past the range of the count: the largest count of that sign.
std::int64_t saturatedCount(double value) {
    // Casting a double outside the integer's range is undefined, so both ends are caught before
    // the cast.
    if (value >= kLargestCount) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kLargestCount) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// `section` must contain `at`, or at() throws; callers check that first. A live section without
// the value counts as different, so a newly added value gets checked.
bool differs(const Json& section, const Json& live, const Json::json_pointer& at) {
    return !live.is_object() || !live.contains(at) || !settingsEqual(section.at(at), live.at(at));
}

}  // namespace

// The path is made absolute here, so its meaning does not change with the working directory later
// on.
Json autoDownloadDefaults(const fs::path& base) {
    Json section = Json::object();
    section["enabled"] = false;
    section["path"] = fs::absolute(base / "afd").string();
    section["deleteAfterDownload"] = false;
    section["filters"] = {{"fileTypes", Json::array()}, {"devices", Json::array()}, {"startDate", ""}};
    section["storageClearing"] = {{"storage", {{"value", 10}, {"unit", "gb"}, {"enabled", false}}},
                                  {"date", {{"value", 365}, {"unit", "days"}, {"enabled", false}}}};
    return section;
}

// Units are binary and their case does not matter: "GB" gives 2^30. What an unknown unit means is
// left to the caller: checkedSizeUnit refuses it, while StoredAutoDownload::sizeLimitBytes counts
// it as gb.
std::optional<std::uint64_t> sizeUnitFactor(std::string_view unit) {
    const std::string lower = lowerCased(unit);
    if (lower == "gb") return 1073741824ull;
    if (lower == "mb") return 1048576ull;
    if (lower == "kb") return 1024ull;
    return std::nullopt;
}

// Multiplied as doubles, so that a huge count saturates instead of wrapping: 1.5 mb gives 1572864,
// while 1e10 gb, about 1.07e19 bytes, gives the largest count.
std::int64_t saturatedBytes(double count, std::uint64_t factor) {
    return saturatedCount(count * static_cast<double>(factor));
}

// Empty, not an exception, when the count is no number or the unit is unknown.
std::optional<std::int64_t> sizeLimitBytes(const Json& count, const Json& unit) {
    if (!count.is_number() || !unit.is_string()) return std::nullopt;
    const auto factor = sizeUnitFactor(unit.get<std::string>());
    if (!factor) return std::nullopt;
    return saturatedBytes(count.get<double>(), *factor);
}

// The fallback stands in for a missing key or a parent that is no object. A key that is present
// with null yields that null.
Json settingOr(const Json& object, const char* key, const Json& fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

// Zero, null, empty texts and empty containers are false. Any other text is true, even "false" or
// "0".
bool settingTruthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return false;
}

// Count and unit are kept as raw JSON, so a wrong type does not fail the reading; sizeLimitBytes()
// throws for it later. Passing a member as its own fallback keeps the default it was made with.
StoredAutoDownload StoredAutoDownload::read(const Json& section) {
    StoredAutoDownload stored;
    stored.enabled = settingTruthy(settingOr(section, "enabled", false));
    stored.deleteAfterDownload = settingTruthy(settingOr(section, "deleteAfterDownload", false));
    stored.filters = settingOr(section, "filters", Json::object());
    // A missing level becomes an empty object, so the lookups below it still reach their own
    // fallbacks.
    const Json clearing = settingOr(section, "storageClearing", Json::object());
    const Json storage = settingOr(clearing, "storage", Json::object());
    stored.sizeCount = settingOr(storage, "value", stored.sizeCount);
    stored.sizeUnit = settingOr(storage, "unit", stored.sizeUnit);
    stored.sizeClearing = settingTruthy(settingOr(storage, "enabled", false));
    const Json date = settingOr(clearing, "date", Json::object());
    stored.ageCount = settingOr(date, "value", stored.ageCount);
    stored.ageClearing = settingTruthy(settingOr(date, "enabled", false));
    return stored;
}

std::int64_t StoredAutoDownload::sizeLimitBytes() const {
    if (!sizeCount.is_number()) throw std::invalid_argument("the storage limit is not a number");
    if (!sizeUnit.is_string()) throw std::invalid_argument("the storage unit is not a text");
    // Limits as large as 1e10 GB are stored as given.
    const auto factor = sizeUnitFactor(sizeUnit.get<std::string>());
    // An unknown unit counts as gb here: 10 with unit "tb" gives 10737418240 bytes.
    return saturatedBytes(sizeCount.get<double>(), factor.value_or(1073741824ull));
}

// Any false value, such as null or 0, means no start date; only a true value that is no text, such
// as 5, throws. The form of the date is not checked here.
std::optional<std::string> StoredAutoDownload::filterStartDate() const {
    const Json start = settingOr(filters, "startDate", Json());
    if (!settingTruthy(start)) return std::nullopt;
    if (!start.is_string()) throw std::invalid_argument("the filter's startDate is not a text");
    return start.get<std::string>();
}

// One entry that is no text fails the whole list, whereas heldDevices() passes over entries it
// cannot use.
std::vector<std::string> StoredAutoDownload::filterFileTypes() const {
    const Json fileTypes = settingOr(filters, "fileTypes", Json::array());
    if (!fileTypes.is_array()) throw std::invalid_argument("the filter's fileTypes is not a list");
    std::vector<std::string> types;
    for (const auto& type : fileTypes) {
        if (!type.is_string()) throw std::invalid_argument("a file type of the filter is not a text");
        types.push_back(type.get<std::string>());
    }
    return types;
}

// Texts and integers stay apart in the variant: "123" and 123 come out as different alternatives.
// A devices value that is no list holds no device.
std::vector<std::variant<std::string, long long>> StoredAutoDownload::heldDevices() const {
    std::vector<std::variant<std::string, long long>> held;
    const Json devices = settingOr(filters, "devices", Json::array());
    if (!devices.is_array()) return held;
    for (const auto& entry : devices) {
        if (entry.is_string()) {
            held.emplace_back(entry.get<std::string>());
        } else if (entry.is_number_unsigned()) {
            // Past the range of a serial read as an integer: it matches none.
            const auto value = entry.get<std::uint64_t>();
            // Cast to long long, a larger value would come out negative and could be taken for
            // another number.
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
                held.emplace_back(static_cast<long long>(value));
        } else if (entry.is_number_integer()) {
            // is_number_integer() is also true for unsigned values, so this branch has to follow
            // the unsigned one; signed values such as -5 end here.
            held.emplace_back(entry.get<long long>());
        }
    }
    return held;
}

// The time `ageCount` days before `now`; a count that is no number is taken as 365. With
// nanosecond ticks, 365 days are 31536000 seconds or 3.1536e16 ticks.
std::chrono::system_clock::time_point StoredAutoDownload::ageCutoff(std::chrono::system_clock::time_point now) const {
    using Clock = std::chrono::system_clock;
    using Ticks = Clock::duration;
    const double days = ageCount.is_number() ? ageCount.get<double>() : 365.0;
    constexpr double kTicksPerSecond = static_cast<double>(Ticks::period::den) / Ticks::period::num;
    const double back = days * 86400.0 * kTicksPerSecond;
    // An age too long for the clock gives the earliest time, so that nothing lies before the
    // cutoff. With nanosecond ticks 200000 days, 1.728e19 ticks, is such an age. A negative age
    // out of range gives the latest time.
    const auto outside = back > 0 ? Clock::time_point::min() : Clock::time_point::max();
    std::int64_t at = 0;
    // The negated comparison also catches NaN, and it must come first: the cast to an integer is
    // defined only once `back` is known to fit.
    if (!(std::abs(back) < kLargestCount) ||
        __builtin_sub_overflow(now.time_since_epoch().count(), static_cast<std::int64_t>(back), &at))
        return outside;
    return Clock::time_point(Ticks(at));
}

// Stricter than the reading of stored values: 1 or "true" is refused here, though settingTruthy
// accepts both.
void checkSwitch(const Json& value, const std::string& what) {
    if (!value.is_boolean()) throw AfdSettingError(what + " must be true or false");
}

void checkPositiveNumber(const Json& value, const std::string& what) {
    // Written as !(x > 0) so that NaN is refused along with zero and negative numbers. Fractions
    // such as 0.5 pass.
    if (!value.is_number() || !(value.get<double>() > 0)) throw AfdSettingError(what + " must be a positive number");
}

std::string checkedSizeUnit(const Json& value, const std::string& what) {
    if (!value.is_string() || !sizeUnitFactor(value.get<std::string>()))
        throw AfdSettingError(what + " must be gb, mb or kb, not " + shown(value));
    // The lower-case form is returned for storing, so "GB" is kept as "gb".
    return lowerCased(value.get<std::string>());
}

std::string checkedAgeUnit(const Json& value, const std::string& what) {
    if (!value.is_string() || lowerCased(value.get<std::string>()) != "days")
        throw AfdSettingError(what + " must be days, not " + shown(value));
    return "days";
}

// Lays the given members over the defaults, one level deep: a list that is given replaces the
// default list whole, and members with unknown names are kept. The checks run on the merged
// result.
Json checkedFilters(const Json& value, const Json& defaults, const std::string& what) {
    if (!value.is_object()) throw AfdSettingError(what + " must be an object");
    Json filters = defaults.is_object() ? defaults : Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) filters[it.key()] = it.value();
    // operator[] adds a null for a missing member, so one that neither side supplies fails the
    // type check below.
    const Json& fileTypes = filters["fileTypes"];
    if (!fileTypes.is_array() ||
        !std::all_of(fileTypes.begin(), fileTypes.end(), [](const Json& t) { return t.is_string(); }))
        throw AfdSettingError(what + ": \"fileTypes\" must be a list of texts");
    const Json& devices = filters["devices"];
    if (!devices.is_array() || !std::all_of(devices.begin(), devices.end(),
                                            [](const Json& d) { return d.is_string() || d.is_number_integer(); }))
        throw AfdSettingError(what + ": \"devices\" must be a list of texts or integers");
    const Json& startDate = filters["startDate"];
    if (!startDate.is_string() || (!startDate.get<std::string>().empty() && !isDateTime(startDate.get<std::string>())))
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
    // within() finds every folder to lie inside an empty base, having no component to compare, so
    // an unset update folder must stay off the list.
    if (!updateDir.empty()) folders.push_back(updateDir);
    return folders;
}

// `folder` must be resolved already; `value` only serves the message. The service's folders are
// resolved at each call, so links are followed as they stand now.
void DownloadFolderRule::refuseOwnFolders(const fs::path& folder, const Json& value) const {
    for (const auto& own : ownFolders_) {
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(own, ec);
        if (ec || !within(folder, resolved, false)) continue;
        throw AfdSettingError("The download folder " + shown(value) + " must not be or lie inside " +
                              resolved.string() + ": what lies there is served without a login, bundled or run");
    }
}

// Turns a requested folder into the absolute path to store, or throws. With data folder /srv/data,
// "afd" becomes /srv/data/afd; a folder elsewhere must lie on a drive mounted below one of the
// mount roots.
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
    // System calls end a path at the first NUL, so they would use a shorter path than the one
    // judged here.
    if (text.find('\0') != std::string::npos) throw refused();
    std::error_code ec;
    fs::path folder(text);
    if (folder.is_relative()) folder = dataDir_ / folder;
    // Resolved before any comparison, since within() would not notice a link or ".." leading
    // elsewhere. The weak form allows trailing parts that do not exist yet.
    folder = fs::weakly_canonical(folder, ec);
    if (ec) throw refused();
    // Has to come before the acceptance below: the logs folder, for one, lies below the data
    // folder and would pass.
    refuseOwnFolders(folder, value);
    const fs::path base = fs::weakly_canonical(dataDir_, ec);
    // Strict, so the data folder itself is refused as a download folder.
    if (!ec && within(folder, base, true)) return folder;
    for (const auto& root : mountRoots_) {
        const fs::path resolvedRoot = fs::weakly_canonical(root, ec);
        // Lying below a mount root is not enough: a plain folder there, with no drive mounted, is
        // still on the root's own file system.
        if (!ec && within(folder, resolvedRoot, true) && onMountBelow(folder, resolvedRoot)) return folder;
    }
    throw refused();
}

// For a folder already in the settings: only the service's own folders are refused. Its place is
// not judged again, so a drive that is not mounted at the moment does not make it fail.
fs::path DownloadFolderRule::resolveStored(const fs::path& folder) const {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(folder.is_relative() ? dataDir_ / folder : folder, ec);
    if (ec)
        throw AfdSettingError("The download folder " + shown(folder.string()) + " cannot be resolved: " + ec.message());
    refuseOwnFolders(resolved, folder.string());
    return resolved;
}

// Whether the folder, or a folder above it but below `root`, is where a file system is mounted.
bool DownloadFolderRule::onMountBelow(const fs::path& folder, const fs::path& root) const {
    // Climbs from the folder towards the root and looks for a change of device between a folder
    // and its parent. For /media/usb/afd on a mounted stick, afd and usb share a device, but usb
    // and /media differ, which gives true.
    for (fs::path at = folder; within(at, root, true); at = at.parent_path()) {
        struct stat self {
        }, parent{};
        if (::stat(at.c_str(), &self) != 0) continue;  // not made yet
        if (::stat(at.parent_path().c_str(), &parent) != 0) return false;
        if (self.st_dev != parent.st_dev) return true;
    }
    return false;
}

// Returns a copy of the section with units in lower case and the path resolved. Values equal to
// the live ones are not checked, so an old value that would fail today does not block a change to
// another setting.
Json checkedAutoDownloadSection(const Json& section, const Json& live, const Json& defaults,
                                const DownloadFolderRule& folders, const std::string& prefix) {
    Json out = section;
    // Turns a pointer into the dotted name for messages: /storageClearing/date/value becomes the
    // prefix followed by .storageClearing.date.value.
    const auto name = [&](const Json::json_pointer& at) {
        std::string path = at.to_string();
        std::replace(path.begin(), path.end(), '/', '.');
        return "The setting " + prefix + path;
    };
    const auto changed = [&](const char* pointer) {
        const Json::json_pointer at(pointer);
        // contains() comes first because differs() throws on a section without the value. An empty
        // result means there is nothing to check.
        return out.contains(at) && differs(out, live, at) ? std::optional<Json::json_pointer>(at) : std::nullopt;
    };
    for (const char* pointer :
         {"/enabled", "/deleteAfterDownload", "/storageClearing/storage/enabled", "/storageClearing/date/enabled"}) {
        if (auto at = changed(pointer)) checkSwitch(out[*at], name(*at));
    }
    for (const char* pointer : {"/storageClearing/storage/value", "/storageClearing/date/value"}) {
        if (auto at = changed(pointer)) checkPositiveNumber(out[*at], name(*at));
    }
    if (auto at = changed("/storageClearing/storage/unit")) out[*at] = checkedSizeUnit(out[*at], name(*at));
    if (auto at = changed("/storageClearing/date/unit")) out[*at] = checkedAgeUnit(out[*at], name(*at));
    if (auto at = changed("/path")) out[*at] = folders.resolve(out[*at], name(*at)).string();
    // Filters are compared as a whole: one changed member has all of them checked and missing ones
    // filled from the defaults.
    if (auto at = changed("/filters"))
        out[*at] = checkedFilters(out[*at], defaults.is_object() ? defaults.value("filters", Json::object()) : Json(),
                                  name(*at));
    return out;
}

namespace {

std::string parameter(const char* key) { return "The \"" + std::string(key) + "\" parameter"; }

// A copy of the member, or an empty object when it is none.
Json objectMember(const Json& parent, const char* key) {
    // find() on a value that is no object returns end(), so a malformed parent also gives an empty
    // object.
    const auto member = parent.find(key);
    return member != parent.end() && member->is_object() ? *member : Json::object();
}

}  // namespace

// Collects the parameters that were given; the rest stay empty in the change and leave the section
// as it is. Throws at the first bad one, before any section is touched. `params` must be an
// object, as value() throws otherwise.
AfdChange checkedAfdParams(const Json& params, const Json& liveSection, const Json& defaultSection,
                           const DownloadFolderRule& folders) {
    const auto param = [&](const char* key) { return params.value(key, Json()); };
    AfdChange change;
    const std::pair<const char*, std::optional<Json>*> switches[] = {
        {"enabled", &change.enabled},
        {"deleteAfterDownload", &change.deleteAfterDownload},
        {"enableStorageClearing", &change.storageEnabled},
        {"enableDateClearing", &change.dateEnabled}};
    for (const auto& [key, target] : switches) {
        const Json value = param(key);
        // An explicit null counts as not given, the same as a missing key.
        if (value.is_null()) continue;
        checkSwitch(value, parameter(key));
        *target = value;
    }
    const Json path = param("path");
    if (settingTruthy(path)) {
        // The live path sent back unchanged is taken as it is, so a client can send it along even
        // while its drive is not mounted.
        const bool held = liveSection.is_object() && liveSection.contains("path") && liveSection["path"] == path;
        change.path = held ? path.get<std::string>() : folders.resolve(path, parameter("path")).string();
    }
    if (const Json filters = param("filters"); !filters.is_null())
        change.filters = checkedFilters(filters, defaultSection.value("filters", Json::object()), parameter("filters"));

    // A count of 0 means no limit was given. Count and unit take effect only together: one without
    // the other is still checked but changes nothing.
    const Json sizeCount = params.value("storageLimit", Json(0)), sizeUnit = param("storageLimitUnit");
    if (settingTruthy(sizeCount)) checkPositiveNumber(sizeCount, parameter("storageLimit"));
    if (settingTruthy(sizeUnit)) {
        checkedSizeUnit(sizeUnit, parameter("storageLimitUnit"));
        if (settingTruthy(sizeCount)) change.sizeLimit = RequestedSizeLimit::of(sizeCount, sizeUnit);
    }
    const Json ageCount = param("storageTimeLimit"), ageUnit = param("storageTimeUnit");
    if (settingTruthy(ageCount)) checkPositiveNumber(ageCount, parameter("storageTimeLimit"));
    if (settingTruthy(ageUnit)) {
        const std::string unit = checkedAgeUnit(ageUnit, parameter("storageTimeUnit"));
        if (settingTruthy(ageCount)) change.ageLimit.emplace(ageCount, unit);
    }
    return change;
}

// Writes only what the change carries and checks nothing itself, so the change should come from
// checkedAfdParams.
void applyAfdChange(Json& section, const AfdChange& change, const Json& defaultSection) {
    if (!section.is_object()) section = defaultSection;
    // The nested objects are edited as copies: their other members survive, and a level that is
    // missing or no object is replaced by a proper one.
    Json clearing = objectMember(section, "storageClearing");
    Json storage = objectMember(clearing, "storage");
    Json date = objectMember(clearing, "date");
    if (change.sizeLimit) {
        storage["value"] = change.sizeLimit->count;
        storage["unit"] = lowerCased(change.sizeLimit->unit.get<std::string>());
    }
    if (change.enabled) section["enabled"] = *change.enabled;
    if (change.path) section["path"] = *change.path;
    if (change.deleteAfterDownload) section["deleteAfterDownload"] = *change.deleteAfterDownload;
    if (change.filters) section["filters"] = *change.filters;
    if (change.storageEnabled) storage["enabled"] = *change.storageEnabled;
    if (change.dateEnabled) date["enabled"] = *change.dateEnabled;
    if (change.ageLimit) {
        date["value"] = change.ageLimit->first;
        date["unit"] = change.ageLimit->second;
    }
    // Put back from the inside out: `clearing` must hold both parts before it is moved into the
    // section.
    clearing["storage"] = std::move(storage);
    clearing["date"] = std::move(date);
    section["storageClearing"] = std::move(clearing);
}

// The count and unit are kept as sent beside the bytes, so that refusalFor() can quote them.
std::optional<RequestedSizeLimit> RequestedSizeLimit::of(const Json& count, const Json& unit) {
    const auto bytes = sizeLimitBytes(count, unit);
    if (!bytes) return std::nullopt;
    return RequestedSizeLimit{count, unit, *bytes};
}

std::optional<RequestedSizeLimit> RequestedSizeLimit::newIn(const Json& section, const Json& live) {
    const Json::json_pointer storage("/storageClearing/storage");
    if (!section.is_object() || !section.contains(storage)) return std::nullopt;
    const Json& limit = section.at(storage);
    // Both members must be there before they are read below: operator[] on a const object is
    // undefined for a missing key.
    if (!limit.is_object() || !limit.contains("value") || !limit.contains("unit")) return std::nullopt;
    // The whole storage object is compared, so switching the clearing on with an unchanged value
    // also yields a limit to judge.
    if (!differs(section, live, storage)) return std::nullopt;
    return of(limit["value"], limit["unit"]);
}

std::optional<std::string> RequestedSizeLimit::refusalFor(std::uint64_t storeSize) const {
    // The sign is tested before the cast, since -1 would become the largest unsigned number and
    // admit any store. A limit equal to the store's size is accepted: 1 gb admits 1073741824 bytes
    // but not one more.
    if (bytes >= 0 && static_cast<std::uint64_t>(bytes) >= storeSize) return std::nullopt;
    // dump() would put quotes around a text, so texts are taken out directly.
    const auto plain = [](const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); };
    return "The selected size limit " + plain(count) + " " + plain(unit) +
           " is smaller than the size of the downloaded files " + std::to_string(storeSize) +
           " bytes. Please remove files first to change the limit.";
}

}  // namespace orva
