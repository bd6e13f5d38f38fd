// The history row of each model as a measuring simulated meter's polls make it: its size, and the
// time to rebuild a measurement from it. Then 50 meters at one measurement a second for one
// simulated hour through the latest-value store: consumer cost, burst append rate, size of
// "buffer.db", resident memory of the whole history and the reload time at start. Prints its
// figures; no assertions.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measurement/last_value_container.hpp"
#include "measurement/measurement.hpp"

#include "kx17_poll.hpp"
#include "measurement/last_value_container_record.hpp"
#include "sim/sim_polls.hpp"

namespace {

using namespace orva;
namespace fs = std::filesystem;

// Meter numbers 0 to 49 become the serials 100000 to 100049.
constexpr int kMeters = 50;
// Simulated seconds: the loop in main runs as fast as the store files the polls, not in real time.
constexpr int kSeconds = 3600;

// Stands still until advance() is called, so a simulated second lasts as long as the store needs
// to file its batch.
class SimulatedClock final : public TrustedClock {
public:
    explicit SimulatedClock(double t) : t_(t) {}
    double nowEpochSeconds() override { return t_; }
    void advance(double dt) { t_ += dt; }

private:
    double t_;  // only the driving thread changes it, between idle points
};

// CPU of the whole process, user and system. With threadCpuSeconds() subtracted, what is left
// belongs to the threads other than the caller.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The second number of statm is the resident size in pages, hence the multiplication by the page
// size. If the file can't be read the result is 0.
long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A file that isn't there counts as 0 bytes instead of throwing, which matters for the "-wal"
// file, as it need not exist.
std::uintmax_t fileSize(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

}  // namespace

// Encodes the polls of a model once, then times decoding alone; building the polls and encoding
// them stay outside the clock.
void rowSizes() {
    constexpr int kPolls = 20;
    std::printf("history: rows per model (%d polls of a measuring simulated meter each)\n", kPolls);
    std::vector<std::string> models;
    for (const auto& type : sim::realMeterMix()) {
        // Compares with the previous model alone, so a type is listed once as long as the mix
        // keeps its meters next to each other.
        if (models.empty() || models.back() != type) models.push_back(type);
    }
    for (const auto& type : models) {
        const auto polls = sim::simPolls(type, "ROW" + type, kPolls);
        std::vector<std::string> rows;
        std::size_t bytes = 0;
        for (const auto& poll : polls) {
            rows.push_back(encodeHistoryValue(poll));
            bytes += rows.back().size();
        }
        const auto t0 = std::chrono::steady_clock::now();
        // Five rounds over the rows make the time long enough to divide: 20 polls give 100
        // decodes, and `each` is the mean of them.
        for (int round = 0; round < 5; ++round) {
            for (const auto& row : rows) (void)decodeHistoryValue(row);
        }
        const double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                            (5.0 * static_cast<double>(rows.size()));
        // Scaled to an hour at one row a second when printed: 10,000 bytes a row would show as
        // 36.0 MB.
        const double rowBytes = static_cast<double>(bytes) / static_cast<double>(rows.size());
        std::printf("history:   %s  %7.0f bytes a row, %6.0f us to rebuild it, an hour %6.1f MB\n", type.c_str(),
                    rowBytes, each * 1e6, rowBytes * kSeconds / 1e6);
    }
}

int main() {
    rowSizes();
    const fs::path dir = fs::temp_directory_path() / ("orva-bench-history-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "buffer.db";
    const double start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The options share this clock with all three stores below. It stands at start + 3600 after
    // the first block and is not moved again, so the reloaded history is as old as when it was
    // filed.
    auto clock = std::make_shared<SimulatedClock>(start);

    LastValueContainer::Options options;
    options.databasePath = file;
    options.clock = clock;

    // Read after rowSizes() and before the store exists, so memory the process already holds is
    // not charged to the history.
    const long rssBefore = residentBytes();
    double consumerCpu = 0.0;
    double wall = 0.0;
    {
        // The block ends this store's life before the next one opens the same file.
        LastValueContainer store(options);
        // The slots are moved from when queued and filled afresh in the next simulated second.
        std::vector<MeasurementPtr> batch(kMeters);
        for (int second = 0; second < kSeconds; ++second) {
            for (int meter = 0; meter < kMeters; ++meter)
                batch[meter] = bench::kx17Poll(std::to_string(100000 + meter), meter, second);
            // Only the store's threads count: the polls above are the loops' work.
            const double cpu0 = cpuSeconds();
            const double main0 = threadCpuSeconds();
            const auto wall0 = std::chrono::steady_clock::now();
            for (auto& m : batch) store.Queue.put(std::move(m));
            // Waiting here brings the consumer's work inside the measured span, and lets the clock
            // be advanced while no measurement is being filed.
            store.waitIdle(std::chrono::seconds(30));
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            // The process total less this thread's share, so the cost of queueing and waiting here
            // is left out.
            consumerCpu += (cpuSeconds() - cpu0) - (threadCpuSeconds() - main0);
            clock->advance(1.0);
        }
        // Comes before the file sizes are read, so that they cover the rows still held back.
        store.flush();
        // Has to be read while the store is alive, as its memory is what is being measured.
        const long rssFull = residentBytes();
        // 50 x 3600 = 180,000 measurements.
        const double entries = double(kMeters) * kSeconds;
        std::printf("history: %d meters x %d s = %.0f entries (KX17, 1/3-octave spectrum of 38 bands)\n", kMeters,
                    kSeconds, entries);
        std::printf("history: consumer CPU %.3f s in all, %.1f us per measurement\n", consumerCpu,
                    consumerCpu / entries * 1e6);
        // CPU seconds set against the simulated hour, not the time the run took: 36 s of CPU would
        // be 36 / 3600 = 1 % of a core.
        std::printf("history: consumer load at 50 meters x 1/s: %.3f %% of one core (target < 2 %%)\n",
                    consumerCpu / kSeconds * 100.0);
        std::printf("history: append rate while filing: %.0f measurements/s (wall)\n", entries / wall);
        // Rows may still sit in the write-ahead log and not in the main file, so the bytes per row
        // are worked out from both.
        std::printf("history: buffer.db %.1f MiB (+ wal %.1f MiB), %.0f bytes per row\n", fileSize(file) / 1048576.0,
                    fileSize(dir / "buffer.db-wal") / 1048576.0,
                    double(fileSize(file) + fileSize(dir / "buffer.db-wal")) / entries);
        // The target of 1024 bytes over 180,000 entries allows about 176 MiB of growth.
        std::printf("history: resident memory of the full history %.1f MiB, %.0f bytes per entry (target < 1024)\n",
                    (rssFull - rssBefore) / 1048576.0, double(rssFull - rssBefore) / entries);
        const auto t1 = std::chrono::steady_clock::now();
        const auto hour = store.get_allBuffer(std::to_string(100000));
        const double read = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        std::printf("history: reading one meter's hour (%zu entries, all rebuilt from the file) %.0f ms\n", hour.size(),
                    read * 1e3);
    }

    {
        // Times the constructor alone; counting the entries below rebuilds them from the file and
        // stays outside this figure.
        const auto t0 = std::chrono::steady_clock::now();
        LastValueContainer reloaded(options);
        const double reload = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::size_t loaded = 0;
        for (const auto& serial : reloaded.serials()) loaded += reloaded.get_allBuffer(serial).size();
        std::printf("history: reload of %zu entries at start %.2f s (target < 2 s)\n", loaded, reload);
        const auto t1 = std::chrono::steady_clock::now();
        const auto hour = reloaded.get_allBuffer(reloaded.serials().front());
        const double read = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        std::printf("history: reading one meter's hour after a restart (%zu entries rebuilt from the file) %.0f ms\n",
                    hour.size(), read * 1e3);
    }

    {
        // Burst: the consumer flat out on a fresh file.
        fs::remove_all(dir);
        // An empty directory, so the append rate is not affected by the 180,000 rows filed before.
        fs::create_directories(dir);
        auto burstOptions = options;
        // Larger than the 20,000 polls put below, so the queue can hold them all even if the
        // consumer has taken none yet.
        burstOptions.queueCapacity = 25000;
        LastValueContainer store(burstOptions);
        std::vector<MeasurementPtr> burst;
        // Goes round the meters before moving to the next second: i = 123 is meter 23 at second 2,
        // and each meter ends with 400 polls. All are built before the clock starts.
        for (int i = 0; i < 20000; ++i)
            burst.push_back(bench::kx17Poll(std::to_string(100000 + i % kMeters), i % kMeters, i / kMeters));
        const auto t0 = std::chrono::steady_clock::now();
        for (auto& m : burst) store.Queue.put(std::move(m));
        store.waitIdle(std::chrono::seconds(120));
        // Inside the timed span, so the rate includes writing out what the consumer still held.
        store.flush();
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("history: burst append rate %.0f measurements/s (%zu dropped by the bounded queue)\n", 20000 / t,
                    store.Queue.droppedCount());
    }
    fs::remove_all(dir);
    return 0;
}
