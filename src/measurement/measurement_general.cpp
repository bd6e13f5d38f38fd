/*
 * Writes a setup record as one line of text for diagnostics, with maps in braces, the list in
 * brackets, strings in quotes and numbers bare.
 */
#include "measurement/measurement_general.hpp"

#include <sstream>

namespace orva {
namespace {

// Gives "{1: 'A', 2: 'C'}" for a map from int to string, and "{}" for an empty one.
template <class Map>
std::string mapText(const Map& map) {
    std::ostringstream out;
    out << '{';
    bool first = true;
    for (const auto& [k, v] : map) {
        out << (first ? "" : ", ");
        // The binding's type is const here, so without decay_t the test for std::string would fail
        // and strings would lose their quotes.
        if constexpr (std::is_same_v<std::decay_t<decltype(k)>, std::string>)
            out << '\'' << k << '\'';
        else
            out << k;
        out << ": ";
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
            out << '\'' << v << '\'';
        else
            out << v;
        first = false;
    }
    out << '}';
    return out.str();
}

}  // namespace

std::string toString(const MeasurementGeneral& g) {
    std::ostringstream out;
    out << "MeasurementGeneral(LEQIntegration=" << mapText(g.LEQIntegration) << ", spectrumFilter='" << g.spectrumFilter
        << "', strintegrationperiod='" << g.strintegrationperiod << "', integrationperiod=" << g.integrationperiod
        << ", peakfilters=" << mapText(g.peakfilters) << ", detectors=" << mapText(g.detectors)
        << ", filters=" << mapText(g.filters) << ", spectrumtype='" << g.spectrumtype << "', rollingtimes=[";
    for (std::size_t i = 0; i < g.rollingtimes.size(); ++i) out << (i ? ", " : "") << g.rollingtimes[i];
    out << "], referenceLevel=" << g.referenceLevel << ", other=" << mapText(g.other) << ")";
    return out.str();
}

}  // namespace orva
