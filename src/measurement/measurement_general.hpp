#pragma once
// The setup record of one measurement: what the meter's setup answer says about how it measures,
// per profile and for the whole meter. Filled by the setup parser, then only read.

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orva {

struct MeasurementGeneral {
    std::map<int, int> LEQIntegration;  // non-zero: Leq, SEL and rolling names carry the detector
    std::string spectrumFilter;         // "LAeq", "LZeq", "LHPeq", ...
    std::string strintegrationperiod;   // as the meter states it, e.g. "15m"
    int integrationperiod = 0;          // seconds; -1 when the item ends in "0"
    std::map<int, std::string> peakfilters;
    std::map<int, std::string> detectors;
    std::map<int, std::string> filters;
    std::string spectrumtype;       // never filled; the measurement keeps the spectrum type
    std::vector<int> rollingtimes;  // seconds; the position is the rolling index of the results
    int referenceLevel = 1;
    std::map<std::string, std::string> other;  // model extras; "band" = "Full" / "Audio" on KX19

    bool operator==(const MeasurementGeneral&) const = default;
};

// For diagnostics: MeasurementGeneral(LEQIntegration={1: 1}, spectrumFilter='LAeq', ...).
std::string toString(const MeasurementGeneral& g);
inline std::ostream& operator<<(std::ostream& out, const MeasurementGeneral& g) { return out << toString(g); }

using GeneralPtr = std::shared_ptr<const MeasurementGeneral>;

}  // namespace orva
