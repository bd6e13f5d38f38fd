// The diagnostic bundle of 300 MB of logs against plain zlib deflate (raw, default level) of the
// same bytes in the same run. Targets: bundle MB/s >= 0.8 x deflate MB/s; peak resident growth
// (VmHWM) of the bundle run under 32 MiB.
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/memory.hpp"
#include "web/diagnostic_bundle.hpp"

using namespace orva;
using Clock = std::chrono::steady_clock;

namespace {

// Decimal megabytes, as the rates are: 300,000,000 bytes, or 50,000,000 for each of the six files.
constexpr std::size_t kLogBytes = 300u * 1000 * 1000;
constexpr int kLogFiles = 6;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Log-like lines: a time, a level and varied text, as the service writes them.
void writeLogs(const std::filesystem::path& logs) {
    std::filesystem::create_directories(logs);
    // The fixed seed writes the same logs on each run, so archive sizes can be compared between
    // runs.
    std::mt19937 random(7);
    const char* words[] = {"poll",     "meter", "result", "websocket", "client",  "connected", "request", "getStatus",
                           "download", "chunk", "ok",     "error",     "timeout", "50001",     "050002",  "spectrum"};
    for (int f = 0; f < kLogFiles; ++f) {
        std::ofstream out(logs / ("debug.log." + std::to_string(f)), std::ios::binary);
        std::size_t written = 0;
        std::string line;
        // Checked before a line is added, so a file may pass its share by part of a line. The
        // total is thus slightly above kLogBytes.
        while (written < kLogBytes / kLogFiles) {
            // Adding 10 to a value below 50 gives 10 to 59, so minutes and seconds have two digits
            // without padding.
            line = "2026-12-26 20:" + std::to_string(10 + random() % 50) + ":" + std::to_string(10 + random() % 50) +
                   "," + std::to_string(100 + random() % 900) + " - INFO -";
            const int n = 4 + static_cast<int>(random() % 10);
            for (int i = 0; i < n; ++i) line += std::string(" ") + words[random() % 16];
            line += " " + std::to_string(random()) + "\n";
            out << line;
            written += line.size();
        }
    }
}

double deflateRate(const std::filesystem::path& logs) {
    std::vector<unsigned char> in(1 << 20), out(1 << 20);
    std::uint64_t total = 0;
    const auto t0 = Clock::now();
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        z_stream z{};
        // Negative window bits ask zlib for raw deflate, without its header and checksum. The
        // zeroed stream selects the default allocator.
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        std::ifstream file(entry.path(), std::ios::binary);
        int flush = Z_NO_FLUSH;
        do {
            file.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
            const auto got = static_cast<uInt>(file.gcount());
            total += got;
            // The last read comes up short and sets the end-of-file flag. If the size is an exact
            // multiple of the buffer, one more read yields 0 bytes and the stream is finished with
            // no input.
            flush = file.eof() ? Z_FINISH : Z_NO_FLUSH;
            z.next_in = in.data();
            z.avail_in = got;
            // A full output buffer means deflate may hold more, so it is called again until space
            // is left over. The output is overwritten because only the speed matters.
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
            } while (z.avail_out == 0);
        } while (flush != Z_FINISH);
        deflateEnd(&z);
    }
    return static_cast<double>(total) / seconds(t0) / 1e6;
}

}  // namespace

int main() {
    test::TempDir dir("orva-bench-bundle");
    const auto logs = dir.path() / "logs";
    writeLogs(logs);
    // Runs first and reads each log once, so the file cache is likely warm when the bundle reads
    // them.
    const double zlib = deflateRate(logs);

    BundleEnvironment environment;
    environment.dataDir = dir.path();
    environment.logsDir = logs;
    // No pause between steps, as waiting would be counted against the bundle's rate.
    environment.answerPause = std::chrono::milliseconds(0);
    environment.systemReport = [] { return std::string("=== System Information ===\n"); };
    DiagnosticBundle bundle(environment);
    // Clears the high-water mark left by writing and deflating the logs, so the later peak belongs
    // to the bundle.
    test::resetPeakResident();
    const long before = test::residentKiB();
    const auto t0 = Clock::now();
    const WebAnswer answer = bundle.build();
    const double took = seconds(t0);
    const long growthKb = test::peakResidentKiB() - before;
    const double rate = static_cast<double>(kLogBytes) / took / 1e6;
    // An answer without an open file, such as an error, is shown as 0 MB.
    const double archiveMb = answer.openFile ? static_cast<double>(answer.openFile->size()) / 1e6 : 0;
    std::printf("logs %.0f MB in %d files, archive %.1f MB\n", kLogBytes / 1e6, kLogFiles, archiveMb);
    std::printf("zlib deflate:       %8.1f MB/s\n", zlib);
    std::printf("diagnostic bundle:  %8.1f MB/s  (%.2f x deflate, target >= 0.80)\n", rate, rate / zlib);
    // The verdict needs all three: 0.8 of the deflate rate, growth under 32768 KiB and status 200.
    // A quick failure therefore does not count as met.
    std::printf("peak resident growth: %.1f MiB (target < 32 MiB)   %s\n", growthKb / 1024.0,
                (rate >= 0.8 * zlib && growthKb < 32 * 1024 && answer.status == 200) ? "MET" : "NOT MET");
    return 0;
}
