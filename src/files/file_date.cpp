/*
 * Formats, checks and parses calendar times without a time zone. Parsing goes from shape to
 * leftover text to calendar limits, and the first failure decides the message of the exception.
 */
#include "files/file_date.hpp"

#include <cstdio>
#include <regex>
#include <stdexcept>

namespace orva {

std::string FileDateTime::text() const {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return buffer;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Guards the table index; the result 0 also makes every day from 1 up too large for such a
    // month.
    if (month < 1 || month > 12) return 0;
    return days[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
}

FileDateTime parseFileDateTime(std::string_view text) {
    // The alternatives of each part, tried in this order, as the reader of the stored texts does.
    static const std::regex format(
        "(\\d\\d\\d\\d)-(1[0-2]|0[1-9]|[1-9])-(3[01]|[12]\\d|0[1-9]|[1-9]| [1-9])\\s+"
        "(2[0-3]|[0-1]\\d|\\d):([0-5]\\d|\\d):(6[0-1]|[0-5]\\d|\\d)");
    const std::string input(text);
    std::smatch match;
    // Anchored at the start only, so that trailing text gets its own message below. Seconds of
    // "62" match just the "6" and leave "2" as unconverted data, while month "13" fails the whole
    // match.
    if (!std::regex_search(input, match, format, std::regex_constants::match_continuous)) {
        throw std::invalid_argument("time data '" + input + "' does not match format '%Y-%m-%d %H:%M:%S'");
    }
    if (match.length(0) != static_cast<std::ptrdiff_t>(input.size())) {
        throw std::invalid_argument("unconverted data remains: " +
                                    input.substr(static_cast<std::size_t>(match.length(0))));
    }
    FileDateTime t;
    t.year = std::stoi(match[1].str());
    t.month = std::stoi(match[2].str());
    // The day may be a blank and one digit, and stoi skips the blank.
    t.day = std::stoi(match[3].str());
    t.hour = std::stoi(match[4].str());
    t.minute = std::stoi(match[5].str());
    t.second = std::stoi(match[6].str());
    if (t.year < 1) throw std::invalid_argument("year " + std::to_string(t.year) + " is out of range");
    // The pattern lets day 30 or 31 through for any month; 2024-02-30 is stopped here because that
    // February has 29 days.
    if (t.day > daysInMonth(t.year, t.month)) throw std::invalid_argument("day is out of range for month");
    // The pattern accepts 60 and 61, which this type does not hold.
    if (t.second > 59) throw std::invalid_argument("second must be in 0..59");
    return t;
}

}  // namespace orva
