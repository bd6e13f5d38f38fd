// Plants a full hour of history into a "buffer.db": for each serial given, one KX17 poll with a
// 1/3-octave spectrum of 38 bands per second, ending now. bench/service_memory.sh starts the
// service on it.
// Usage: history_plant <buffer.db> <seconds> <serial>...

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measurement/history_database.hpp"
#include "measurement/last_value_container_record.hpp"
#include "measurement/measurement.hpp"

namespace {

using namespace orva;

MeasurementPtr poll(const std::string& serial, int meter, int second) {
    MeasurementAnswers a;
    a.deviceInfo = DeviceIdentity{serial, "617", "1", "KX17"};
    a.general = "#1,F2:1,C1:1,J3:1,L0,D15m,f2,X;";
    const double level = 40.0 + (second % 300) * 0.1 + meter * 0.01;
    char results[200];
    std::snprintf(results, sizeof results, "#2,1,R%.1f,M%.1f,P%.1f,N%.1f,S%.1f,U%.1f,g%.1f,h%.1f;", level,
                  level + 12.3, level + 41.0, level - 3.0, level + 0.5, level + 7.1, level + 1.1, level + 2.2);
    a.values = results;
    std::snprintf(results, sizeof results, "#2,1,R%.1f,M%.1f;", level - 0.5, level + 11.0);
    a.averaged = results;
    SpectrumData spectrum;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <buffer.db> <seconds> <serial>...\n", argv[0]);
        return 2;
    }
    const int seconds = std::atoi(argv[2]);
    HistoryDatabase::Options options;
    options.commitRows = 5000;
    HistoryDatabase database(argv[1], options);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int meter = 0; meter + 3 < argc; ++meter) {
        const std::string serial = argv[meter + 3];
        for (int second = 0; second < seconds; ++second) {
            // Whole seconds back from now, the newest a second old.
            const double t = now - static_cast<double>(seconds - second);
            database.append(HistoryRow{serial, t, encodeHistoryValue(poll(serial, meter, second))});
        }
    }
    database.flush();
    std::printf("planted %d s of history for %d meters\n", seconds, argc - 3);
    return 0;
}
