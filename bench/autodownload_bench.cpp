// Copies into the download store against what the meter link can carry: one simulated meter on
// a link with its 4 ms pause after every exchange, a download database holding 10000 rows.
//   ceiling: back-to-back 131072-byte chunk reads of the meter, no engine
//   engine:  downloadFile at LOW of a 100 MB file into the store, chunk pause 0
//   paused:  the same with the 0.1 s chunk pause, against reads that pause as long
//   in use:  the meter marked in use by a client (32768-byte chunks): rate and chunk count
//   1 GB:    a 1 GB file made from seed and position, peak resident growth and sha256
// Targets: engine >= 0.95 x ceiling; 1 GB peak resident growth < 16 MiB, sha256 equal.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "autodownload/auto_downloader.hpp"
#include "autodownload/download_step_calculator.hpp"
#include "core/logger.hpp"
#include "files/folder_parser.hpp"
#include "link/logging_connection.hpp"
#include "sim/sim_connection.hpp"
#include "sim/sim_meter.hpp"
#include "sim/sim_meter_files.hpp"
#include "support/files.hpp"
#include "support/memory.hpp"

using namespace orva;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

constexpr const char* kSerial = "90002";
// Chunk size of the ceiling's reads only. The engine takes its own from the DownloadStep, so
// engine and ceiling compare fairly only while the idle step is this size as well.
constexpr std::int64_t kChunk = 131072;
constexpr std::uint64_t kMB = 1'000'000;

// A file of the simulated meter. Its content follows from seed and position, so the expected bytes
// can be made again at any offset instead of being kept.
struct BenchFile {
    const char* path;
    std::uint64_t size;
    std::uint64_t seed;
};
constexpr BenchFile kRate{"/RATE.KXL", 100 * kMB, 1};
constexpr BenchFile kPaused{"/PAUSED.KXL", 4 * kMB, 2};
constexpr BenchFile kInUse{"/INUSE.KXL", 20 * kMB, 3};
constexpr BenchFile kHuge{"/HUGE.WAV", 1000 * kMB, 4};

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    void add(const std::uint8_t* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    // Ends the digest, so call it once, after the last add().
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        std::string out;
        // Two hex digits and the terminating zero.
        char two[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(two, sizeof two, "%02x", digest[i]);
            out += two;
        }
        return out;
    }

private:
    EVP_MD_CTX* context_;
};

// Makes the file's content again in pieces of 1 MiB, so a large file never sits in memory whole.
// For kHuge that is 953 full pieces and a last one of 707072 bytes.
std::string expectedSha(const BenchFile& f) {
    Sha256 sha;
    for (std::uint64_t at = 0; at < f.size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, f.size - at));
        const Bytes part = sim::simBytes(sim::SimFill::noise, f.seed, at, n);
        sha.add(part.data(), part.size());
        at += n;
    }
    return sha.hex();
}

std::string fileSha(const std::filesystem::path& path) {
    Sha256 sha;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // The last read comes up short and puts the stream in a failed state, but gcount() still tells
    // how many bytes arrived, so the tail is hashed before the loop ends. A file that can't be
    // opened gives the hash of no bytes.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        sha.add(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(in.gcount()));
    }
    return sha.hex();
}

// The simulated meter, one connection to it and its file listing, shared by all runs. The
// constructor's order matters: the files must exist and the connection must be up before the
// listing is read.
struct Meter {
    Meter() {
        sim = std::make_shared<sim::SimMeter>(sim::SimModel::base(kSerial));
        sim->setRecordCommands(false);
        sim->withFileSystem([](sim::SimFileSystem& fs) {
            for (const auto& f : {kRate, kPaused, kInUse, kHuge}) {
                sim::addSimFile(fs, f.path, std::make_shared<sim::PatternContent>(f.size, sim::SimFill::noise, f.seed),
                                {2024, 3, 1, 12, 0, static_cast<int>(f.seed)});
            }
        });
        // Counts the chunk requests by the start of the command, whoever sends them: the ceiling's
        // reads as well as the engine's. The hook keeps `this`, so a Meter has to stay where it
        // was built.
        sim->setCommandHook([this](const std::string& c) {
            if (c.rfind("#D,r,0,", 0) == 0) ++chunkReads;
        });
        auto log = std::make_shared<LogEnabler>();
        helper = std::make_shared<connectionHelper>(
            std::make_shared<LoggingConnection>(sim::connectionTo(sim, UsbConnection::kDefaultPause), kSerial, "657",
                                                log),
            log);
        files = FolderParser(sim::SimFileSystem::kWorkingRoot, *helper).FolderFlat();
    }
    // Looks in the listing taken at construction. The result is used without a check for "not
    // found", so `f` must be one of the four files added there.
    DeviceFile file(const BenchFile& f) const {
        return *std::find_if(files.begin(), files.end(), [&](const DeviceFile& d) { return d.pathText() == f.path; });
    }

