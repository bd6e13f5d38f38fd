// The update download of a 256 MiB package (64 random 4 MiB files, stored) from the local HTTPS
// stub: time from the download request to DOWNLOAD_FINISH "downloaded", beside the same run's
// ceiling (the same client fetching to /dev/null, then "unzip -qq" of that archive), and the
// growth of resident memory meanwhile. Prints its figures; no assertions.

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "core/command_runner.hpp"
#include "core/event_manager.hpp"
#include "remote/update_downloader.hpp"
#include "support/https_stub.hpp"

namespace {

using namespace orva;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 64;
// 4 << 20 is 4,194,304 bytes, and 64 such files make the 256 MiB. It is a multiple of 8, which the
// filling loop in makePackage relies on to leave no zero tail.
constexpr std::size_t kFileBytes = std::size_t{4} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the six characters of "VmRSS:". stol then passes over the blanks and stops at the
        // unit, which the kernel gives as kB. Without such a line the result is 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// The highest resident size seen while it runs.
class ResidentPeak {
public:
    ResidentPeak()
        : thread_([this] {
              while (!done_) {
                  // Only this thread writes the peak, so a separate load and store lose nothing.
                  peak_ = std::max(peak_.load(), residentKiB());
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    // Must be called exactly once: a second join would throw, and destroying the object with the
    // thread still running would end the program. The last sample covers the up to 5 ms since the
    // thread's latest one.
    long stop() {
        done_ = true;
        thread_.join();
        return std::max(peak_.load(), residentKiB());
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    // Declared last so that the flag and the peak are initialised before the thread starts to use
    // them.
    std::thread thread_;
};

// Leaves the archive on disk for unzip and returns the same bytes for the stub to serve. The fixed
// seed gives the same package on each run.
std::string makePackage(const fs::path& file) {
    std::mt19937_64 random(42);
    // libzip does not copy these buffers and reads them in zip_close, so they must live until
    // then.
    std::vector<std::string> contents(kFiles, std::string(kFileBytes, '\0'));
    for (auto& content : contents) {
        for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
            const std::uint64_t value = random();
            std::memcpy(content.data() + i, &value, 8);
        }
    }
    int code = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = i == 0 ? "updater" : "lib/part-" + std::to_string(i) + ".bin";
        zip_source_t* source = zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
        // Stored entries keep decompression out of both timings, which leaves transfer, checksum
        // and file writing.
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // The archive is written here, so the file can be read back only afterwards.
    zip_close(archive);
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a literal pointer.
    char pattern[] = "/tmp/orva-bench-update-XXXXXX";
    const fs::path work = ::mkdtemp(pattern);
    const fs::path archive = work / "package.zip";
    test::HttpsStub stub;
    stub.set("/p.zip", makePackage(archive));
    // Offers 1.1.0 while the setup below reports 1.0.0 as installed, so there is an update to
    // fetch.
    stub.set("/downloads/orvalink/update.json",
             R"({"version": "1.1.0", "platforms": {"linux": {"x64": {"url": ")" + stub.baseUrl() + R"(/p.zip"}}}})");
    const UpdateSetup setup =
        makeUpdateSetup({stub.baseUrl() + "/downloads/orvalink", stub.caFile()},
                        {OperatingSystem::of(OsKind::Linux), "x64", ""}, work / "update", "1.0.0");
    PosixCommandRunner runner;

    double best = 1e9;
    double bestCeiling = 1e9;
    long growthKiB = 0;
    for (int round = 0; round < 2; ++round) {
        // The ceiling: the bare transfer, then the system's unzip of the same archive.
        const int sink = ::open("/dev/null", O_WRONLY);
        auto start = Clock::now();
        // Writing to /dev/null leaves disk time out of the fetch; unzip then adds it for the
        // extracted files.
        setup.source.client->download(stub.baseUrl() + "/p.zip", sink, DownloadLimits{});
        const double fetch = seconds(Clock::now() - start);
        ::close(sink);
        const fs::path unzipped = work / ("unzipped-" + std::to_string(round));
        start = Clock::now();
        runner.run({"unzip", "-qq", archive.string(), "-d", unzipped.string()});
        const double unzip = seconds(Clock::now() - start);
        fs::remove_all(unzipped);

        // Clears what the previous round downloaded, so the second round has to do the full work
        // again.
        fs::remove_all(setup.folder);
        // The event manager and the variables its handler uses are declared before the downloader,
        // so they are destroyed after it.
        EventManager events;
        std::mutex mutex;
        std::condition_variable finished;
        std::string status;
        events.register_(EventName::DOWNLOAD_FINISH, [&](const Json& payload) {
            std::lock_guard lock(mutex);
            status = payload["Response"]["status"].get<std::string>();
            finished.notify_all();
        });
        UpdateDownloaderOptions options;
        options.events = &events;
        updateDownloader downloader(setup, options);
        // The stub already holds the package in this process, so the growth counts what the
        // download adds on top.
        const long before = residentKiB();
        ResidentPeak peak;
        start = Clock::now();
        downloader.download();
        {
            std::unique_lock lock(mutex);
            // The predicate makes the wait return even if the event fired before it began. A
            // failure status ends it too, which is why the status is printed.
            finished.wait(lock, [&] { return !status.empty(); });
        }
        const double ours = seconds(Clock::now() - start);
        growthKiB = std::max(growthKiB, peak.stop() - before);
        std::printf("round %d: ceiling %.2f s (fetch %.2f s + unzip %.2f s), downloadUpdate -> %s %.2f s\n", round + 1,
                    fetch + unzip, fetch, unzip, status.c_str(), ours);
        best = std::min(best, ours);
        bestCeiling = std::min(bestCeiling, fetch + unzip);
    }
    std::printf(
        "update_download: %.0f MiB package, best %.2f s against ceiling %.2f s: %.2fx (target <= "
        "1.30x)\n",
        kFiles * kFileBytes / kMiB, best, bestCeiling, best / bestCeiling);
    std::printf("update_download: resident memory grew %.1f MiB (target < 32 MiB)\n", growthKiB / 1024.0);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
