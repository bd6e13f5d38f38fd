/*
 * Turns the meter's raw setup and results texts into a MeasurementGeneral and into lists of values
 * per profile. The setup is parsed first, since the value constructors take the finished setup
 * record: the answer is split, its profiles are counted and its items go one by one through a
 * GeneralParser. The results are then split at the profile numbers, and each item is built through
 * the model's letter map. An item that fails is logged and passed over, so the rest of the answer
 * is still read.
 */
#include "measurement/measurement_parser.hpp"

#include <limits>
#include <stdexcept>

#include "core/text.hpp"
#include "device/meter_models.hpp"
#include "measurement/measurement_map.hpp"
#include "measurement/parse_log.hpp"
#include "measurement/unit_converter.hpp"

namespace orva {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal whole number with optional blanks around it and an optional sign.
long long readInt(std::string_view text) {
    // Copies the view before the trimming below, so that the message quotes the text as it was
    // given.
    const auto invalid = [original = text] {
        return std::invalid_argument("invalid literal for int() with base 10: '" + std::string(original) + "'");
    };
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) throw invalid();
    long long out = 0;
    for (char c : text) {
        if (!isDigit(c)) throw invalid();
        // Tested before multiplying, so the result stays within int and the callers' casts lose
        // nothing: after 214748364 a next digit of 7 passes and 8 throws.
        if (out > (std::numeric_limits<int>::max() - (c - '0')) / 10)
            throw std::overflow_error("integer too large: '" + std::string(text) + "'");
        out = out * 10 + (c - '0');
    }
    return negative ? -out : out;
}

// Throws on a short item such as a bare "f"; fillValues catches and logs it.
char at(const std::string& s, std::size_t i) {
    if (i >= s.size()) throw std::out_of_range("string index out of range");
    return s[i];
}

const std::string& lookup(const std::map<std::string, std::string>& table, const std::string& key) {
    const auto it = table.find(key);
    if (it == table.end()) throw std::out_of_range("'" + key + "'");
    return it->second;
}

// The profile p of an item "<lead><any one char>:<p>" (p in decimal, no leading zero) when
// 1 <= p <= profiles; nullopt for any other item.
std::optional<int> profileItem(const std::string& item, char lead, int profiles) {
    // "F2:1" is the shortest item that fits. The size test has to come first, as it covers the
    // indexing here and digits.front() below.
    if (item.size() < 4 || item[0] != lead || item[2] != ':' || item[1] == '\n') return std::nullopt;
    const std::string_view digits = std::string_view(item).substr(3);
    // Nine digits at most keep p within int.
    if (digits.size() > 9 || digits.front() == '0') return std::nullopt;
    int p = 0;
    for (char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        p = p * 10 + (c - '0');
    }
    if (p < 1 || p > profiles) return std::nullopt;
    return p;
}

