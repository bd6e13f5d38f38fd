// Reads every stored row of a "buffer.db" once, as the latest-value store rebuilds the seconds of
// a history answer (the row's text read by identifier, a few at a time, decoded and parsed), and
// prints how long that took, in CPU and on the clock: the least any history answer over those
// rows can cost.
// Usage: history_read <buffer.db>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "measurement/history_database.hpp"
#include "measurement/last_value_container_record.hpp"

using namespace orva;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <buffer.db>\n", argv[0]);
        return 2;
    }
    constexpr std::size_t kBatch = 32;  // as the store reads them
    HistoryDatabase database(argv[1]);
    std::vector<std::int64_t> rowids;
    database.loadIndex([&](HistoryIndexRow&& row) {
        if (row.kind == HistoryIndexRow::Kind::stored) rowids.push_back(row.rowid);
    });
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    std::size_t bytes = 0;
    std::size_t measurements = 0;
    for (std::size_t i = 0; i < rowids.size(); i += kBatch) {
        const std::vector<std::int64_t> batch(
            rowids.begin() + static_cast<std::ptrdiff_t>(i),
            rowids.begin() + static_cast<std::ptrdiff_t>(std::min(i + kBatch, rowids.size())));
        for (const auto& value : database.readValues(batch)) {
            if (!value) continue;
            bytes += value->size();
            if (auto decoded = decodeHistoryValue(*value); decoded && *decoded) ++measurements;
        }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    std::printf(
        "history_read: %zu rows (%.1f MB) read and rebuilt into %zu measurements with %.2f s of CPU in %.2f s\n",
        rowids.size(), bytes / 1e6, measurements, cpu, took);
    return 0;
}
