// The automatic-download section read as the downloader reads a stored file and checked as a
// client's whole section is checked, over one table of cases.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <variant>

#include "core/autodownload_settings.hpp"
#include "support/files.hpp"
#include "unit/core/autodownload_cases.hpp"

namespace orva {
namespace {

using test::AutoDownloadCase;
using test::kAutoDownloadCases;

// The whole storageClearing member is replaced, not merged, so a row without "storage" or "date"
// reaches the code with that part really absent, and the 10 GiB or 365 days the row expects must
// come from the reader. The other members stay at their defaults for `base`.
Json sectionWith(const Json& clearing, const std::filesystem::path& base = "/data") {
    Json section = autoDownloadDefaults(base);
    section["storageClearing"] = clearing;
    return section;
}

// Reading the section must not throw, whatever the row holds: a bad unit shows up when the size
// limit is asked for. For the unit 5, read() returns normally and sizeLimitBytes() throws, while
// the age limit of the same section can still be read.
TEST(AutoDownloadSettings, StoredLimitsAreReadLeniently) {
    // One instant serves both the tested call and the expected value. With a second clock reading
    // in between, the exact comparison of the cutoffs would fail.
    const auto now = std::chrono::system_clock::now();
    for (const AutoDownloadCase& c : kAutoDownloadCases) {
        const auto stored = StoredAutoDownload::read(sectionWith(c.clearing));
        if (c.bytes) {
            EXPECT_EQ(stored.sizeLimitBytes(), *c.bytes) << c.what;
        } else {
            EXPECT_THROW(stored.sizeLimitBytes(), std::invalid_argument) << c.what;
        }
        // This runs for rows whose size throws as well. A negative age counts forward: -5 days is
        // -120 hours, so the cutoff lies 120 hours after `now`. An age of 1e12 days gives the
        // earliest time point instead of an overflow.
        EXPECT_EQ(stored.ageCutoff(now), test::expectedCutoff(c, now)) << c.what;
    }
}

// A row either is refused with its exact message, or comes back as a section that must read to the
// same limits as the unchecked stored form. Both ways use one table, so a changed row changes what
// is expected of the strict and of the lenient side.
TEST(AutoDownloadSettings, AClientsSectionIsCheckedStrictlyAndReadsAsStored) {
    test::TempDir dir;
    // The folder rule, the defaults and the sections are all built on the same temporary folder,
    // so a row differs from the defaults in its clearing limits alone.
    const DownloadFolderRule folders(dir.path());
    const Json defaults = autoDownloadDefaults(dir.path());
    for (const AutoDownloadCase& c : kAutoDownloadCases) {
        const Json section = sectionWith(c.clearing, dir.path());
        if (c.refusedMember) {
            try {
                checkedAutoDownloadSection(section, defaults, defaults, folders, "app.autoDownload");
                // Reached when no exception came. An exception of a type other than
                // AfdSettingError is not caught here and fails the test too.
                ADD_FAILURE() << c.what << ": taken";
            } catch (const AfdSettingError& e) {
                // The full text is compared: the section name passed as the last argument, then
                // the member, then the end of the refusal. For "tb" that is "The setting
                // app.autoDownload.storageClearing.storage.unit must be gb, mb or kb, not tb".
                EXPECT_EQ(e.what(),
                          "The setting app.autoDownload.storageClearing." + std::string(c.refusedMember) + c.refusal)
                    << c.what;
            }
            // A refused section gives no checked result to read back; how its values read from a
            // file is covered by the lenient test.
            continue;
        }
        const Json checked = checkedAutoDownloadSection(section, defaults, defaults, folders, "app.autoDownload");
        const auto stored = StoredAutoDownload::read(checked);
        // Stops before the dereference below. It also holds the table to a rule: a row whose size
        // throws for the downloader must name a refused member.
        ASSERT_TRUE(c.bytes) << c.what;
        EXPECT_EQ(stored.sizeLimitBytes(), *c.bytes) << c.what;
        const auto now = std::chrono::system_clock::now();
        EXPECT_EQ(stored.ageCutoff(now), test::expectedCutoff(c, now)) << c.what;
    }
}

// A wrong kind at one level must not disturb its neighbours: with storageClearing as a list,
// "enabled" is still read from beside it, and with storage as the number 5, the age switch is
// still read as on.
TEST(AutoDownloadSettings, LevelsOfAnotherKindFallBackToTheirDefaults) {
    struct Case {
        const char* what;
        Json section;
        // The switches go by truth, not by type: 1 and "yes" turn one on, the empty text leaves it
        // off, and an absent switch reads as off here.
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
        // No row carries a size value that can be read, so the limit is 10 GiB throughout, and
        // asking for it does not throw.
        EXPECT_EQ(stored.sizeLimitBytes(), c.bytes) << c.what;
    }
}

// The filter as the download pass and the watcher read it from the stored section, and as a
// client's filter is checked: what a client may store reads back as sent.
TEST(AutoDownloadSettings, TheStoredFilterReadsTypedAndAClientsFilterReadsTheSame) {
    using Held = std::vector<std::variant<std::string, long long>>;
    // `refusal` concerns a client's filter; the fields after it say what the stored form gives,
    // also for rows a client is refused for. A taken row must meet the same fields twice, once as
    // stored and once as checked. When startError or typesError is set, the value beside it is not
    // looked at.
    struct Case {
        const char* what;
        Json filters;
        const char* refusal;  // the end of a client's refusal; none: taken
        const char* start;    // none: unset
        const char* startError;
        std::vector<std::string> types;
        const char* typesError;
        Held held;
    };
    const char* const kNoTypes = "the filter's fileTypes is not a list";
    // clang-format off
    const Case cases[] = {
        {"the defaults", {{"fileTypes", Json::array()}, {"devices", Json::array()}, {"startDate", ""}},
         nullptr, nullptr, nullptr, {}, nullptr, {}},
        {"all three set",
         {{"fileTypes", {"kxl", "WAV"}}, {"devices", {"34567", 12}}, {"startDate", "2024-03-02 10:00:00"}},
         nullptr, "2024-03-02 10:00:00", nullptr, {"kxl", "WAV"}, nullptr, {std::string("34567"), 12LL}},
        {"nothing given", Json::object(), nullptr, nullptr, nullptr, {}, nullptr, {}},
        {"no object", Json("kxl"), " must be an object", nullptr, nullptr, {}, nullptr, {}},
        {"a date alone", {{"startDate", "2024-03-02"}}, ": \"startDate\" must be \"\" or a date as %Y-%m-%d %H:%M:%S",
         "2024-03-02", nullptr, {}, nullptr, {}},
        {"a start date of false", {{"startDate", false}},
         ": \"startDate\" must be \"\" or a date as %Y-%m-%d %H:%M:%S", nullptr, nullptr, {}, nullptr, {}},
        {"a start date that is a number", {{"startDate", 5}},
         ": \"startDate\" must be \"\" or a date as %Y-%m-%d %H:%M:%S", nullptr,
         "the filter's startDate is not a text", {}, nullptr, {}},
        {"file types that are a text", {{"fileTypes", "kxl"}}, ": \"fileTypes\" must be a list of texts", nullptr,
         nullptr, {}, kNoTypes, {}},
        {"a file type that is no text", {{"fileTypes", {"kxl", 3}}}, ": \"fileTypes\" must be a list of texts",
         nullptr, nullptr, {}, "a file type of the filter is not a text", {}},
        {"meters of every kind", {{"devices", {"1", -4, 1.5, true, nullptr}}},
         ": \"devices\" must be a list of texts or integers", nullptr, nullptr, {}, nullptr,
         {std::string("1"), -4LL}},
        {"a meter past the range of a serial", {{"devices", {Json(18446744073709551615ull), 7}}}, nullptr, nullptr,
         nullptr, {}, nullptr, {7LL}},
        {"meters that are a text", {{"devices", "34567"}}, ": \"devices\" must be a list of texts or integers",
         nullptr, nullptr, {}, nullptr, {}},
    };
    // clang-format on
    // `read` gives `expected`, or throws std::invalid_argument with `error` when the row has one.
    const auto expectRead = [](const auto& read, const auto& expected, const char* error, const std::string& where) {
        // Without an expected error the read runs outside the try block, so an unexpected
        // exception ends the test instead of being compared with a null text.
        if (!error) {
            EXPECT_EQ(read(), expected) << where;
            return;
        }
        try {
            read();
            ADD_FAILURE() << where << ": read without an error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), error) << where;
        }
    };
    // The three parts are read one by one, so a fault in one leaves the others readable: file
    // types given as a text throw, while the start date of the same filter reads as unset and the
    // devices as an empty list. `road` tells in a failure which of the two passes it came from.
    const auto expectReading = [&](const StoredAutoDownload& stored, const Case& c, const char* road) {
        const std::string where = std::string(road) + ": " + c.what;
        // A null start means unset, which is also what a stored "" gives; the two are not told
        // apart.
        const auto start = c.start ? std::optional<std::string>(c.start) : std::nullopt;
        expectRead([&] { return stored.filterStartDate(); }, start, c.startError, where);
        expectRead([&] { return stored.filterFileTypes(); }, c.types, c.typesError, where);
        // Devices never throw here, as entries that cannot be a meter are dropped: "1", -4, 1.5,
        // true and null leave "1" and -4, and 18446744073709551615 goes because it is past the
        // range of long long. The variant keeps text and number apart, so "34567" does not equal
        // 34567.
        EXPECT_EQ(stored.heldDevices(), c.held) << where;
    };
    const Json defaults = autoDownloadDefaults("/data");
    for (const Case& c : cases) {
        // A fresh copy for each row, so the filters of the row before cannot remain.
        Json section = defaults;
        section["filters"] = c.filters;
        expectReading(StoredAutoDownload::read(section), c, "stored");
        try {
            // What the check returns is stored, not what was sent, so the second reading covers
            // anything the check fills in or changes.
            section["filters"] = checkedFilters(c.filters, defaults["filters"], "The filters");
            EXPECT_FALSE(c.refusal) << c.what << ": taken";
        } catch (const AfdSettingError& e) {
            // Must come before the next line, since building a std::string from a null pointer is
            // undefined behaviour.
            ASSERT_TRUE(c.refusal) << c.what << ": " << e.what();
            EXPECT_EQ(e.what(), "The filters" + std::string(c.refusal)) << c.what;
            continue;
        }
        expectReading(StoredAutoDownload::read(section), c, "sent");
    }
}

// A size limit a client sets anew is held against what the store holds; one it leaves as it is,
// or one the store fits, is not.
TEST(AutoDownloadSettings, ALimitSetAnewMustHoldWhatTheStoreHolds) {
    const Json live = autoDownloadDefaults("/data");  // 10 gb
    // Replaces the storage object whole, so a row without "unit" or "enabled" really lacks it and
    // does not inherit it from the live section.
    const auto withStorage = [&](const Json& storage) {
        Json section = live;
        section["storageClearing"]["storage"] = storage;
        return section;
    };
    struct Case {
        const char* what;
        Json section;
        std::uint64_t storeSize;
        std::optional<std::int64_t> bytes;  // the limit set anew; none: no limit is set anew
        // Looked at only when a limit is set anew; rows without one leave the loop earlier.
        bool refused;
    };
    // 6291456 bytes are 6 * 1048576. A limit of 5 mb is 5242880 and is refused, while 6 mb equals
    // the store and is taken. Switching on the unchanged 10 gb counts as setting it anew, so a
    // store of 11 GiB refuses it.
    const Case cases[] = {
        {"the limit the settings hold", live, 11 * test::kGiB, std::nullopt, false},
        {"a smaller limit", withStorage({{"value", 5}, {"unit", "mb"}, {"enabled", false}}), 6291456, 5242880, true},
        {"a limit the store fills exactly", withStorage({{"value", 6}, {"unit", "mb"}}), 6291456, 6291456, false},
        {"the same limit switched on", withStorage({{"value", 10}, {"unit", "gb"}, {"enabled", true}}), 11 * test::kGiB,
         10 * test::kGiB, true},
        {"a limit without a unit", withStorage({{"value", 5}}), 6291456, std::nullopt, false},
        {"a unit not in the table", withStorage({{"value", 5}, {"unit", "tb"}}), 6291456, std::nullopt, false},
        {"no limit at all", Json::object(), 6291456, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // A unit outside the table gives no limit here, although the stored reading takes such a
        // unit as gb.
        const auto limit = RequestedSizeLimit::newIn(c.section, live);
        ASSERT_EQ(limit.has_value(), c.bytes.has_value()) << c.what;
        if (!limit) continue;
        EXPECT_EQ(limit->bytes, *c.bytes) << c.what;
        EXPECT_EQ(limit->refusalFor(c.storeSize).has_value(), c.refused) << c.what;
    }
    // The refusal repeats number and unit as they were sent, "2.5 KB" and not 2560 bytes or a
    // lower-case unit, while the store's size is given in bytes.
    const auto sent = RequestedSizeLimit::of(2.5, "KB");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->refusalFor(6291456),
              "The selected size limit 2.5 KB is smaller than the size of the downloaded files 6291456 bytes. Please "
              "remove files first to change the limit.");
    // A number written as a text is no limit, so there is nothing to hold against the store.
    EXPECT_FALSE(RequestedSizeLimit::of("5", "gb"));
}

// The page offers the units a client may send, and only those.
TEST(AutoDownloadSettings, ThePagesSizeUnitsAreTheUnitTable) {
    // A page that cannot be opened gives an empty text, and the search below then fails the test.
    std::ifstream page(std::filesystem::path(ORVA_SOURCE_ASSETS_DIR) / "templates" / "index.html");
    std::stringstream text;
    text << page.rdbuf();
    const std::string html = text.str();
    // The dot does not match a line break in this regex grammar, so the select element has to stay
    // on one line of the page. The lazy match ends at the first closing tag and keeps the options
    // of later lists out.
    const std::regex select(R"re(<select id="afd-storage-unit"[^>]*>(.*?)</select>)re");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(html, found, select));
    const std::string options = found[1];
    const std::regex option(R"re(<option value="([^"]*)")re");
    std::set<std::string> units;
    // The iterator keeps pointing into `options` and `option`, which is why both are named
    // variables that outlive the loop.
    for (auto it = std::sregex_iterator(options.begin(), options.end(), option); it != std::sregex_iterator(); ++it)
        units.insert((*it)[1]);
    // A set ignores order and repeats, so the page may list its units in another order.
    EXPECT_EQ(units, (std::set<std::string>{"gb", "kb", "mb"}));
    for (const auto& unit : units) EXPECT_TRUE(sizeUnitFactor(unit)) << unit;
    EXPECT_FALSE(sizeUnitFactor("tb"));
}

}  // namespace
}  // namespace orva
