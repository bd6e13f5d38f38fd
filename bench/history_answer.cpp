// The one-hour spectrum history of the memory benchmark's 20 meters (an hour of each planted in
// "buffer.db"), answered through the latest-value store as the service answers it, beside one
// read of the same stored rows: read in one pass and in passes (the service's way), in turns, so
// that the three see the same machine. Prints its figures; no assertions.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "actions/get_historical_spectrum_action.hpp"
#include "actions/history_answer.hpp"
#include "actions/last_value_store_source.hpp"
#include "api/request.hpp"
#include "measurement/history_database.hpp"
#include "measurement/last_value_container.hpp"
#include "measurement/last_value_container_record.hpp"
#include "measurement/measurement.hpp"
#include "sim/sim_polls.hpp"

namespace {

using namespace orva;
namespace fs = std::filesystem;

// Serves both as the number of rows planted for a meter and as the period asked for, so the read
// and the answers cover the same rows.
constexpr int kSeconds = 3600;
// Odd, so the median taken in main is a real middle element.
constexpr int kRounds = 3;

// Time stands still, so the planted rows keep the same age in relation to the store's clock
// however long the rounds take.
class FixedClock final : public TrustedClock {
public:
    explicit FixedClock(double t) : t_(t) {}
    double nowEpochSeconds() override { return t_; }

private:
    const double t_;
};

// User plus system time of all threads of the process, so work done for an answer on another
// thread is included.
double processCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU of the calling thread alone; answer() subtracts it from the process figure.
double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// In answer() `bytes` is the size of the chunks taken; in readAll() it counts the measurements
// that came back non-null.
struct Timing {
    double wall = 0.0;
    double cpu = 0.0;
    std::size_t bytes = 0;
};

// An hour of polls of every meter, one a second ending at `now`.
std::vector<std::string> plant(const fs::path& file, double now) {
    HistoryDatabase::Options options;
    options.commitRows = 5000;
    HistoryDatabase database(file, options);
    std::vector<std::string> serials;
    for (const auto& type : sim::realMeterMix()) {
        // The size is read before the push, so serials run ANS10, ANS11 and so on without a
        // repeat.
        const std::string serial = "ANS" + std::to_string(10 + serials.size());
        serials.push_back(serial);
        std::vector<std::string> rows;
        // Polls are encoded once and their rows reused in turn: with 60 rows, second 75 stores row
        // 75 % 60 = 15.
        for (const auto& poll : sim::simPolls(type, serial, 60)) rows.push_back(encodeHistoryValue(poll));
        // Runs oldest to newest: second 0 lands at now - 3600, second 3599 at now - 1. The test
        // for empty rows also keeps the modulo below from dividing by zero.
        for (int second = 0; second < kSeconds && !rows.empty(); ++second) {
            database.append(HistoryRow{serial, now - static_cast<double>(kSeconds - second),
                                       rows[static_cast<std::size_t>(second) % rows.size()]});
        }
    }
    database.flush();
    return serials;
}

// Every stored second rebuilt once, as a history answer reads them.
Timing readAll(const LastValueContainer& store, const std::vector<std::string>& serials) {
    Timing t;
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = threadCpu();
    for (const auto& serial : serials) {
        // A meter for which the store has no window adds nothing to the count.
        if (auto window = store.window(serial, kSeconds))
            window->visit([&](const Measurement* m) { t.bytes += m != nullptr; });
    }
    t.cpu = threadCpu() - cpu0;
    t.wall = since(start);
    return t;
}

// The streamed answer of every meter's hour, taken chunk by chunk as a server sends it.
Timing answer(const LastValueContainer& store, const std::vector<std::string>& serials, std::size_t passBytes) {
    // The action's lambda refers to this vector, so it has to outlive the action.
    std::vector<RegisteredDevice> registry;
    for (const auto& serial : serials) registry.push_back(RegisteredDevice{serial, nullptr, true});
    HistoryAnswers::Options options;
    options.passBytes = passBytes;
    getHistoricalSpectrumAction action([&] { return registry; }, std::make_shared<LastValueStoreSource>(&store),
                                       nullptr, std::make_shared<HistoryAnswers>(options));
    Timing t;
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = processCpu();
    // Taken so that this thread's share, action.execute included, can be subtracted from the
    // process figure; what remains is the CPU of the other threads.
    const double main0 = threadCpu();
    Request request(nlohmann::ordered_json{{"Request", action.name()}, {"Params", {{"period", kSeconds}}}},
                    std::string("127.0.0.1"));
    request.allowStreamedAnswer();
    action.execute(request, {});
    auto file = request.takeFileAnswer();
    std::size_t index = 0;
    for (;;) {
        // Asked before the chunks are drained: one added after the inner loop has ended but before
        // readiness is then picked up in another turn. Asking afterwards could leave the last
        // chunks untaken.
        const bool ready = file->isReady();
        while (index < file->size()) t.bytes += file->take(index++)->bytes.size();
        if (ready) break;
        // A short nap instead of spinning; the wall time may therefore include a little waiting.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    t.wall = since(start);
    // The feeder's work: the taking thread's own is left out.
    t.cpu = (processCpu() - cpu0) - (threadCpu() - main0);
    if (file->failed()) std::printf("history_answer: the answer ended short\n");
    return t;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("orva-bench-answer-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The planted timestamps and the store's fixed clock must start from this same value, or the
    // hour asked for would miss the rows.
    const double now = 1.8e9;
    const auto serials = plant(dir / "buffer.db", now);
    LastValueContainer::Options options;
    options.databasePath = dir / "buffer.db";
    options.clock = std::make_shared<FixedClock>(now);
    // processCpu() counts all threads, so background threads of the store would blur the CPU
    // figures of the answers.
    options.startThreads = false;
    LastValueContainer store(options);
    std::printf("history_answer: %zu meters of the real mix, an hour each; one-hour getSpectrumHistory, in turns\n",
                serials.size());
    std::vector<double> onePass, passes;
    for (int round = 1; round <= kRounds; ++round) {
        const Timing read = readAll(store, serials);
        const Timing one = answer(store, serials, 0);
        const Timing split = answer(store, serials, SpectrumColumns::kPassBytes);
        // Each ratio uses the read of its own round, so a slower or faster machine affects both
        // sides.
        onePass.push_back(one.wall / read.wall);
        passes.push_back(split.wall / read.wall);
        std::printf(
            "history_answer: round %d: one read of the rows %.2f s (CPU %.2f s); one pass %.2f s (CPU %.2f s, "
            "%.1f MB), %.2f times the read; in passes %.2f s (CPU %.2f s, %.1f MB), %.2f times the read "
            "(target 1.5), %.2f times one pass\n",
            round, read.wall, read.cpu, one.wall, one.cpu, one.bytes / 1e6, one.wall / read.wall, split.wall, split.cpu,
            split.bytes / 1e6, split.wall / read.wall, split.wall / one.wall);
    }
    // Once sorted, the middle element is the median: index 3 / 2 = 1 of the three rounds.
    std::sort(onePass.begin(), onePass.end());
    std::sort(passes.begin(), passes.end());
    std::printf("history_answer: median: one pass %.2f, in passes %.2f times one read of the rows (target 1.5)\n",
                onePass[onePass.size() / 2], passes[passes.size() / 2]);
    fs::remove_all(dir);
    return 0;
}