    std::shared_ptr<sim::SimMeter> sim;
    std::shared_ptr<connectionHelper> helper;
    std::vector<DeviceFile> files;
    std::atomic<long> chunkReads{0};
};

// Raw chunk reads of the whole file, each followed by `pause`.
double ceilingRate(Meter& m, const BenchFile& f, std::chrono::milliseconds pause) {
    const DeviceFile file = m.file(f);
    const auto t0 = Clock::now();
    std::int64_t got = 0;
    while (got < file.size()) {
        // The last read asks only for what is left: 100000000 bytes are 762 full chunks and one of
        // 123136, so 763 reads.
        const auto part = m.helper->_download_part(
            connectionHelper::construct_load_file_command(file.address(), std::min(kChunk, file.size() - got), got));
        // A failed or empty read ends the loop; the rate then covers the bytes received so far.
        if (!part || part->empty()) break;
        got += static_cast<std::int64_t>(part->size());
        // The pause follows the last chunk too. For the 4 MB file that is 31 reads and 3.1 s of
        // pauses, so with 100 ms the result can't exceed about 1.29 MB/s.
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return static_cast<double>(got) / seconds(t0) / 1e6;
}

// The download engine over a folder of its own, with a filled database and the meter registered.
// Each run builds a new one, so no run finds the rows or files of another.
struct Store {
    Store(const std::filesystem::path& dir, std::chrono::milliseconds chunkPause,
          std::shared_ptr<const DownloadStep> dsc, Meter& m) {
        autoDownloader::Seams seams;
        seams.basePath = dir;
        // Automatic download is on (LOW transfers go), but the passes find nothing to copy.
        seams.settings = [] {
            return json{{"enabled", true}, {"filters", {{"fileTypes", {"none"}}}}, {"deleteAfterDownload", false}};
        };
        seams.passPause = std::chrono::hours(1);
        seams.transfer.chunkPause = chunkPause;
        service = std::make_unique<autoDownloader>((dir / "store").string(), (dir / "database.db").string(),
                                                   std::move(dsc), seams);
        // Comes after the service is built, because seedRows asks it for the database's path, and
        // before the meter is registered, so the rows are there for every copy.
        seedRows(10000);
        service->registerDevice(kSerial, "KX17", m.helper);
    }
    // Stops the service while the meter's connection is still alive; main declares the Meter
    // before any Store, so it outlives them.
    ~Store() { service->shutdown(); }

    // Rows of another meter, as a store that has run for a while holds them.
    void seedRows(int n) {
        auto db = openDownloadDatabase(service->db_path());
        // One transaction for all rows: otherwise each insert would be a commit of its own, with
        // its own wait for the disk. An exception before commit() rolls everything back.
        SQLite::Transaction transaction(*db);
        SQLite::Statement insert(
            *db,
            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, "
            "status, afdPath, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, "
            "'2023-01-01 00:00:00', '80000', 'KX17', 1000, 'downloaded', ?, "
            "'2023-01-02 00:00:00.000000', 0, 0)");
        for (int i = 0; i < n; ++i) {
            insert.bind(1, "/OLD/F" + std::to_string(i) + ".KXL");
            insert.bind(2, (service->dwnlPath() / "80000" / ("F" + std::to_string(i) + ".KXL")).string());
            insert.exec();
            // A statement that has run must be reset before new values can be bound to it.
            insert.reset();
        }
        transaction.commit();
    }

    // What one copy gave. The rate is worked out from the file's full size even if the copy
    // failed, so it means something only when ok is true.
    struct Copy {
        double rate = 0;
        long chunks = 0;
        std::filesystem::path stored;
        bool ok = false;
    };
    // Copies one file through the engine and then checks the result from outside: the call's
    // return value, the row's status and the stored file's size must all agree before ok is true.
    Copy copy(Meter& m, const BenchFile& f) {
        const DeviceFile file = m.file(f);
        // The counter runs for the meter's whole life, so the copy's chunks are the difference of
        // two readings.
        const long before = m.chunkReads.load();
        Copy c;
        const auto t0 = Clock::now();
        try {
            // An exception leaves ok false and is only printed, so the remaining runs still give
            // their figures.
            c.ok = service->downloadFile(kSerial, file, Priority::LOW);
        } catch (const std::exception& e) {
            std::printf("  %s failed: %s\n", f.path, e.what());
        }
        // The clock is read before the database is opened, which keeps the checks below out of the
        // rate.
        c.rate = static_cast<double>(f.size) / seconds(t0) / 1e6;
        c.chunks = m.chunkReads.load() - before;
        auto db = openDownloadDatabase(service->db_path());
        SQLite::Statement find(*db, "SELECT afdPath, status FROM file WHERE device_serial = ? AND onDevicePath = ?");
        find.bind(1, kSerial);
        find.bind(2, f.path);
        if (find.executeStep()) {
            c.stored = find.getColumn(0).getString();
            // file_size throws for a path that doesn't exist, so it is asked last, once the return
            // value and the status are both good.
            c.ok =
                c.ok && find.getColumn(1).getString() == "downloaded" && std::filesystem::file_size(c.stored) == f.size;
        } else {
            c.ok = false;
        }
        return c;
    }

    std::unique_ptr<autoDownloader> service;
};

}  // namespace

