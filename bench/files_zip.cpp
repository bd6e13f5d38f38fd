// Several meter files as one archive, against what the meter link and the transfer engine can do:
// one simulated meter holding ten files of 20 MB (half of them noise), on one link with its 4 ms
// pause after every exchange.
//   bus:     back-to-back reads of 131072 bytes, the link's ceiling
//   engine:  the ten transfers through the transfer engine, chunks dropped
//   archive: "downloadFileList" of the ten files over loopback HTTP, written to a file, then read
//            back by libzip and compared byte for byte
// Targets: archive >= 0.9 x engine; peak resident growth (VmHWM) of the archive run <= 32 MiB and
// within 8 MiB of the same run with 10 files of 2 MB.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "actions/download_multiple_action.hpp"
#include "actions/meter_source.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/token_manager.hpp"
#include "autodownload/download_step_calculator.hpp"
#include "autodownload/downloader.hpp"
#include "core/logger.hpp"
#include "device/connected_devices.hpp"
#include "device/device.hpp"
#include "files/folder_parser.hpp"
#include "serving/worker_pool.hpp"
#include "sim/sim_connection.hpp"
#include "sim/sim_meter_files.hpp"
#include "sim/sim_null_sink.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/memory.hpp"

using namespace orva;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 10;
// The two sizes also choose the folder: folderOf maps kBig to /BIG and any other size to /SMALL.
constexpr std::uint64_t kBig = 20'000'000;
constexpr std::uint64_t kSmall = 2'000'000;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string folderOf(std::uint64_t size) { return size == kBig ? "/BIG" : "/SMALL"; }
// Odd files are noise and even ones a repeating pattern. The file's number is also its seed, which
// lets archiveHolds make the expected bytes again.
sim::SimFill fillOf(int i) { return i % 2 ? sim::SimFill::noise : sim::SimFill::mod251; }
std::string pathOf(std::uint64_t size, int i) { return folderOf(size) + "/F" + std::to_string(i) + ".KXL"; }

// The meter with both sets of ten files, and the device on top of it. The registry is declared
// first because the device's environment points to it; members are destroyed in reverse order, so
// the device goes before it.
struct Meter {
    Meter() {
        sim = std::make_shared<sim::SimMeter>(sim::SimModel::kx17("90001"));
        sim->setRecordCommands(false);
        sim->withFileSystem([](sim::SimFileSystem& fs) {
            for (const auto size : {kBig, kSmall}) {
                for (int i = 0; i < kFiles; ++i) {
                    sim::addSimFile(fs, pathOf(size, i), std::make_shared<sim::PatternContent>(size, fillOf(i), i));
                }
            }
        });
        DeviceEnvironment env;
        env.sink = std::make_shared<sim::NullSink>();
        env.registry = &registry;
        env.loopSleep = [](std::chrono::milliseconds) {};
        device = std::make_shared<Device>(sim::connectionTo(sim, UsbConnection::kDefaultPause), "617", "1", false, env);
    }
    ConnectedDevices registry;
    std::shared_ptr<sim::SimMeter> sim;
    std::shared_ptr<Device> device;
};

// Reads the first big file chunk by chunk with nothing in between. Its 20000000 bytes take 153
// reads, the last of 77056 bytes. The listing is fetched before the clock starts.
double busRate(Meter& m) {
    const auto tree = FolderParser(sim::SimFileSystem::kWorkingRoot, *m.device->connection()).parseFolder();
    const auto file = FolderParser::findFile(*tree, pathOf(kBig, 0));
    const auto t0 = Clock::now();
    std::int64_t got = 0;
    while (got < file->size()) {
        const auto part = m.device->connection()->_download_part(connectionHelper::construct_load_file_command(
            file->address(), std::min<std::int64_t>(131072, file->size() - got), got));
        if (!part) break;
        got += static_cast<std::int64_t>(part->size());
    }
    return static_cast<double>(got) / seconds(t0) / 1e6;
}

// The ten transfers, at most `atOnce` of them running at a time.
double engineRate(Meter& m, Downloader& engine, int atOnce) {
    // Lists the folders before the clock starts, so that exchange isn't part of the rate.
    FolderParser(sim::SimFileSystem::kWorkingRoot, *m.device->connection()).parseFolder();
    // Guards the three counters below, which the callbacks change. The callbacks refer to these
    // locals, so the function must not return before every transfer has ended.
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, ended = 0, failed = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
        {
            std::unique_lock lock(mutex);
            // A place is taken before the transfer starts, so no more than `atOnce` ever run. With
            // 8, the ninth waits for the first one to end; with 0 this would wait forever.
            changed.wait(lock, [&] { return running < atOnce; });
            ++running;
        }
        TransferCallbacks callbacks;
        // The chunks are dropped, so the rate contains no disk or network work of a receiver.
        callbacks.onChunk = [](const Bytes&) { return true; };
        const auto done = [&](bool ok) {
            std::lock_guard lock(mutex);
            --running;
            ++ended;
            failed += ok ? 0 : 1;
            // Notifies with the lock held: otherwise the last callback could still be using
            // `changed` after the waiting function had returned and destroyed it.
            changed.notify_all();
        };
        // The count relies on each transfer calling one of these two, once. `done` is copied into
        // both, because the original ends with this round of the loop.
        callbacks.onFinished = [done](const Bytes&) { done(true); };
        callbacks.onFailed = [done](const std::exception&) { done(false); };
        engine.startDownloadByPath(pathOf(kBig, i), "90001", m.device->connection(), 0, callbacks);
    }
    std::unique_lock lock(mutex);
    // Waits for failed transfers too. The rate below assumes all ten files arrived, so it is too
    // high when the line about failures is printed.
    changed.wait(lock, [&] { return ended == kFiles; });
    if (failed) std::printf("  (%d transfers failed)\n", failed);
    return static_cast<double>(kBig) * kFiles / seconds(t0) / 1e6;
}

