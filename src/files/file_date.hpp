#pragma once
// The date and time of a meter file: calendar date and time of day to the second, no time zone,
// as the directory entries carry them and as the listings and filters write them.

#include <compare>
#include <string>
#include <string_view>

namespace orva {

struct FileDateTime {
    int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    auto operator<=>(const FileDateTime&) const = default;

    // "%Y-%m-%d %H:%M:%S": four-digit year, every other part two digits.
    std::string text() const;
};

bool isLeapYear(int year);
int daysInMonth(int year, int month);

// Reads "%Y-%m-%d %H:%M:%S" as the file filter and the download database write it: one or two
// digits for each part but the year, one or more blanks between date and time, nothing before
// or after. Throws std::invalid_argument with the reader's text:
//   "time data '<text>' does not match format '%Y-%m-%d %H:%M:%S'",
//   "unconverted data remains: <rest>", "day is out of range for month", "second must be in 0..59".
FileDateTime parseFileDateTime(std::string_view text);

}  // namespace orva
