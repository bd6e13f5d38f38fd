/*
 * Builds a complete download service in a temporary folder and lets a test steer it from outside.
 * Meter wraps a simulated meter with planted files and the connection helper that the service
 * reads it through; Rig owns the service, its database and the settings, clock and append function
 * that the service asks for through callbacks. Those callbacks run on the service's threads, so
 * what they share with the test is guarded by Rig's mutex. A test usually seeds rows or edits
 * settings, registers a Meter, waits with waitFor for rows or log lines to appear, and compares
 * stored files with the bytes expected produces for the same size and seed.
 */
#pragma once
// The automatic downloader on real SQLite and simulated meters behind real USB connections:
// a service whose settings, clock and appends the test holds, and meters whose files it plants.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "autodownload/auto_downloader.hpp"
#include "autodownload/store_paths.hpp"
#include "core/event_manager.hpp"
#include "core/stoppable_sleep.hpp"
#include "link/logging_connection.hpp"
#include "sim/sim_connection.hpp"
#include "sim/sim_meter_files.hpp"
#include "support/files.hpp"

namespace orva::afdtest {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The pause the service is given between passes. Rig's sleep callback cuts it to 5 ms, so passes
// follow each other quickly although the service asks for a minute.
inline constexpr std::chrono::milliseconds kPassPause{60000};

// The step every transfer of these tests reads with.
class FixedStep : public DownloadStep {
public:
    explicit FixedStep(std::int64_t step) : DownloadStep(step) {}
};

struct Meter {
    Meter(const std::string& serial, std::vector<std::pair<std::string, std::shared_ptr<sim::SimContent>>> files,
          std::vector<sim::SimCreated> dates = {}) {
        meter = std::make_shared<sim::SimMeter>(sim::SimModel::base(serial));
        // Dates are matched to files by position; files beyond the end of dates get a default
        // creation time.
        for (std::size_t i = 0; i < files.size(); ++i) {
            add(files[i].first, files[i].second, i < dates.size() ? dates[i] : sim::SimCreated{});
        }
        auto log = std::make_shared<LogEnabler>();
        helper = std::make_shared<connectionHelper>(
            std::make_shared<LoggingConnection>(sim::connectionTo(meter), serial, "657", log), log);
    }
    // Returns the address the meter gives the file. Tests build the expected read commands from
    // it, in the form "#D,r,0,address,offset,length;".
    std::uint32_t add(const std::string& path, std::shared_ptr<sim::SimContent> content, sim::SimCreated created = {}) {
        std::uint32_t address = 0;
        meter->withFileSystem(
            [&](sim::SimFileSystem& fs) { address = sim::addSimFile(fs, path, std::move(content), created); });
        return address;
    }
    std::vector<std::string> reads() const {
        std::vector<std::string> out;
        for (const auto& c : meter->commands()) {
            if (c.rfind("#D,r,0,", 0) == 0 && c.size() > 0) out.push_back(c);
        }
        return out;
    }
    std::shared_ptr<sim::SimMeter> meter;
    std::shared_ptr<connectionHelper> helper;
};

// Content that expected can rebuild: the same size and seed give the same bytes, so a stored copy
// is compared without keeping the original.
inline std::shared_ptr<sim::SimContent> pattern(std::uint64_t size, std::uint64_t seed = 1) {
    return std::make_shared<sim::PatternContent>(size, sim::SimFill::noise, seed);
}

inline std::string expected(std::uint64_t size, std::uint64_t seed = 1) {
    const auto bytes = sim::simBytes(sim::SimFill::noise, seed, 0, static_cast<std::size_t>(size));
    return std::string(bytes.begin(), bytes.end());
}

struct Rig {
    test::TempDir dir{"afd"};
    // Guards afd, clock, append and progress, which the service's threads reach through the
    // callbacks and the event handler.
    std::mutex mutex;
    json afd = {{"enabled", true},
                {"filters", {{"fileTypes", json::array()}, {"devices", json::array()}, {"startDate", ""}}},
                {"storageClearing",
                 {{"storage", {{"value", 10}, {"unit", "gb"}, {"enabled", false}}},
                  {"date", {{"value", 365}, {"unit", "days"}, {"enabled", false}}}}}};
    // Stands still unless a test moves it, so two downloads get the same time if the test does not
    // advance it in between.
    std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();
    std::function<void(const std::filesystem::path&, const Bytes&)> append;
    std::unique_ptr<autoDownloader> service;
    EventManager bus;
    std::vector<json> progress;
    std::int64_t step;
    json pathSetting_;
    std::optional<DownloadFolderRule> folderRule;  // taken at the next start

