#pragma once
// The rules for the automatic-download settings, shared by "setAfdConfig" and "setConfig": one
// unit table, the filter's form, and where the download folder may lie. A broken rule throws
// AfdSettingError, whose text is the answer to the client.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orva {

class AfdSettingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes per unit of a size limit, powers of 1024: "gb", "mb", "kb" in any case. None otherwise.
std::optional<std::uint64_t> sizeUnitFactor(std::string_view unit);
// `count` units as bytes; none for a unit outside the table.
std::optional<double> sizeLimitBytes(const Json& count, std::string_view unit);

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

}  // namespace orva

namespace orva {

// The refusal of a size limit below what the store holds, with the values as the client sent
// them: The selected size limit 5 mb is smaller than the size of the downloaded files ...
std::string sizeLimitRefusal(const Json& count, const Json& unit, std::uint64_t storeSize);

}  // namespace orva
