/*
 * Reads raw scalars, texts and lists into the four forms of ValueData and writes those out as text
 * or JSON. RawValue::read() decides the form, and a Value keeps the result twice: as current data,
 * which may be converted, and as the first reading. The rounding helpers here also serve the
 * spectrum labels and the unit conversion.
 */
#include "measurement/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace orva {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<double> finiteOrNothing(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

// Gives nothing for whatever is no finite number. A flag counts as 1 or 0 inside a list only;
// read() deals with a lone flag before it gets here.
std::optional<Number> readScalar(const RawScalar& scalar, bool inList) {
    if (const auto* text = std::get_if<std::string>(&scalar)) {
        if (auto x = readNumber(*text)) return Number{*x};
        return std::nullopt;
    }
    if (const auto* number = std::get_if<double>(&scalar)) {
        if (auto x = finiteOrNothing(*number)) return Number{*x};
        return std::nullopt;
    }
    if (const auto* flag = std::get_if<bool>(&scalar)) {
        if (inList) return Number{*flag ? 1.0 : 0.0};
    }
    return std::nullopt;
}

std::string dataText(const ValueData& data) {
    struct Visitor {
        std::string operator()(const NotAvailable&) const { return "N/A"; }
        std::string operator()(const Number& n) const {
            // The bound keeps the cast within the range of long long, which ends near 9.22e18;
            // larger numbers are written as doubles.
            if (n.integral && std::fabs(n.v) < 9.0e18) return std::to_string(static_cast<long long>(n.v));
            return shortestRepr(n.v);
        }
        std::string operator()(const std::vector<Number>& list) const {
            std::string out = "[";
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i > 0) out += ", ";
                // Calls the overload for a single number, so list elements look like lone numbers:
                // [1, 2.5].
                out += (*this)(list[i]);
            }
            return out + "]";
        }
        std::string operator()(bool flag) const { return flag ? "True" : "False"; }
    };
    return std::visit(Visitor{}, data);
}

nlohmann::ordered_json numberToJson(const Number& n) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(n.v)) return "N/A";
    if (n.integral && std::fabs(n.v) < 9.0e18) return static_cast<std::int64_t>(n.v);
    return n.v;
}

}  // namespace

// The whole text must be one finite number, apart from blanks around it: " +3.5 " reads as 3.5,
// while "+-3", "12 dB", "inf" and an empty text give nothing.
std::optional<double> readNumber(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // from_chars takes a leading "-" but not "+"; a second sign is not a number.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    }
    double x = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
    // Comes before the range check, so an overflowing number followed by other text is refused
    // here. A text that does not start as a number also ends here, because ptr then stays at its
    // beginning.
    if (ptr != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as the nearest tiny number or zero; overflow is no finite number.
        const std::string copy(text);
        // from_chars leaves x untouched when out of range, so strtod reads the text again, from a
        // copy because it needs a terminating zero. "1e-400" becomes 0, and "1e999" becomes
        // infinity and then nothing.
        x = std::strtod(copy.c_str(), nullptr);
        return finiteOrNothing(x);
    }
    if (ec != std::errc()) return std::nullopt;
    return finiteOrNothing(x);
}

double roundToPlaces(double x, int places) {
    if (!std::isfinite(x)) return x;
    // Caps the buffer size; a number asked for with more places comes back unrounded.
    if (places > 400) return x;
    if (places < 0) places = 0;
    // printf rounds the exact binary value, ties to even, which is what the meters' texts need.
    std::string buf(static_cast<std::size_t>(places) + 330, '\0');
    // The 330 spare characters hold the longest double, which has 309 digits before the point,
    // with its sign, point and terminator. 1.005 to two places gives 1.0, because its binary value
    // lies just below the tie.
    const int n = std::snprintf(buf.data(), buf.size(), "%.*f", places, x);
    buf.resize(static_cast<std::size_t>(n));
    return std::strtod(buf.c_str(), nullptr);
}

RawValue::RawValue(const std::vector<double>& list) {
    std::vector<RawScalar> scalars(list.begin(), list.end());
    data_ = std::move(scalars);
}

// The texts are kept as they are and only parsed by read().
RawValue::RawValue(const std::vector<std::string>& list) {
    std::vector<RawScalar> scalars;
    scalars.reserve(list.size());
    for (const auto& s : list) scalars.emplace_back(s);
    data_ = std::move(scalars);
}

