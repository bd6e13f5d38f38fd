#pragma once
// One table of size and age limits for the automatic download, as a settings file may hold them
// and as clients send them. Each row gives what the downloader reads from the stored form and what
// a client is answered for the same values.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace orva::test {

struct AutoDownloadCase {
    const char* what;
    Json clearing;  // the "storageClearing" member of the section
    // The member a client is refused for ("storage.unit", ...) and the end of the refusal; none:
    // the values are taken.
    const char* refusedMember;
    const char* refusal;
    std::optional<std::int64_t> bytes;  // the size limit as the downloader reads it; none: it throws
    std::optional<int> hoursBack;       // the age limit as the downloader reads it; none: the earliest
};

inline constexpr std::int64_t kGiB = 1073741824;
inline constexpr std::int64_t kLargestCount = std::numeric_limits<std::int64_t>::max();

// clang-format off
inline const AutoDownloadCase kAutoDownloadCases[] = {
    {"the defaults",
     {{"storage", {{"value", 10}, {"unit", "gb"}, {"enabled", false}}}, {"date", {{"value", 365}, {"unit", "days"}}}},
     nullptr, nullptr, 10 * kGiB, 365 * 24},
    {"a unit not in the table",
     {{"storage", {{"value", 2}, {"unit", "tb"}}}, {"date", {{"value", 1}, {"unit", "days"}}}},
     "storage.unit", " must be gb, mb or kb, not tb", 2 * kGiB, 24},
    {"a unit in another case", {{"storage", {{"value", 3}, {"unit", "Kb"}}}}, nullptr, nullptr, 3072, 365 * 24},
    {"a unit that is no text", {{"storage", {{"value", 3}, {"unit", 5}}}}, "storage.unit",
     " must be gb, mb or kb, not 5", std::nullopt, 365 * 24},
    {"1e10 gb", {{"storage", {{"value", 1e10}, {"unit", "gb"}}}}, nullptr, nullptr, kLargestCount, 365 * 24},
    {"1e30 kb", {{"storage", {{"value", 1e30}, {"unit", "kb"}}}}, nullptr, nullptr, kLargestCount, 365 * 24},
    {"no storage object", {{"date", {{"value", 2}, {"unit", "days"}}}}, nullptr, nullptr, 10 * kGiB, 48},
    {"a size that is no number", {{"storage", {{"value", "ten"}, {"unit", "gb"}}}}, "storage.value",
     " must be a positive number", std::nullopt, 365 * 24},
    {"an age past the clock's range", {{"date", {{"value", 1e12}, {"unit", "days"}}}}, nullptr, nullptr, 10 * kGiB,
     std::nullopt},
    {"a negative age", {{"date", {{"value", -5}, {"unit", "days"}}}}, "date.value", " must be a positive number",
     10 * kGiB, -5 * 24},
    {"no age value", {{"date", {{"unit", "days"}, {"enabled", true}}}}, nullptr, nullptr, 10 * kGiB, 365 * 24},
    {"date before storage",
     {{"date", {{"value", 7}, {"unit", "DAYS"}}}, {"storage", {{"value", 500}, {"unit", "MB"}}}}, nullptr, nullptr,
     500 * 1048576LL, 7 * 24},
};
// clang-format on

// The cutoff the row's age limit gives at `now`.
inline std::chrono::system_clock::time_point expectedCutoff(const AutoDownloadCase& c,
                                                            std::chrono::system_clock::time_point now) {
    if (!c.hoursBack) return std::chrono::system_clock::time_point::min();
    return now - std::chrono::hours(*c.hoursBack);
}

}  // namespace orva::test
