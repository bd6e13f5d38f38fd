/*
 * Turns a request's "Interval" into a bounded period and works out when its ticks are due.
 * Unusable values set the result's error and leave the period at 1 s; usable ones are clamped
 * between 100 ms and ten years of 365 days. The schedule counts ticks from a fixed start, so small
 * delays of single ticks do not add up.
 */
#include "api/channel_broker_schedule.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace orva {
namespace {

constexpr std::int64_t kDefaultInterval = 1000;
constexpr std::int64_t kMinimumInterval = 100;
// Far beyond any useful period, and small enough that the steady clock cannot overflow.
constexpr std::int64_t kMaximumInterval = 1000LL * 3600 * 24 * 365 * 10;

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // from_chars accepts a minus sign but no plus, so a leading plus is taken off here: "+250"
    // gives 250.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits saturates instead of failing, and the caller's clamp brings
    // it into range.
    if (ec == std::errc::result_out_of_range) {
        return text.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                   : std::numeric_limits<std::int64_t>::max();
    }
    // Text left over after the digits refuses the whole value, so "1.5" and "100ms" give nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ChannelInterval readChannelInterval(const Json& element) {
    ChannelInterval result;
    if (!element.is_object()) {
        result.error = "the request is not a JSON object";
        return result;
    }
    auto it = element.find("Interval");
    std::int64_t ms = kDefaultInterval;
    if (it != element.end()) {
        const Json& value = *it;
        if (value.is_boolean()) {
            ms = value.get<bool>() ? 1 : 0;
        } else if (value.is_number_integer() || value.is_number_unsigned()) {
            if (value.is_number_unsigned()) {
                auto u = value.get<std::uint64_t>();
                // Capped before the cast: a value above the signed range would turn negative and
                // end up as the 100 ms minimum.
                ms = u > static_cast<std::uint64_t>(kMaximumInterval) ? kMaximumInterval : static_cast<std::int64_t>(u);
            } else {
                ms = value.get<std::int64_t>();
            }
        } else if (value.is_number_float()) {
            double d = value.get<double>();
            if (!std::isfinite(d)) {
                result.error = "Interval is not a finite number";
                return result;
            }
            // Bounded while still a double, because casting one outside the integer's range is
            // undefined. 250.9 gives 250; -3.0 gives 0, which the clamp below raises to 100.
            d = std::trunc(d);
            ms = d > static_cast<double>(kMaximumInterval) ? kMaximumInterval
                 : d < 0                                   ? 0
                                                           : static_cast<std::int64_t>(d);
        } else if (value.is_string()) {
            auto parsed = parseDecimal(value.get_ref<const std::string&>());
            if (!parsed) {
                result.error = "Interval is not a decimal integer: " + value.get<std::string>();
                return result;
            }
            ms = *parsed;
        } else {
            result.error = "Interval is not a number: " + value.dump();
            return result;
        }
    }
    if (ms < kMinimumInterval) ms = kMinimumInterval;
    if (ms > kMaximumInterval) ms = kMaximumInterval;
    result.period = std::chrono::milliseconds(ms);
    return result;
}

// A period of zero or less becomes one clock tick, since next divides by it.
ChannelSchedule::ChannelSchedule(Clock::time_point start, Clock::duration period)
    : start_(start), period_(period.count() > 0 ? period : Clock::duration(1)) {}

// With start 0 and period 100, a first tick ending at 350 finds 100 already passed, sets index_ to
// 3 and returns 350; if that catch-up tick ends at 360, the next due time is 400.
ChannelSchedule::Clock::time_point ChannelSchedule::next(Clock::time_point now) {
    ++index_;
    auto due = start_ + index_ * period_;
    if (due >= now) return due;
    // Overrun: this catch-up tick stands for the last due time already passed, so the one after it
    // is the first due time still ahead.
    index_ = (now - start_) / period_;
    return now;
}

}  // namespace orva
