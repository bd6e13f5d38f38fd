#pragma once
// Parsers of the meter's setup answer (reply to "#1;") and results answers ("#2,...;").
//
// Meter answers are outside input: every item is handled under its own guard, a bad item is
// logged and skipped, and no answer can make the parse loop or allocate beyond its own size.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/measurement_context.hpp"
#include "measurement/measurement_general.hpp"
#include "measurement/value.hpp"

namespace orva {

// Per-profile result values of one answer, by ascending profile number.
using ProfileValues = std::map<int, std::vector<ValuePtr>>;

// The meter's code tables for the setup items.
struct MeasurementMaps {
    static const std::map<std::string, std::string>& filternames();      // "F2" -> "A", ...
    static const std::map<std::string, std::string>& spectrumfilters();  // "2" -> "A", ...
    static const std::map<std::string, std::string>& peakfilternames();  // "J3" -> "C", ...
    static const std::map<std::string, std::string>& detecorsnames();    // "C1" -> "F", ...
};

// Profile counts above this are taken as this many: a setup answer cannot make a parse run long.
inline constexpr int kMaxProfiles = 32;

class GeneralParser {
public:
    virtual ~GeneralParser() = default;

    MeasurementGeneral parseGeneral(const std::vector<std::string>& values, const MeasurementContext& context,
                                    int profiles_number = 3) const;

protected:
    void fillValues(const std::vector<std::string>& values, const MeasurementContext& context, int profiles_number,
                    MeasurementGeneral& r) const;
    virtual void fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                                 const std::string& value) const;
    virtual void LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const;
};

// KX24: Leq integration per profile, "L<code>:<profile>".
class General24Parser : public GeneralParser {
protected:
    void LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const override;
};

// KX19: the band item "A...0" (Full) / "A...1" (Audio) on top of the common items.
class General19Parser : public GeneralParser {
protected:
    void fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                         const std::string& value) const override;
};

class MeasurementParser {
public:
    // "" and "#2,?;" give an empty map. The "#2" head and the closing ";" are dropped; every
    // all-digit item starts the profile it names; items before the first such item belong to
    // profile 0 (a leading empty item there is the separator after the head and is dropped).
    ProfileValues parse_measurement(std::string_view strmeasurement, const GeneralPtr& general,
                                    const MeasurementContext& context) const;

    // The items of each profile, in answer order.
    std::map<int, std::vector<std::string>> splitProfiles(std::string_view body) const;

    ProfileValues parse_profiles(const std::map<int, std::vector<std::string>>& profiles, const GeneralPtr& general,
                                 const MeasurementContext& context) const;

    // "dB" for sound; for vibration the unit the model's row names ("m/s²" or "mm/s"); nullopt for
    // weather.
    static std::optional<std::string> getDesiredUnit(const MeasurementContext& context);

    // The setup record from the setup answer; `parser` null means the shared GeneralParser.
    MeasurementGeneral parseGeneral(std::string_view strmeasurement, const MeasurementContext& context,
                                    const GeneralParser* parser = nullptr) const;

    // The largest number ending an item that begins with "F", capped at kMaxProfiles.
    static int get_profiles_number(const std::vector<std::string>& general_values);
};

}  // namespace orva
