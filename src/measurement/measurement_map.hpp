#pragma once
// Result code-letter maps: which value kind a results record's first letter stands for, by model
// type code and sound or vibration mode. The letters of a vibration map, in order, also make up
// the meter's vibration results request ("#2,R,P,M,Q,O,?;" and the per-model variants).

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "measurement/measurement_general.hpp"
#include "measurement/value.hpp"

namespace orva {

// Builds one value from the record without its letter, the setup record and the profile number.
// Errors of the kind's constructor (a missing rolling time) pass through.
using ValueConstructor = std::function<std::shared_ptr<Value>(const std::string& text, const GeneralPtr&, int profile)>;

class MeasurementMap {
public:
    virtual ~MeasurementMap() = default;

    // The constructor for `letter` (one character, case-sensitive), or nullptr when absent.
    const ValueConstructor* operator[](std::string_view letter) const;
    // The letters in table order.
    std::vector<std::string> letters() const;
    // "#2," + letters joined by "," + ",?;".
    std::string vibrationRequest() const;

    const char* className() const { return className_; }

protected:
    explicit MeasurementMap(const char* className) : className_(className) {}
    void set(char letter, ValueConstructor make);  // keeps an existing letter's place
    void remove(char letter);

private:
    std::vector<std::pair<char, ValueConstructor>> map_;
    const char* className_;
};

class MeasurementMapFactory {
public:
    // A new map for the type code (exact text) and mode; the mode's default map for other codes.
    static std::unique_ptr<MeasurementMap> create(const std::string& deviceType, bool vibrations = false);
    // The same map, made once and shared: the maps never change, and every parse needs one.
    static const MeasurementMap& shared(const std::string& deviceType, bool vibrations = false);
};

}  // namespace orva
