#pragma once
// Base of every result value: a named number (or list of numbers, or flag) with a unit.
//
// Values held by a stored measurement are shared by every reader and never changed; a reader that
// wants another unit converts its own copy (`clone()`, then UnitConverter::convert).

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/text.hpp"

namespace orva {

// A raw value that did not read as a finite number: rendered as the text "N/A".
struct NotAvailable {
    bool operator==(const NotAvailable&) const = default;
};

// A number as a value holds it; `integral` marks a whole result of round_sig, which replies carry
// as an integer (1, not 1.0).
struct Number {
    double v = 0.0;
    bool integral = false;

    bool operator==(const Number&) const = default;
};

// The four forms of a value: "N/A", a number, a list of numbers, a flag.
using ValueData = std::variant<NotAvailable, Number, std::vector<Number>, bool>;

// What a value is built from: text as the meter sent it, a number, a flag, nothing, or a list.
using RawScalar = std::variant<std::monostate, std::string, double, bool>;

class RawValue {
public:
    RawValue() = default;  // nothing: reads as "N/A"
    RawValue(std::nullptr_t) {}
    RawValue(const char* text) : data_(std::in_place_type<RawScalar>, std::in_place_type<std::string>, text) {}
    RawValue(std::string text)
        : data_(std::in_place_type<RawScalar>, std::in_place_type<std::string>, std::move(text)) {}
    RawValue(std::string_view text) : data_(std::in_place_type<RawScalar>, std::in_place_type<std::string>, text) {}
    RawValue(double number) : data_(std::in_place_type<RawScalar>, std::in_place_type<double>, number) {}
    RawValue(int number)
        : data_(std::in_place_type<RawScalar>, std::in_place_type<double>, static_cast<double>(number)) {}
    RawValue(bool flag) : data_(std::in_place_type<RawScalar>, std::in_place_type<bool>, flag) {}
    RawValue(std::vector<RawScalar> list) : data_(std::move(list)) {}
    RawValue(const std::vector<double>& list);
    RawValue(const std::vector<std::string>& list);
    // A value already read (restoring a stored value).
    RawValue(ValueData read) : data_(std::move(read)) {}

    // Reads the raw value: numbers and number texts become doubles (blanks around, sign and
    // exponent allowed); a flag stays a flag; anything else, and any non-finite number, is "N/A".
    // A list reads element by element and is "N/A" as a whole when one element fails.
    ValueData read() const;

private:
    std::variant<RawScalar, std::vector<RawScalar>, ValueData> data_;
};

// Reads one text as a finite double, as the meter's numbers are read; nullopt when it does not.
std::optional<double> readNumber(std::string_view text);

// `x` rounded to `places` decimal places, correctly rounded from the exact double, ties to even.
double roundToPlaces(double x, int places);

class Value {
public:
    virtual ~Value() = default;

    ValueData value;
    ValueData _originalValue;
    std::string unit;
    std::string _originalUnit;
    std::string name;

    virtual std::string construct_name() const = 0;
    // Profile values (sound and vibration kinds) compare equal by name; others only to themselves.
    virtual bool isProfileValue() const { return false; }
    // A ratio read in dB (a crest factor) is no level of a motion: it keeps its dB in every unit.
    virtual bool isRatio() const { return false; }
    // A copy of the same kind; readers convert copies, never the stored value.
    virtual std::unique_ptr<Value> clone() const = 0;

    // {"name", "value", "unit"} in that order.
    virtual nlohmann::ordered_json get() const;
    // name + value + unit with nothing between: "LAeq54.2dB".
    std::string toString() const;
    // "name", "value" or "unit"; any other key gives nullopt.
    std::optional<nlohmann::ordered_json> operator[](std::string_view key) const;

    // Keeps `sig` significant digits of the fractional part; a whole number comes back integral.
    // Throws std::invalid_argument for a non-finite number.
    static Number round_sig(double x, int sig = 2);
    static Number round_sig(const ValueData& x, int sig = 2);  // throws unless a finite number

protected:
    explicit Value(const RawValue& raw, std::string unitText = "dB");
    Value(const Value&) = default;
    Value& operator=(const Value&) = default;
    // Sets `name` from construct_name(); every concrete kind calls it last in its constructor.
    void finishName() { name = construct_name(); }
};

bool operator==(const Value& a, const Value& b);
inline bool operator==(const Value& a, std::string_view text) { return a.name == text; }

struct ValueNameHash {
    std::size_t operator()(const Value& v) const { return std::hash<std::string>{}(v.name); }
};

// JSON form of a value's data: "N/A", a number (integer when integral), a list, a flag.
nlohmann::ordered_json valueDataToJson(const ValueData& data);
// Reverse of valueDataToJson for stored values; throws std::invalid_argument on other JSON.
ValueData valueDataFromJson(const nlohmann::ordered_json& json);

using ValuePtr = std::shared_ptr<const Value>;
using OwnedValue = std::unique_ptr<Value>;

// Gives each kind its clone().
template <class Derived, class Base>
class ValueKind : public Base {
public:
    using Base::Base;
    std::unique_ptr<Value> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

}  // namespace orva
