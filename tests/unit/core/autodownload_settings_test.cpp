// The automatic-download section read as the downloader reads a stored file and checked as a
// client's whole section is checked, over one table of cases.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/autodownload_settings.hpp"
#include "support/files.hpp"
#include "unit/core/autodownload_cases.hpp"

namespace orva {
namespace {

using test::AutoDownloadCase;
using test::kAutoDownloadCases;

Json sectionWith(const Json& clearing, const std::filesystem::path& base = "/data") {
    Json section = autoDownloadDefaults(base);
    section["storageClearing"] = clearing;
    return section;
}

TEST(AutoDownloadSettings, StoredLimitsAreReadLeniently) {
    const auto now = std::chrono::system_clock::now();
    for (const AutoDownloadCase& c : kAutoDownloadCases) {
        const auto stored = StoredAutoDownload::read(sectionWith(c.clearing));
        if (c.bytes) {
            EXPECT_EQ(stored.sizeLimitBytes(), *c.bytes) << c.what;
        } else {
            EXPECT_THROW(stored.sizeLimitBytes(), std::invalid_argument) << c.what;
        }
        EXPECT_EQ(stored.ageCutoff(now), test::expectedCutoff(c, now)) << c.what;
    }
}

TEST(AutoDownloadSettings, AClientsSectionIsCheckedStrictlyAndReadsAsStored) {
    test::TempDir dir;
    const DownloadFolderRule folders(dir.path());
    const Json defaults = autoDownloadDefaults(dir.path());
    for (const AutoDownloadCase& c : kAutoDownloadCases) {
        const Json section = sectionWith(c.clearing, dir.path());
        if (c.refusedMember) {
            try {
                checkedAutoDownloadSection(section, defaults, defaults, folders, "app.autoDownload");
                ADD_FAILURE() << c.what << ": taken";
            } catch (const AfdSettingError& e) {
                EXPECT_EQ(e.what(),
                          "The setting app.autoDownload.storageClearing." + std::string(c.refusedMember) + c.refusal)
                    << c.what;
            }
            continue;
        }
        const Json checked = checkedAutoDownloadSection(section, defaults, defaults, folders, "app.autoDownload");
        const auto stored = StoredAutoDownload::read(checked);
        ASSERT_TRUE(c.bytes) << c.what;
        EXPECT_EQ(stored.sizeLimitBytes(), *c.bytes) << c.what;
        const auto now = std::chrono::system_clock::now();
        EXPECT_EQ(stored.ageCutoff(now), test::expectedCutoff(c, now)) << c.what;
    }
}

TEST(AutoDownloadSettings, LevelsOfAnotherKindFallBackToTheirDefaults) {
    struct Case {
        const char* what;
        Json section;
        bool enabled, sizeClearing, ageClearing;
        std::int64_t bytes;
    };
    const Case cases[] = {
        {"no object", Json("x"), false, false, false, 10 * test::kGiB},
        {"storageClearing a list",
         {{"enabled", 1}, {"storageClearing", Json::array()}},
         true,
         false,
         false,
         10 * test::kGiB},
        {"switches by JSON truth",
         {{"enabled", "yes"}, {"storageClearing", {{"storage", {{"enabled", 1}}}, {"date", {{"enabled", ""}}}}}},
         true,
         true,
         false,
         10 * test::kGiB},
        {"storage a number",
         {{"storageClearing", {{"storage", 5}, {"date", {{"enabled", true}}}}}},
         false,
         false,
         true,
         10 * test::kGiB},
    };
    for (const auto& c : cases) {
        const auto stored = StoredAutoDownload::read(c.section);
        EXPECT_EQ(stored.enabled, c.enabled) << c.what;
        EXPECT_EQ(stored.sizeClearing, c.sizeClearing) << c.what;
        EXPECT_EQ(stored.ageClearing, c.ageClearing) << c.what;
        EXPECT_EQ(stored.sizeLimitBytes(), c.bytes) << c.what;
    }
}

// The page offers the units a client may send, and only those.
TEST(AutoDownloadSettings, ThePagesSizeUnitsAreTheUnitTable) {
    std::ifstream page(std::filesystem::path(ORVA_SOURCE_ASSETS_DIR) / "templates" / "index.html");
    std::stringstream text;
    text << page.rdbuf();
    const std::string html = text.str();
    const std::regex select(R"re(<select id="afd-storage-unit"[^>]*>(.*?)</select>)re");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(html, found, select));
    const std::string options = found[1];
    const std::regex option(R"re(<option value="([^"]*)")re");
    std::set<std::string> units;
    for (auto it = std::sregex_iterator(options.begin(), options.end(), option); it != std::sregex_iterator(); ++it)
        units.insert((*it)[1]);
    EXPECT_EQ(units, (std::set<std::string>{"gb", "kb", "mb"}));
    for (const auto& unit : units) EXPECT_TRUE(sizeUnitFactor(unit)) << unit;
    EXPECT_FALSE(sizeUnitFactor("tb"));
}

}  // namespace
}  // namespace orva