// An item that holds only a profile number starts that profile's items.
std::optional<int> profileMarker(const std::string& item) {
    // "0" counts as a marker for profile 0, while "01" and numbers of five or more digits are
    // ordinary items.
    if (item.empty() || item.size() > 4 || (item.size() > 1 && item.front() == '0')) return std::nullopt;
    int n = 0;
    for (char c : item) {
        if (!isDigit(c)) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

const std::map<char, int>& timeMultipliers() {
    static const std::map<char, int> table{{'s', 1}, {'m', 60}, {'h', 3600}};
    return table;
}

}  // namespace

// This table and the peak filter and detector tables are keyed by an item's first two characters,
// so "F2:1" is looked up as "F2". The spectrum table is keyed by the single character after "f".
const std::map<std::string, std::string>& MeasurementMaps::filternames() {
    static const std::map<std::string, std::string> t{{"F2", "A"}, {"F3", "C"}, {"F1", "Z"}, {"F5", "B"}, {"F6", "LF"}};
    return t;
}
const std::map<std::string, std::string>& MeasurementMaps::spectrumfilters() {
    static const std::map<std::string, std::string> t{{"0", "HP"}, {"1", "Z"}, {"2", "A"},
                                                      {"3", "C"},  {"5", "B"}, {"6", "LF"}};
    return t;
}
const std::map<std::string, std::string>& MeasurementMaps::peakfilternames() {
    static const std::map<std::string, std::string> t{{"J2", "A"}, {"J3", "C"}, {"J1", "Z"}, {"J5", "B"}, {"J6", "LF"}};
    return t;
}
const std::map<std::string, std::string>& MeasurementMaps::detecorsnames() {
    static const std::map<std::string, std::string> t{{"C2", "S"}, {"C0", "I"}, {"C1", "F"}};
    return t;
}

MeasurementGeneral GeneralParser::parseGeneral(const std::vector<std::string>& values,
                                               const MeasurementContext& context, int profiles_number) const {
    MeasurementGeneral r;
    // The cap also holds for a caller that passes its own count, and it bounds the loop in
    // LEQDetector.
    fillValues(values, context, std::min(profiles_number, kMaxProfiles), r);
    return r;
}

void GeneralParser::fillValues(const std::vector<std::string>& values, const MeasurementContext& context,
                               int profiles_number, MeasurementGeneral& r) const {
    for (const auto& value : values) {
        // Each item has its own try, so a failure ends that item alone. Whatever the item had
        // already written to r stays there.
        try {
            fillSingleValue(context, profiles_number, r, value);
        } catch (const std::exception& e) {
            logParseError("Error parsing " + value + " genral " + e.what());
        }
    }
}

void GeneralParser::fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                                    const std::string& value) const {
    // Runs before the check for an empty value, so any LEQDetector has to cope with one itself.
    LEQDetector(profiles_number, r, value);
    if (value.empty()) return;
    const char lead = value.front();
    if (lead == 'f') {
        // "f2" gives "LAeq" and "f0" gives "LHPeq".
        r.spectrumFilter = "L" + lookup(MeasurementMaps::spectrumfilters(), std::string(1, at(value, 1))) + "eq";
    }
    if (lead == 'D') {
        const char last = value.back();
        if (last != '0') {
            // "D15m" keeps "15m" as text, reads 15 from between the "D" and the unit, and
            // multiplies by 60 to give 900 seconds.
            r.strintegrationperiod = value.substr(1);
            const std::string_view middle =
                value.size() >= 2 ? std::string_view(value).substr(1, value.size() - 2) : "";
            r.integrationperiod = static_cast<int>(readInt(middle));
            const auto m = timeMultipliers().find(last);
            if (m == timeMultipliers().end()) throw std::out_of_range("'" + std::string(1, last) + "'");
            // Multiplied as long long, because a count that fits int can exceed it once scaled:
            // "D600000h" comes to 2160000000 seconds and is refused below.
            const long long seconds = static_cast<long long>(r.integrationperiod) * m->second;
            if (seconds > std::numeric_limits<int>::max() || seconds < std::numeric_limits<int>::min())
                throw std::overflow_error("integration period too large");
            r.integrationperiod = static_cast<int>(seconds);
        } else {
            r.integrationperiod = -1;
        }
    }
    if (value.rfind("Xa", 0) == 0) {
        // Takes the last character alone, so "Xa3" sets 3, while a bare "Xa" throws on the letter.
        r.referenceLevel = static_cast<int>(readInt(std::string_view(value).substr(value.size() - 1)));
    }
    // "F2:1" sets filters[1] to "A". Where the model has filterNamesPeak it sets peakfilters[1]
    // too, and if a J item names the same profile, the later of the two wins.
    if (auto p = profileItem(value, 'F', profiles_number)) {
        const auto& letters = lookup(MeasurementMaps::filternames(), value.substr(0, 2));
        r.filters[*p] = letters;
        if (meterModel(context.deviceInfo.type).filterNamesPeak) r.peakfilters[*p] = letters;
    }
    if (auto p = profileItem(value, 'J', profiles_number)) {
        r.peakfilters[*p] = lookup(MeasurementMaps::peakfilternames(), value.substr(0, 2));
    }
    if (auto p = profileItem(value, 'C', profiles_number)) {
        r.detectors[*p] = lookup(MeasurementMaps::detecorsnames(), value.substr(0, 2));
    }
}

// One setting serves the whole meter: "L1" with three profiles stores 1 for each of them. With a
// count of 0 the item is ignored.
void GeneralParser::LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const {
    if (value.empty() || value.front() != 'L' || profiles_number < 1) return;
    const int setting = static_cast<int>(readInt(std::string_view(value).substr(1)));
    for (int p = 1; p <= profiles_number; ++p) r.LEQIntegration[p] = setting;
}

// Here the item names its profile: "L1:2" stores 1 for profile 2 and leaves the others alone.
void General24Parser::LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const {
    if (auto p = profileItem(value, 'L', profiles_number)) {
        r.LEQIntegration[*p] = static_cast<int>(readInt(std::string_view(value).substr(1, 1)));
    }
}

// Notes the band, then passes every item on to the base parser, which reads the common ones. An
// "A" item with another ending leaves the band as it was.
void General19Parser::fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                                      const std::string& value) const {
    if (!value.empty() && value.front() == 'A') {
        if (value.back() == '0') r.other["band"] = "Full";
        if (value.back() == '1') r.other["band"] = "Audio";
    }
    GeneralParser::fillSingleValue(context, profiles_number, r, value);
}

ProfileValues MeasurementParser::parse_measurement(std::string_view strmeasurement, const GeneralPtr& general,
                                                   const MeasurementContext& context) const {
    if (strmeasurement.empty() || strmeasurement == "#2,?;") return {};
    // Drops the two-character head, so "#2,1,P80.1;" becomes ",1,P80.1" once the closing ";" is
    // gone too.
    std::string_view body = strmeasurement.size() > 2 ? strmeasurement.substr(2) : std::string_view();
    // Only a closing ";" is dropped: an answer cut short keeps its last item whole.
    if (!body.empty() && body.back() == ';') body.remove_suffix(1);
    return parse_profiles(splitProfiles(body), general, context);
}