ValueData RawValue::read() const {
    // Data that was read before passes through without a second look.
    if (const auto* read = std::get_if<ValueData>(&data_)) return *read;
    if (const auto* list = std::get_if<std::vector<RawScalar>>(&data_)) {
        std::vector<Number> out;
        out.reserve(list->size());
        for (const auto& element : *list) {
            auto n = readScalar(element, true);
            // One unreadable element makes the whole list "N/A", so positions never shift; an
            // empty list stays an empty list.
            if (!n) return NotAvailable{};
            out.push_back(*n);
        }
        return out;
    }
    const auto& scalar = std::get<RawScalar>(data_);
    // Tested before readScalar(), which gives nothing for a flag outside a list.
    if (const auto* flag = std::get_if<bool>(&scalar)) return *flag;
    if (auto n = readScalar(scalar, false)) return *n;
    return NotAvailable{};
}

// The first reading and first unit are copied from the members set just before them. Members are
// initialised in the order of their declaration, so value and unit must stay declared ahead of
// their _original counterparts.
Value::Value(const RawValue& raw, std::string unitText)
    : value(raw.read()), _originalValue(value), unit(std::move(unitText)), _originalUnit(unit) {}

nlohmann::ordered_json Value::get() const {
    // Built as one object of three entries: replies render thousands of these per second.
    nlohmann::ordered_json::object_t entries;
    entries.reserve(3);
    entries.emplace_back("name", name);
    entries.emplace_back("value", valueDataToJson(value));
    entries.emplace_back("unit", unit);
    return nlohmann::ordered_json(std::move(entries));
}

std::string Value::toString() const { return name + dataText(value) + unit; }

std::optional<nlohmann::ordered_json> Value::operator[](std::string_view key) const {
    if (key == "name") return nlohmann::ordered_json(name);
    if (key == "value") return valueDataToJson(value);
    if (key == "unit") return nlohmann::ordered_json(unit);
    return std::nullopt;
}

// Keeps sig significant digits of the fraction, not of the whole number. With sig 3, 12.3456 has
// the fraction 0.3456, so d is 3 + 1 - 1 = 3 and the result 12.346; 0.00123456 gives d = 5 and
// 0.00123.
Number Value::round_sig(double x, int sig) {
    if (std::isnan(x)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(x)) throw std::invalid_argument("cannot convert float infinity to integer");
    const double t = std::trunc(x);
    // Whole numbers must leave here, since the logarithm of a zero fraction is minus infinity and
    // has no int value. Negative zero becomes plain zero.
    if (x == t) return Number{t == 0.0 ? 0.0 : t, true};
    const double f = std::fabs(x - t);
    const int d = sig - static_cast<int>(std::floor(std::log10(f))) - 1;
    return Number{roundToPlaces(x, d), false};
}

Number Value::round_sig(const ValueData& x, int sig) {
    if (const auto* n = std::get_if<Number>(&x)) return round_sig(n->v, sig);
    throw std::invalid_argument("could not convert value to float: '" + dataText(x) + "'");
}

// Compares names and not data: two separate objects are equal only if their names match and at
// least one is a profile value.
bool operator==(const Value& a, const Value& b) {
    if (&a == &b) return true;
    return (a.isProfileValue() || b.isProfileValue()) && a.name == b.name;
}

nlohmann::ordered_json valueDataToJson(const ValueData& data) {
    struct Visitor {
        nlohmann::ordered_json operator()(const NotAvailable&) const { return "N/A"; }
        nlohmann::ordered_json operator()(const Number& n) const { return numberToJson(n); }
        nlohmann::ordered_json operator()(const std::vector<Number>& list) const {
            auto out = nlohmann::ordered_json::array();
            for (const auto& n : list) out.push_back(numberToJson(n));
            return out;
        }
        nlohmann::ordered_json operator()(bool flag) const { return flag; }
    };
    return std::visit(Visitor{}, data);
}

// Accepts the forms a value can take and throws std::invalid_argument for anything else, null and
// objects included.
ValueData valueDataFromJson(const nlohmann::ordered_json& json) {
    auto number = [](const nlohmann::ordered_json& j) -> Number {
        // The JSON type decides the integral mark: 5 sets it and 5.0 does not, so each is written
        // back in the form it had.
        if (j.is_number_integer()) return Number{j.get<double>(), true};
        if (j.is_number_float()) {
            const double v = j.get<double>();
            if (!std::isfinite(v)) throw std::invalid_argument("stored value is not finite");
            return Number{v, false};
        }
        throw std::invalid_argument("stored value is not a number");
    };
    if (json.is_string()) {
        if (json.get_ref<const std::string&>() == "N/A") return NotAvailable{};
        throw std::invalid_argument("stored value is an unknown text");
    }
    if (json.is_boolean()) return json.get<bool>();
    if (json.is_number()) return number(json);
    if (json.is_array()) {
        std::vector<Number> list;
        list.reserve(json.size());
        // Elements must be numbers; a text or flag inside a list throws.
        for (const auto& element : json) list.push_back(number(element));
        return list;
    }
    throw std::invalid_argument("stored value has an unknown form");
}

}  // namespace orva
