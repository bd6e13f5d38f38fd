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

#include "kx17_poll.hpp"

using namespace orva;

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
            database.append(HistoryRow{serial, t, encodeHistoryValue(bench::kx17Poll(serial, meter, second))});
        }
    }
    database.flush();
    std::printf("planted %d s of history for %d meters\n", seconds, argc - 3);
    return 0;
}
