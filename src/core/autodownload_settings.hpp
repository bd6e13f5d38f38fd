#pragma once
// The automatic-download settings section ("autoDownload" of "app"), with one owner for its
// facts: the defaults, the lenient reading of what is stored (the downloader must go on with a
// hand-edited file), the strict check of what clients send ("setAfdConfig", "setConfig"), the
// unit table and the limits in bytes and days. A broken client rule throws AfdSettingError,
// whose text is the answer to the client.
//
// Layout, as the defaults write it: enabled, path, deleteAfterDownload,
// filters {fileTypes, devices, startDate},
// storageClearing {storage {value, unit, enabled}, date {value, unit, enabled}}.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace orva {

class AfdSettingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The built-in section; its folder is "afd" below `base`.
Json autoDownloadDefaults(const std::filesystem::path& base);

// Bytes per unit of a size limit, powers of 1024: "gb", "mb", "kb" in any case. None otherwise.
std::optional<std::uint64_t> sizeUnitFactor(std::string_view unit);
// `count` units of `factor` bytes; past the range of the count the largest count of that sign,
// never one that wrapped round.
std::int64_t saturatedBytes(double count, std::uint64_t factor);
// A client's limit in bytes; none unless `count` is a number and `unit` a text in the table.
std::optional<std::int64_t> sizeLimitBytes(const Json& count, const Json& unit);

// `object[key]` when `object` is an object holding it, else `fallback`.
Json settingOr(const Json& object, const char* key, const Json& fallback);
// JSON truth: false, null, 0, an empty text, list or object are false.
bool settingTruthy(const Json& value);

// The section as the downloader reads it while it runs: a level missing or of another kind falls
// back to its default, and the switches take JSON truth.
struct StoredAutoDownload {
    bool enabled = false;
    bool deleteAfterDownload = false;
    Json filters = Json::object();  // as stored: any change of it has every meter listed again
    Json sizeCount = 10;
    Json sizeUnit = "GB";
    bool sizeClearing = false;
    Json ageCount = 365;  // always days: the date unit is never read
    bool ageClearing = false;

    static StoredAutoDownload read(const Json& section);
    // A unit outside the table counts as "gb". A value that is no number, or a unit that is no
    // text, throws std::invalid_argument.
    std::int64_t sizeLimitBytes() const;
    // Copies downloaded before this are old; a count that is no number is 365 days. A limit that
    // reaches past the clock's range gives the clock's earliest (or latest) time.
    std::chrono::system_clock::time_point ageCutoff(std::chrono::system_clock::time_point now) const;

    // The filter's earliest creation date; none while it is unset (absent, or false by JSON
    // truth). Throws std::invalid_argument when it is set to something other than a text.
    std::optional<std::string> filterStartDate() const;
    // The filter's file types; throws std::invalid_argument unless they are a list of texts.
    std::vector<std::string> filterFileTypes() const;
    // The meters whose files stay where they are: serials as texts, or as integers compared with
    // the serial read as one. Entries of another kind, and a value that is no list, hold none.
    std::vector<std::variant<std::string, long long>> heldDevices() const;
};

// `what` names the value in messages: `The "enabled" parameter`, `The setting app.x`.
void checkSwitch(const Json& value, const std::string& what);
void checkPositiveNumber(const Json& value, const std::string& what);
// The unit lower-cased; refused unless it is in the size table.
std::string checkedSizeUnit(const Json& value, const std::string& what);
// "days" in any case, lower-cased; the downloader counts ages in days only.
std::string checkedAgeUnit(const Json& value, const std::string& what);
// A filter object with its absent members taken from `defaults`: "fileTypes" a list of texts,
// "devices" a list of texts or integers, "startDate" "" or "%Y-%m-%d %H:%M:%S".
Json checkedFilters(const Json& value, const Json& defaults, const std::string& what);

// Where the download store may lie: below the data directory, or on a file system mounted below
// one of the mount roots; never in one of the service's own folders, whose files are served
// without a login, bundled for diagnosis or run.
class DownloadFolderRule {
public:
    explicit DownloadFolderRule(std::filesystem::path dataDir,
                                std::vector<std::filesystem::path> mountRoots = {"/media", "/mnt"},
                                std::vector<std::filesystem::path> ownFolders = {});
    // The pages' "templates" and "static" in the assets folder, the data directory's "logs" and
    // "certificates", and the update folder.
    static std::vector<std::filesystem::path> serviceFolders(const std::filesystem::path& dataDir,
                                                             const std::filesystem::path& assetsDir,
                                                             const std::filesystem::path& updateDir);
    // The folder as the store reads it (a relative path lies below the data directory),
    // normalised with links resolved. Refused outside the allowed places.
    std::filesystem::path resolve(const Json& value, const std::string& what) const;
    // The folder a start finds stored, with links resolved: refused (AfdSettingError) when it is
    // or lies inside one of the service's own folders, which a link may have put it in since it
    // was set. The places rule stays the clients': a desktop user may choose any folder.
    std::filesystem::path resolveStored(const std::filesystem::path& folder) const;

private:
    bool onMountBelow(const std::filesystem::path& folder, const std::filesystem::path& root) const;
    void refuseOwnFolders(const std::filesystem::path& folder, const Json& value) const;

    std::filesystem::path dataDir_;
    std::vector<std::filesystem::path> mountRoots_;
    std::vector<std::filesystem::path> ownFolders_;
};

// Checks the members of a whole "autoDownload" section that differ from `live` (what the
// settings already hold is not judged again) and gives the section with its units lower-cased,
// its folder resolved and its filter completed.
Json checkedAutoDownloadSection(const Json& section, const Json& live, const Json& defaults,
                                const DownloadFolderRule& folders, const std::string& prefix);

// A size limit a client sets: its count and unit as sent, and the bytes they make.
struct RequestedSizeLimit {
    Json count;
    Json unit;
    std::int64_t bytes = 0;

    // None unless `count` is a number and `unit` a text in the unit table.
    static std::optional<RequestedSizeLimit> of(const Json& count, const Json& unit);
    // The limit that a whole section sets anew: its storage limit has a count and a unit and is not
    // the one `live` holds.
    static std::optional<RequestedSizeLimit> newIn(const Json& section, const Json& live);

    // A limit below what the store holds would let the storage clearing delete downloaded files:
    // the refusal, with the values as the client sent them (The selected size limit 5 mb is
    // smaller than the size of the downloaded files ...); none when the store fits.
    std::optional<std::string> refusalFor(std::uint64_t storeSize) const;
};

// Every value of one "setAfdConfig" request, checked and in the form it is stored in.
struct AfdChange {
    std::optional<Json> enabled, deleteAfterDownload, storageEnabled, dateEnabled;
    std::optional<std::string> path;
    std::optional<Json> filters;
    std::optional<RequestedSizeLimit> sizeLimit;           // its unit as sent, stored lower-cased
    std::optional<std::pair<Json, std::string>> ageLimit;  // count, unit
};
// A limit is taken only when its count and unit are both given; a folder the live section holds
// already (perhaps chosen on the desktop) is not judged again.
AfdChange checkedAfdParams(const Json& params, const Json& liveSection, const Json& defaultSection,
                           const DownloadFolderRule& folders);
// Writes the change into `section`; a section that is no object starts from `defaultSection`.
void applyAfdChange(Json& section, const AfdChange& change, const Json& defaultSection);

}  // namespace orva