// ",1,P80.1,M81.0,2,P79.5" gives profile 1 the items "P80.1" and "M81.0", and profile 2 the item
// "P79.5". With no profile number at all, everything goes under profile 0.
std::map<int, std::vector<std::string>> MeasurementParser::splitProfiles(std::string_view body) const {
    std::map<int, std::vector<std::string>> out;
    std::vector<std::string> beforeFirst;
    std::vector<std::string>* current = &beforeFirst;
    bool sawMarker = false;
    for (auto& item : splitText(body, ',')) {
        if (auto marker = profileMarker(item)) {
            // Adding to a std::map doesn't move its other entries, so this pointer stays valid. A
            // number seen twice continues the same list.
            current = &out[*marker];
            sawMarker = true;
            continue;
        }
        current->push_back(std::move(item));
    }
    if (!sawMarker) {
        out[0] = std::move(beforeFirst);
        return out;
    }
    // The first item is the separator after the head; anything else before the first profile
    // number is kept under profile 0 rather than lost.
    if (!beforeFirst.empty() && beforeFirst.front().empty()) beforeFirst.erase(beforeFirst.begin());
    if (!beforeFirst.empty()) {
        auto& zero = out[0];
        // Put in front, which keeps the order of the answer when it also holds a "0" marker of its
        // own.
        zero.insert(zero.begin(), beforeFirst.begin(), beforeFirst.end());
    }
    return out;
}

ProfileValues MeasurementParser::parse_profiles(const std::map<int, std::vector<std::string>>& profiles,
                                                const GeneralPtr& general, const MeasurementContext& context) const {
    const MeasurementMap& map =
        MeasurementMapFactory::shared(context.deviceInfo.type, context.type == MeasurementType::VIBRATION);
    ProfileValues out;
    for (const auto& [p, items] : profiles) {
        // Made before any item is read, so a profile whose items all fail still appears, with an
        // empty list.
        auto& list = out[p];
        list.reserve(items.size());
        for (const auto& item : items) {
            try {
                // An empty item has no letter to look up; the throw sends it to the log below. A
                // letter that the map lacks is skipped without a log entry.
                if (item.empty()) throw std::out_of_range("string index out of range");
                const ValueConstructor* make = map[std::string_view(item).substr(0, 1)];
                if (make == nullptr) continue;
                // "P80.1" under profile 1 calls the constructor for "P" with "80.1", the setup
                // record and 1.
                list.push_back((*make)(item.substr(1), general, p));
            } catch (const std::exception& e) {
                logParseError(std::string("Error creating measurement value ") + e.what());
            }
        }
    }
    return out;
}

// Sound has one unit, vibration takes the model's choice of acceleration or velocity, and METEO
// yields nullopt, which callers have to handle.
std::optional<std::string> MeasurementParser::getDesiredUnit(const MeasurementContext& context) {
    switch (context.type) {
        case MeasurementType::SOUND:
            return std::string(kUnitDb);
        case MeasurementType::VIBRATION:
            return std::string(meterModel(context.deviceInfo.type).vibrationUnit == VibrationUnit::acceleration
                                   ? kUnitAcceleration
                                   : kUnitVelocity);
        case MeasurementType::METEO:
            break;
    }
    return std::nullopt;
}

MeasurementGeneral MeasurementParser::parseGeneral(std::string_view strmeasurement, const MeasurementContext& context,
                                                   const GeneralParser* parser) const {
    static const GeneralParser sharedDefault;
    // Drops a three-character head, so "#1,F2:1,F3:2;" leaves the items "F2:1" and "F3:2".
    std::string_view rest = strmeasurement.size() > 3 ? strmeasurement.substr(3) : std::string_view();
    // The closing ";" belongs to the answer, not to its last item.
    if (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
    const auto items = splitText(rest, ',');
    // Counted over all the items before the first is parsed, because an "L" item is spread over
    // every profile and may stand ahead of the "F" items.
    const int profiles = get_profiles_number(items);
    return (parser != nullptr ? *parser : sharedDefault).parseGeneral(items, context, profiles);
}

// Takes the highest number that ends an "F" item: "F2:1" and "F3:3" give 3. Without such items the
// count is 0, and the parser then accepts no per-profile item.
int MeasurementParser::get_profiles_number(const std::vector<std::string>& general_values) {
    int best = 0;
    for (const auto& item : general_values) {
        if (item.size() < 2 || item.front() != 'F' || !isDigit(item.back())) continue;
        std::size_t start = item.size();
        while (start > 1 && isDigit(item[start - 1])) --start;
        long long n = 0;
        // Stops once n passes kMaxProfiles, so a long run of digits can't overflow.
        for (std::size_t i = start; i < item.size() && n <= kMaxProfiles; ++i) n = n * 10 + (item[i] - '0');
        best = std::max(best, static_cast<int>(std::min<long long>(n, kMaxProfiles)));
    }
    return best;
}

}  // namespace orva
