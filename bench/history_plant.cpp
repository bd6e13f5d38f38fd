// Plants history into a "buffer.db": for each meter given, one poll per second ending now, as a
// simulated meter of its model sends them while it measures. bench/service_memory.sh starts the
// service on it.
// Usage: history_plant <buffer.db> <seconds> <type>:<serial>...

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measurement/history_database.hpp"
#include "measurement/last_value_container_record.hpp"
#include "measurement/measurement.hpp"

#include "sim/sim_polls.hpp"

using namespace orva;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <buffer.db> <seconds> <type>:<serial>...\n", argv[0]);
        return 2;
    }
    // The values of a minute of polls come round again: enough to keep every row its own size.
    constexpr int kDistinctPolls = 60;
    const int seconds = std::atoi(argv[2]);
    HistoryDatabase::Options options;
    options.commitRows = 5000;
    HistoryDatabase database(argv[1], options);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int meter = 3; meter < argc; ++meter) {
        const std::string entry = argv[meter];
        const auto colon = entry.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "history_plant: %s is not <type>:<serial>\n", entry.c_str());
            return 2;
        }
        const std::string serial = entry.substr(colon + 1);
        const auto polls = sim::simPolls(entry.substr(0, colon), serial, kDistinctPolls);
        if (polls.empty()) {
            std::fprintf(stderr, "history_plant: the meter %s gave no poll\n", entry.c_str());
            return 1;
        }
        std::vector<std::string> rows;
        for (const auto& poll : polls) rows.push_back(encodeHistoryValue(poll));
        for (int second = 0; second < seconds; ++second) {
            // Whole seconds back from now, the newest a second old.
            const double t = now - static_cast<double>(seconds - second);
            database.append(HistoryRow{serial, t, rows[static_cast<std::size_t>(second) % rows.size()]});
        }
    }
    database.flush();
    std::printf("planted %d s of history for %d meters\n", seconds, argc - 3);
    return 0;
}