int main() {
    test::TempDir dir("orva-bench-afd");
    LoggerClass::setInstanceDirectory(dir / "logs");
    Meter meter;
    bool ok = true;

    const double ceiling = ceilingRate(meter, kRate, std::chrono::milliseconds(0));
    std::printf("ceiling: %.1f MB/s (back-to-back %lld-byte chunk reads of %s, 4 ms pause per exchange)\n", ceiling,
                static_cast<long long>(kChunk), kRate.path);

    // Shared by the fast and the paused run. The in-use run makes its own, so the mark it sets
    // can't slow these two.
    auto idle = std::make_shared<DownloadStepCalculator>();  // no client activity: 131072-byte chunks
    {
        Store store(dir / "fast", std::chrono::milliseconds(0), idle, meter);
        const auto engine = store.copy(meter, kRate);
        ok = ok && engine.ok;
        // The ceiling again, right after: the machine's load moves both figures.
        const double after = ceilingRate(meter, kRate, std::chrono::milliseconds(0));
        std::printf("ceiling after the engine run: %.1f MB/s\n", after);
        // Two ratios, because the ceiling drifts: with 32 MB/s before, 28 after and an engine at
        // 30, the first ratio is 0.938 and the second 1.000.
        std::printf(
            "engine: %.1f MB/s (downloadFile at LOW, chunk pause 0, 100 MB, 10000 rows), %ld chunks, "
            "engine/ceiling %.3f (target >= 0.95; %.3f against the mean of both ceilings)%s\n",
            engine.rate, engine.chunks, engine.rate / ceiling, engine.rate / ((ceiling + after) / 2),
            engine.ok ? "" : ", COPY INCOMPLETE");

        // The peak is reset first and the present size read next, so the difference below is what
        // the copy added. Memory already held from the 100 MB run doesn't count as growth.
        test::resetPeakResident();
        const long before = test::residentKiB();
        const auto huge = store.copy(meter, kHuge);
        // Read before the hashes are computed, so their buffers stay out of the figure.
        const long growthKb = test::peakResidentKiB() - before;
        // The two 1 GB hashes are computed only for a copy that is complete.
        const bool same = huge.ok && fileSha(huge.stored) == expectedSha(kHuge);
        ok = ok && same;
        std::printf("1 GB: %.1f MB/s, %ld chunks, peak resident growth %.1f MiB (target < 16), sha256 %s\n", huge.rate,
                    huge.chunks, growthKb / 1024.0, same ? "equal" : "DIFFERENT");
        std::filesystem::remove(huge.stored);
    }

    {
        const double pausedCeiling = ceilingRate(meter, kPaused, std::chrono::milliseconds(100));
        Store store(dir / "paused", std::chrono::milliseconds(100), idle, meter);
        const auto paused = store.copy(meter, kPaused);
        ok = ok && paused.ok;
        std::printf(
            "paused: %.2f MB/s with the 0.1 s chunk pause (4 MB), its ceiling %.2f MB/s (reads pausing "
            "0.1 s), ratio %.3f\n",
            paused.rate, pausedCeiling, paused.rate / pausedCeiling);
    }

    {
        auto busy = std::make_shared<DownloadStepCalculator>();
        // Must come before the copy, which then asks for smaller chunks. At 32768 bytes
        // throughout, 20 MB would take 611 of them.
        busy->updateReadTime(kSerial);  // a client used the meter just now
        Store store(dir / "inuse", std::chrono::milliseconds(0), busy, meter);
        const auto inUse = store.copy(meter, kInUse);
        ok = ok && inUse.ok;
        // The step size is asked for after the copy, so the line shows the size in force at that
        // moment; the chunk count tells what the copy really used.
        std::printf("in use: %.1f MB/s (20 MB in chunks of %lld bytes), %ld chunks (%.1f of the idle rate)\n",
                    inUse.rate, static_cast<long long>(busy->getStepSize(kSerial)), inUse.chunks, inUse.rate / ceiling);
    }
    // The exit code reflects complete copies and equal hashes only. A missed speed or memory
    // target shows in the printed lines, not here.
    return ok ? 0 : 1;
}