// One archive run: rate is in bytes of the files, as engineRate counts them, while bytes is the
// length of the archive.
struct ArchiveRun {
    double rate = 0;
    std::uint64_t bytes = 0;
    long growthKb = 0;
    bool valid = false;
};

// POSTs the request and writes the answer's body (chunked) to `out`; returns the body's length.
std::uint64_t fetchArchive(int port, const std::string& body, const std::filesystem::path& out) {
    const int fd = test::connectLoopback(port);
    const std::string request =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::ofstream file(out, std::ios::binary);
    // What the next bytes in `pending` are. After the header, a body such as "5", line end,
    // "hello", line end, "0" goes size, data, dataEnd, size, done.
    enum class Part { header, size, data, dataEnd, done } part = Part::header;
    std::string pending;
    std::uint64_t written = 0;
    std::uint64_t left = 0;
    char buffer[1 << 16];
    while (part != Part::done) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // An error or a closed connection ends the loop early. The caller gets the bytes written
        // so far, and archiveHolds then judges the file.
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One recv may bring several chunks or a part of one, so this goes on until `pending`
        // lacks a complete piece; the remainder waits for the next recv.
        for (bool progress = true; progress && part != Part::done;) {
            progress = false;
            if (part == Part::data) {
                // Writes what is there without waiting for the whole chunk, so the client's own
                // memory stays small. With 65536 left and 40000 pending, it writes 40000 and 25536
                // remain.
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, pending.size()));
                file.write(pending.data(), static_cast<std::streamsize>(take));
                pending.erase(0, take);
                written += take;
                left -= take;
                if (left == 0) {
                    part = Part::dataEnd;
                    progress = true;
                }
                // With progress still false this ends the inner loop: the chunk isn't complete,
                // and everything pending has been written.
                continue;
            }
            const auto line = pending.find("\r\n");
            if (line == std::string::npos) break;
            const std::string text = pending.substr(0, line);
            if (part == Part::header) {
                // The line end found above may be that of the first header line only; the header
                // is over at the empty line. It is dropped unread, and the body is taken to be
                // chunked.
                const auto end = pending.find("\r\n\r\n");
                if (end == std::string::npos) break;
                pending.erase(0, end + 4);
                part = Part::size;
            } else if (part == Part::dataEnd) {
                // The line end that closes a chunk's data isn't part of the archive, so these two
                // bytes are removed and not written.
                pending.erase(0, 2);
                part = Part::size;
            } else {
                pending.erase(0, line + 2);
                // Chunk sizes are hexadecimal: "4000" means 16384 bytes. stoull stops at the first
                // character that isn't a digit, so an extension after the size does no harm.
                left = std::stoull(text, nullptr, 16);
                // A size of 0 marks the end of the body. What follows it is left unread, as the
                // connection is closed next.
                part = left == 0 ? Part::done : Part::data;
            }
            progress = true;
        }
    }
    ::close(fd);
    return written;
}

// Checks the archive with a second implementation: it must open under libzip's stricter
// consistency check, hold exactly ten entries, and give back each file's bytes and length.
bool archiveHolds(const std::filesystem::path& path, std::uint64_t size) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &error);
    if (!zip) return false;
    bool ok = zip_get_num_entries(zip, 0) == kFiles;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (int i = 0; ok && i < kFiles; ++i) {
        // Entry names have no leading slash: "/BIG/F3.KXL" is stored as "BIG/F3.KXL".
        const std::string name = pathOf(size, i).substr(1);
        zip_file_t* entry = zip_fopen(zip, name.c_str(), 0);
        if (!entry) {
            ok = false;
            break;
        }
        std::uint64_t at = 0;
        for (;;) {
            const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
            // 0 is the end of the entry and a negative value an error, which makes the archive
            // invalid even if all bytes before it matched.
            if (got <= 0) {
                ok = ok && got == 0;
                break;
            }
            // Makes just the bytes expected at this offset, so neither the entry nor its model is
            // ever held whole.
            const Bytes want =
                sim::simBytes(fillOf(i), static_cast<std::uint64_t>(i), at, static_cast<std::size_t>(got));
            ok = ok && std::equal(want.begin(), want.end(), buffer.begin());
            at += static_cast<std::uint64_t>(got);
        }
        // Catches an entry that ends early, whose bytes all matched up to that point.
        ok = ok && at == size;
        zip_fclose(entry);
    }
    zip_close(zip);
    return ok;
}