    explicit Rig(std::int64_t chunkStep = 32768, std::optional<json> pathSetting = std::nullopt) : step(chunkStep) {
        // A JSON null handed in is a setting of its own and is passed on; the default folder
        // "store" is used only when no argument is given.
        pathSetting_ = pathSetting ? *pathSetting : json((dir / "store").string());
        start();
        bus.register_(EventName::AFD_DOWNLOAD_PROGRESS, [this](const Json& file) {
            std::lock_guard lock(mutex);
            progress.push_back(json(file));
        });
    }
    // The service made anew on the same database, as after a restart of the process; a new
    // store folder setting comes into use then.
    void restart(std::optional<json> pathSetting = std::nullopt) {
        // The old service is shut down and destroyed before the new one opens the same database.
        // bus and its handlers stay, so progress goes on collecting across the restart.
        service->shutdown();
        service.reset();
        if (pathSetting) pathSetting_ = *pathSetting;
        start();
    }
    void start() {
        autoDownloader::Seams seams;
        seams.basePath = dir.path();
        seams.settings = [this] {
            std::lock_guard lock(mutex);
            return afd;
        };
        seams.clock = [this] {
            std::lock_guard lock(mutex);
            return clock;
        };
        // Every pause is short: a pass follows the last within milliseconds.
        seams.sleep = [](std::chrono::milliseconds d, std::stop_token stop) {
            sleepUnlessStopped(std::min<std::chrono::milliseconds>(d, 5ms), stop);
        };
        seams.append = [this](const std::filesystem::path& p, const Bytes& b) {
            // The function is copied under the lock and called after it is released, so a test's
            // own append may take its time or lock mutex itself.
            const auto own = [this] {
                std::lock_guard lock(mutex);
                return append;
            }();
            if (own) return own(p, b);
            std::ofstream out(p, std::ios::binary | std::ios::app);
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            if (!out) throw std::system_error(errno, std::generic_category(), "writing");
        };
        seams.transfer.chunkPause = 0ms;
        seams.passPause = kPassPause;
        seams.folderRule = folderRule;
        service = std::make_unique<autoDownloader>(pathSetting_, (dir / "database.db").string(),
                                                   std::make_shared<FixedStep>(step), seams);
        service->setEventManager(&bus);
    }
    // bus and progress are declared after service and are therefore destroyed before it; shutting
    // down first keeps the service from publishing into them while they go.
    ~Rig() { service->shutdown(); }

    // Taken by the download threads as they write: changed under the lock once the service runs.
    void setAppend(std::function<void(const std::filesystem::path&, const Bytes&)> write) {
        std::lock_guard lock(mutex);
        append = std::move(write);
    }
    void set(const std::function<void(json&)>& edit) {
        std::lock_guard lock(mutex);
        edit(afd);
    }
    std::unique_ptr<SQLite::Database> db() { return openDownloadDatabase(service->db_path()); }
    // The condition is pasted behind the table name and replaces the default order, so a caller
    // that gives a WHERE and needs an order has to add ORDER BY itself.
    std::vector<File> rows(const std::string& condition = "ORDER BY id") {
        auto d = db();
        SQLite::Statement s(*d, std::string("SELECT ") + FILE_COLUMNS + " FROM file " + condition);
        std::vector<File> out;
        while (s.executeStep()) out.push_back(File::fromRow(s));
        return out;
    }
    int count(const std::string& status) {
        int n = 0;
        for (const auto& f : rows()) n += statusText(f.status) == status ? 1 : 0;
        return n;
    }
    // Asks every 10 ms until the limit, then once more, so a condition that came true during the
    // last sleep still counts.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
    std::filesystem::path store() const { return service->dwnlPath(); }
    // Progress events of a meter path with `status`, published so far.
    int published(const std::string& meterPath, const std::string& status) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(progress.begin(), progress.end(), [&](const json& f) {
            return f.value("onDevicePath", "") == meterPath && f.value("status", "") == status;
        }));
    }

    // A stored copy with its row, as a completed transfer leaves it.
    void seed(const std::string& serial, const std::string& meterPath, std::int64_t size, const std::string& status,
              const std::string& downloaded, const std::string& created = "2024-03-01 12:00:00") {
        // Named as the store names a copy of that meter file.
        const auto slash = meterPath.rfind('/');
        // For "/L001/M0001.DAT" slash is 5, so the folder is the 4 characters "L001". For "/A"
        // slash is 0 and the folder part is empty, which puts the copy directly below the serial.
        const auto copy = store() / serial / meterPath.substr(1, slash == 0 ? 0 : slash - 1) /
                          storedFileName(meterPath.substr(slash + 1), parseFileDateTime(created));
        std::filesystem::create_directories(copy.parent_path());
        std::ofstream(copy, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'x');
        auto d = db();
        SQLite::Statement s(
            *d,
            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, "
            "afdPath, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, 'KX', ?, ?, "
            "?, ?, 0, 0)");
        s.bind(1, meterPath);
        s.bind(2, created);
        s.bind(3, serial);
        s.bind(4, size);
        s.bind(5, status);
        s.bind(6, copy.string());
        // Binding an index without a value stores NULL: the row has no download time.
        if (downloaded.empty()) {
            s.bind(7);
        } else {
            s.bind(7, downloaded);
        }
        s.exec();
    }
};

inline std::string read(const std::string& path) { return test::readAll(path); }

// Threads ("task") or descriptors ("fd") the test process holds now.
inline std::size_t processEntries(const char* kind) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(std::string("/proc/self/") + kind)) {
        ++n;
    }
    return n;
}

inline std::vector<std::string> readsAt(const Meter& m, std::uint32_t address) {
    std::vector<std::string> out;
    // The comma after the address keeps address 12 from matching reads at 123. What is returned is
    // the rest of the command, for example "98304,1696;".
    const std::string prefix = "#D,r,0," + std::to_string(address) + ",";
    for (const auto& c : m.reads()) {
        if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
    }
    return out;
}

}  // namespace orva::afdtest
