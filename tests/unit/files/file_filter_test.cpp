// The file filter: date texts to bounds or to the reader's exact error, and what passes.
#include <gtest/gtest.h>

#include "files/file_filter.hpp"

namespace orva {
namespace {

// The text goes in as the start bound and comes back in normal form, or as the message of the
// error the constructor throws.
std::string boundOrError(const std::string& text) {
    try {
        return FileFilter({}, text).startDate().text();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

DeviceFile made(const std::string& name, FileDateTime when) { return DeviceFile(name, 10, when, 1); }

TEST(FileFilter, DateTextsToBoundsOrErrors) {
    // A full-width date without a time gets " 00:00:00" added, and the error for " 2024-03-05"
    // quotes the completed text. "2024-3-5" is not completed, so it fails the format, although
    // short numbers are fine once a time is given. Month 13 fails the format, while 29 February
    // 2023 and second 60 fit it and fail the later range check.
    const std::pair<std::string, std::string> cases[] = {
        {"1000-1-1 0:0:0", "1000-01-01 00:00:00"},
        {"2024-3-5 7:5:9", "2024-03-05 07:05:09"},
        {"2024-03-05", "2024-03-05 00:00:00"},
        {"2024-03-05 ", "2024-03-05 00:00:00"},  // completed with a second blank
        {"2024-03- 5 10:00:00", "2024-03-05 10:00:00"},
        {"2024-03-05 \t 10:00:00", "2024-03-05 10:00:00"},
        {" 2024-03-05", "time data ' 2024-03-05 00:00:00' does not match format '%Y-%m-%d %H:%M:%S'"},
        {"2024-3-5", "time data '2024-3-5' does not match format '%Y-%m-%d %H:%M:%S'"},
        {"2024-03-05T10:00:00", "time data '2024-03-05T10:00:00' does not match format '%Y-%m-%d %H:%M:%S'"},
        {"2024-13-01 00:00:00", "time data '2024-13-01 00:00:00' does not match format '%Y-%m-%d %H:%M:%S'"},
        {"24-03-05 00:00:00", "time data '24-03-05 00:00:00' does not match format '%Y-%m-%d %H:%M:%S'"},
        {"2024-03-05 10:00:00.5", "unconverted data remains: .5"},
        {"2024-03-05 10:00:00Z", "unconverted data remains: Z"},
        {"2023-02-29 00:00:00", "day is out of range for month"},
        {"2024-02-29 00:00:00", "2024-02-29 00:00:00"},
        {"2024-03-05 10:00:60", "second must be in 0..59"},
        {"", "time data '' does not match format '%Y-%m-%d %H:%M:%S'"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(boundOrError(text), expected) << text;
    // The end text goes through the same checks; the start is valid here, so the error can only
    // come from the end.
    EXPECT_THROW(FileFilter({}, FileFilter::kDefaultStart, "2024-3-5"), std::invalid_argument);
}

TEST(FileFilter, TypesAndInclusiveBounds) {
    const FileDateTime day{2024, 3, 5, 0, 0, 0};
    // Two seconds is the smallest step a directory entry can store, so this is the nearest file
    // time after midnight.
    const FileDateTime later{2024, 3, 5, 0, 0, 2};
    struct Case {
        const char* what;
        FileFilter filter;
        DeviceFile file;
        bool passes;
    };
    // Types are lower-cased when the filter is built and the file's extension when it is compared,
    // so case on either side does not matter. An empty list lets every extension through, even
    // none.
    const FileFilter types({"KXL", "Wav"});
    // Both bounds are inclusive, and a date without a time means midnight for the end as well. An
    // end of "2024-03-05" therefore passes a file made at 00:00:00 that day but not one made at
    // 00:00:02. A type written with its dot matches nothing, since an extension is kept without
    // one.
    const Case cases[] = {
        {"default, any extension", FileFilter(), made("NOEXT", day), true},
        {"default, the earliest bound", FileFilter(), made("A.KXL", {1000, 1, 1, 0, 0, 0}), true},
        {"types lower-cased", types, made("L12.kxl", day), true},
        {"types, upper-case file", types, made("L12.KXL", day), true},
        {"types, wave", types, made("rec.WAV", day), true},
        {"types, other extension", types, made("L12.KXT", day), false},
        {"types, no extension", types, made("L12", day), false},
        {"a dotted type never matches", FileFilter({".kxl"}), made("L12.KXL", day), false},
        {"start day at midnight", FileFilter({}, "2024-03-05"), made("A.KXL", day), true},
        {"start day, before", FileFilter({}, "2024-03-05"), made("A.KXL", {2024, 3, 4, 23, 59, 58}), false},
        {"end day at midnight", FileFilter({}, FileFilter::kDefaultStart, "2024-03-05"), made("A.KXL", day), true},
        {"end day, two seconds later", FileFilter({}, FileFilter::kDefaultStart, "2024-03-05"), made("A.KXL", later),
         false},
        {"start after end", FileFilter({}, "2025-01-01", "2024-01-01"), made("A.KXL", day), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.filter(c.file), c.passes) << c.what;
    // The stored list shows the lower-casing and keeps the order given.
    EXPECT_EQ(types.types(), (std::vector<std::string>{"kxl", "wav"}));
}

}  // namespace
}  // namespace orva