// Requests one archive of ten files and measures it. Client and server share this process, so the
// memory growth covers both.
ArchiveRun archiveRun(int port, const std::string& token, std::uint64_t size, const std::filesystem::path& dir) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (int i = 0; i < kFiles; ++i) files.push_back(pathOf(size, i));
    const nlohmann::ordered_json request{{"Request", "downloadFileList"},
                                         {"token", token},
                                         {"Params", {{"device", "90001"}, {"files", files}, {"omit", true}}}};
    const auto out = dir / ("archive-" + std::to_string(size) + ".zip");
    // Reset before the present size is read, so the growth counts from the start of this run.
    test::resetPeakResident();
    const long before = test::residentKiB();
    const auto t0 = Clock::now();
    ArchiveRun run;
    run.bytes = fetchArchive(port, request.dump(), out);
    run.rate = static_cast<double>(size) * kFiles / seconds(t0) / 1e6;
    // Read before archiveHolds allocates its buffers, which would otherwise count as growth of the
    // transfer.
    run.growthKb = test::peakResidentKiB() - before;
    run.valid = archiveHolds(out, size);
    std::filesystem::remove(out);
    return run;
}

}  // namespace

int main() {
    test::TempDir dir("orva-bench-zip");
    LoggerClass::setInstanceDirectory(dir / "logs");
    Meter meter;

    const double bus = busRate(meter);
    std::printf("bus ceiling: %.1f MB/s (back-to-back 131072-byte reads, 4 ms pause)\n", bus);

    Downloader::Seams seams;
    seams.dsc = std::make_shared<DownloadStepCalculator>();  // no client activity: 131072-byte chunks
    // The plain transfers and the archive use this same engine, so their ratio shows what the
    // archive and HTTP add.
    auto engine = std::make_shared<Downloader>(seams);
    const double allAtOnce = engineRate(meter, *engine, kFiles);
    const double eightAtOnce = engineRate(meter, *engine, 8);
    std::printf("engine: %.1f MB/s (ten transfers at once), %.1f MB/s (at most 8 at once, as an archive runs them)\n",
                allAtOnce, eightAtOnce);

    auto gauge = std::make_shared<ZipTempGauge>();
    ZipOptions options;
    options.tempDir = dir.path();
    options.gauge = gauge;
    // The action gets its meters from a function; here that always returns this single entry.
    RegisteredDevice entry{meter.device->serial, meter.device, true};
    auto action = std::make_shared<downloadMultiple>([entry] { return std::vector<RegisteredDevice>{entry}; }, engine,
                                                     nullptr, options);
    // Declared before the dispatcher, which keeps a pointer to it, and so destroyed after it.
    TokenManager tokens;
    const std::string token = tokens.generate_token();
    InterpretInterface dispatcher({action}, DispatcherOptions{true, &tokens});
    WorkerPool workers(4);
    ClientCommunicationOptions serverOptions;
    serverOptions.certificateDir = dir / "no-certificates";
    ClientCommunication server(0, dispatcher, workers, serverOptions);
    server.initialize();

    // The small run goes first: pages left resident by the big one would raise its starting size
    // and hide its growth. The gauge is read between the two, so the small run's peak is known
    // before the big one adds to it.
    const ArchiveRun small = archiveRun(server.port(), token, kSmall, dir.path());
    const std::uint64_t smallTemp = gauge->peak();
    const ArchiveRun big = archiveRun(server.port(), token, kBig, dir.path());
    std::printf(
        "archive: %.1f MB/s, %.1f MB archive, %s by libzip; archive/engine %.2f (target >= 0.90, against "
        "the engine at most 8 at once; %.2f against all ten at once), archive/bus %.2f\n",
        big.rate, static_cast<double>(big.bytes) / 1e6, big.valid ? "checked" : "REFUSED", big.rate / eightAtOnce,
        big.rate / allAtOnce, big.rate / bus);
    // The difference shows whether memory grows with file size: 20 MiB for the big run and 14 for
    // the small one would give 6, within the target.
    std::printf(
        "peak resident growth: %.1f MiB for 10 x 20 MB (target <= 32), %.1f MiB for 10 x 2 MB, "
        "difference %.1f MiB (target <= 8)\n",
        big.growthKb / 1024.0, small.growthKb / 1024.0, (big.growthKb - small.growthKb) / 1024.0);
    std::printf("peak temporary-file bytes: %.1f MB (10 x 2 MB run: %.1f MB)\n", gauge->peak() / 1e6, smallTemp / 1e6);
    if (!small.valid) std::printf("the 10 x 2 MB archive was REFUSED by libzip\n");
    // Only the validity of the two archives decides the exit code; speed and memory targets are
    // printed for the reader to compare.
    return big.valid && small.valid ? 0 : 1;
}
