/*
 * Turns loosely typed JSON parameters into values the meter requests can work with, and converts
 * bytes to base64 and back. paramsOf() and paramOr() fetch copies, so the results do not depend on
 * the command staying alive; the other readers each settle what a value of an unexpected type
 * means. Most unusable input ends in a fallback or a plain "no match"; the ResultNameFilter
 * constructor and base64Decode() refuse theirs with std::invalid_argument. Nothing here keeps
 * state between calls except the filter, which holds its requested names.
 */
#include "actions/meter_params.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orva {

using json = nlohmann::ordered_json;

// Texts and lists count by length alone, so "0", "false" and [0] are all true.
bool isTruthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            return value.get<double>() != 0.0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
        case json::value_t::binary:
            return !value.empty();
    }
    return false;
}

// A "Params" that is present but not an object also gives the empty object, so callers can look up
// keys without testing the type first.
json paramsOf(const json& command) {
    if (command.is_object()) {
        auto it = command.find("Params");
        if (it != command.end() && it->is_object()) return *it;
    }
    return json::object();
}

// Only an absent key gives the fallback; a member present as null is returned as null.
json paramOr(const json& params, std::string_view key, json fallback) {
    if (!params.is_object()) return fallback;
    auto it = params.find(std::string(key));
    if (it == params.end()) return fallback;
    return *it;
}

std::string missingParameterText(std::string_view key) {
    return "The \"" + std::string(key) + "\" parameter is missing";
}

namespace {

// The serial read as a decimal number (digits only, as meters report serials).
std::optional<std::uint64_t> serialNumber(std::string_view serial) {
    if (serial.empty()) return std::nullopt;
    std::uint64_t number = 0;
    // For an unsigned type from_chars takes neither a sign nor leading blanks. Stopping early, as
    // at the "A" of "12A", or passing 64 bits gives no number.
    auto [end, ec] = std::from_chars(serial.data(), serial.data() + serial.size(), number);
    if (ec != std::errc() || end != serial.data() + serial.size()) return std::nullopt;
    return number;
}

}  // namespace

// An integer item compares by value, so 123 matches the serial "00123", while the text "123" does
// not.
bool serialMatches(std::string_view serial, const json& item) {
    if (item.is_string()) return item.get_ref<const std::string&>() == serial;
    // is_number_integer() is true for unsigned values as well, so this test must come first;
    // otherwise a value above the int64 range would be read as a signed one.
    if (item.is_number_unsigned()) {
        auto number = serialNumber(serial);
        return number && *number == item.get<std::uint64_t>();
    }
    if (item.is_number_integer()) {
        auto value = item.get<std::int64_t>();
        auto number = serialNumber(serial);
        return value >= 0 && number && *number == static_cast<std::uint64_t>(value);
    }
    return false;
}

bool serialListed(std::string_view serial, const json& devices) {
    if (!devices.is_array()) return false;
    for (const auto& item : devices) {
        if (serialMatches(serial, item)) return true;
    }
    return false;
}

std::int64_t historyPeriod(const json& params) {
    constexpr std::int64_t kAbsent = 300;
    constexpr std::int64_t kUnreadable = 3600;
    // A missing period gives 300, whereas one present as null falls through every branch to 3600.
    if (!params.is_object() || !params.contains("period")) return kAbsent;
    const json& value = params.at("period");
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        // 59.9 gives 59, and 0.5 gives 0, which the caller then refuses. NaN and infinity pass
        // through trunc() unchanged and are caught by the next test.
        double number = std::trunc(value.get<double>());
        if (!std::isfinite(number)) return kUnreadable;
        // The limits lie just inside the int64 range of about 9.22e18, because casting a double
        // beyond that range is undefined.
        if (number >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (number <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) {
        // The view points into `params`, so trimming only moves its ends and copies nothing.
        std::string_view text = value.get_ref<const std::string&>();
        auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
        while (!text.empty() && blank(text.front())) text.remove_prefix(1);
        while (!text.empty() && blank(text.back())) text.remove_suffix(1);
        bool signed_ = false;
        // from_chars accepts a leading minus but no plus, so one plus is taken off by hand. The
        // test that follows refuses "++5" and "+-5".
        if (!text.empty() && text.front() == '+') {
            text.remove_prefix(1);
            signed_ = true;
        }
        if (text.empty() || text.front() == '+' || (signed_ && text.front() == '-')) {
            return kUnreadable;
        }
        std::int64_t number = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec == std::errc::result_out_of_range) {
            return text.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
        }
        // A partly read text is unreadable: "12.5" stops at the point and gives 3600, not 12.
        if (ec != std::errc() || end != text.data() + text.size()) return kUnreadable;
        return number;
    }
    return kUnreadable;
}

// Falsy values such as false, "" and [] all become null, which leaves wants() a single case for
// "no filter". A value such as true or 5 throws.
ResultNameFilter::ResultNameFilter(json requested) : requested_(std::move(requested)) {
    if (!isTruthy(requested_)) {
        requested_ = nullptr;
    } else if (!requested_.is_array() && !requested_.is_string()) {
        throw std::invalid_argument("The \"results\" parameter must be a list of result names");
    }
}

bool ResultNameFilter::wants(std::string_view name) const {
    if (requested_.is_null()) return true;
    if (requested_.is_string()) {
        // The requested text is searched for the name, not the other way round: "abc,de" keeps
        // "abc" and "de", but also "ab".
        return requested_.get_ref<const std::string&>().find(name) != std::string::npos;
    }
    // Items that are not texts are passed over, so a list such as [1] keeps no name at all.
    for (const auto& item : requested_) {
        if (item.is_string() && item.get_ref<const std::string&>() == name) return true;
    }
    return false;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give 6 / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap round for fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    // One byte left gives two characters and "==", two give three and "=". The byte 77 becomes the
    // sextets 19 and 16, that is "TQ==".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t group = bytes[i] << 16;
        if (rest == 2) group |= bytes[i + 1] << 8;
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<std::uint8_t> base64Decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    std::size_t count = 0;  // sextets taken
    std::size_t padding = 0;
    for (char c : text) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            throw std::invalid_argument("base64 text holds a character outside ASCII");
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        int value = sextet(c);
        // Skipping comes before the padding test, so a line break after the "=" does no harm,
        // while a further data character there is refused.
        if (value < 0) continue;
        if (padding > 0) throw std::invalid_argument("base64 text has data after its padding");
        group = (group << 6) | static_cast<std::uint32_t>(value);
        // Four sextets make 24 bits; each shift brings one byte to the bottom and the cast cuts
        // off the rest.
        if (++count % 4 == 0) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
        }
    }
    std::size_t rest = count % 4;
    // The padding must fill the last group exactly: two sextets need "==", three need "=", and a
    // whole group takes none. A single sextet has only 6 bits, too few for a byte.
    if (rest == 1 || (rest == 0 && padding != 0) || (rest != 0 && padding != 4 - rest)) {
        throw std::invalid_argument("Incorrect base64 padding");
    }
    // Two sextets hold 12 bits with 8 of data, three hold 18 with 16 of data; the spare low bits
    // are dropped unchecked. "TQ==" gives 19 * 64 + 16 = 1232, and 1232 >> 4 is 77 again.
    if (rest == 2) {
        out.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (rest == 3) {
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return out;
}

}  // namespace orva
