// A KX17 poll with a 1/3-octave spectrum of 38 bands, as a polling loop builds it: the history
// benchmark and the history planting tool file the same measurements.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "measurement/measurement.hpp"

namespace orva::bench {

inline MeasurementPtr kx17Poll(const std::string& serial, int meter, int second) {
    MeasurementAnswers a;
    a.deviceInfo = DeviceIdentity{serial, "617", "1", "KX17"};
    a.general = "#1,F2:1,C1:1,J3:1,L0,D15m,f2,X;";
    const double level = 40.0 + (second % 300) * 0.1 + meter * 0.01;
    char results[160];
    std::snprintf(results, sizeof results, "#2,1,R%.1f,M%.1f,P%.1f,g%.1f,h%.1f;", level, level + 12.3, level + 41.0,
                  level + 1.1, level + 2.2);
    a.values = results;
    std::snprintf(results, sizeof results, "#2,1,R%.1f,M%.1f;", level - 0.5, level + 11.0);
    a.averaged = results;
    SpectrumData spectrum;
    // Levels come as counts of 0.01 dB.
    for (int band = 0; band < 38; ++band) spectrum.levels.push_back((2000 + band * 37 + (second % 17) + meter) / 100.0);
    spectrum.separation = 0.0;
    spectrum.isFFT = false;
    a.spectrumval = std::move(spectrum);
    a.spectrumtype = "3";
    a.status = "1";
    a.rollingtimes = {900, 3600};
    auto m = Measurement::create(std::move(a));
    m->parse();
    return m;
}

}  // namespace orva::bench
