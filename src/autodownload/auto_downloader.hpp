#pragma once
// The automatic downloader: the transfer engine plus what copying meter files into the download
// store needs around it. Every registered meter gets a download thread that copies its new files
// (by the settings' filters) oldest first at LOW priority, about once a minute; clients' fetches
// into the store wait in the meter's request queue and are copied one after another at MEDIUM;
// one thread runs the age checks of every serial seen. The store folder, the download database,
// the limits and the progress events live here.
//
// No file has two transfers into its copy at once (the in-flight registry); a copy is
// "downloaded" only when it holds the file's every byte.
//
// The class's concerns each have a unit of their own:
//   auto_downloader.cpp   the store folder, the start-up reset and the meters' registrations
//   store_transfer.cpp    one file into the store and its bookkeeping
//   store_requests.cpp    the clients' fetches into the store (store_request_queue.*)
//   store_lookups.cpp     lookups, deletions and the listing of the store
//   store_limits.cpp      the size and age limits (age_check_schedule.*)
//   download_pass.cpp     the per-meter download thread

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "autodownload/afd_config_controller.hpp"
#include "autodownload/age_check_schedule.hpp"
#include "autodownload/download_database.hpp"
#include "autodownload/downloader.hpp"
#include "autodownload/flight_registry.hpp"
#include "autodownload/meter_file_lists.hpp"
#include "autodownload/store_request_queue.hpp"
#include "core/autodownload_settings.hpp"
#include "device/disconnectable.hpp"
#include "discovery/device_communication.hpp"
#include "files/download_store.hpp"
#include "files/folder_parser.hpp"

namespace orva {

class EventManager;

struct AutoDownloaderSeams {
    // The `autoDownload` settings object; none: the settings store's.
    std::function<nlohmann::json()> settings;
    // none: real time, ended early by a stop request
    std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
    // Local wall clock for the database's times and the age cut-off; none: the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
    // Appends bytes to a stored copy; none: the file system. Throws like the file system does.
    std::function<void(const std::filesystem::path&, const Bytes&)> append;
    // The command set of a registered device; none: a Device's connection.
    std::function<std::shared_ptr<connectionHelper>(const std::shared_ptr<disConnectable>&)> connectionOf;
    // Where relative store folders and the built-in one ("afd") lie; empty: the data folder.
    std::filesystem::path basePath;
    // Judges the store folder before it is made or used; none: every folder is used.
    std::optional<DownloadFolderRule> folderRule;
    std::chrono::milliseconds passPause{60000};
    std::chrono::milliseconds ageCheckPeriod{86400000};
    std::chrono::milliseconds configPoll{2000};
    std::chrono::milliseconds heldPoll{3000};
    // chunk pause, retries and sleeps of the engine (its dsc, gates and wait are set here)
    DownloaderSeams transfer;
};

// A file the size limit cannot make room for: it is larger than the limit alone.
class NotAdmitted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class autoDownloader : public Downloader, public AutoDownloadRegistrar, public DownloadStore {
public:
    using Seams = AutoDownloaderSeams;

    // `pathSetting` is the `path` of the automatic-download settings (null or absent: the data
    // folder's "afd"; a relative path lies below the data folder). When the folder is refused,
    // or it or the database cannot be made, the service runs without a store (logged;
    // available() false) and nothing in the folder or the database is touched.
    autoDownloader(const nlohmann::json& pathSetting, std::string db_path, std::shared_ptr<const DownloadStep> dsc,
                   Seams seams = {});
    ~autoDownloader() override;

    bool available() const override { return available_; }
    const std::filesystem::path& dwnlPath() const { return dwnlPath_; }
    const std::string& db_path() const { return database_.path(); }
    // Progress is published on it from now on.
    void setEventManager(EventManager* em) { em_ = em; }

    // --- registration (never throws into the device manager) ---
    void addDevice(const std::string& serial, const std::string& name,
                   const std::shared_ptr<disConnectable>& device) override;
    void removeDevice(const std::string& serial) override;
    // True when the meter's threads were started.
    bool registerDevice(const std::string& serial, const std::string& name, std::shared_ptr<connectionHelper> helper);
    // The meter's open rows that no transfer holds now become "disconnected", each published.
    void deviceDisconnected(const std::string& deviceSerial);

    // --- one file into the store, on the caller's thread. False (nothing done) when the file
    // is being copied or waits to be; throws what ended the copy. Any priority but LOW records
    // the client's request first; a copy that cannot even be prepared forgets it again.
    bool downloadFile(const std::string& deviceSerial, const DeviceFile& i, Priority prio = Priority::MEDIUM,
                      bool force = false, std::stop_token stop = {});

    // --- store lookups and deletions ---
    bool isFileDownloaded(const std::string& deviceSerial, const std::string& path) override;
    StoredFile openDownloadedFile(const std::string& deviceSerial, const std::string& path) override;
    void fileDeletedFromDevice(const std::string& deviceSerial, const std::string& path) override;
    // The row is changed first, then the copy removed, then the change committed: a copy that
    // cannot be removed leaves the row as it was (and throws).
    void deleteFile(const File& file, const std::string& deviceSerial);

    nlohmann::ordered_json listStoredFiles(const std::vector<std::string>& types) override;
    // Recorded in the database before it returns Started, then queued for the meter's worker.
    StoreFetch fetchIntoStore(const std::string& deviceSerial, const DeviceFile& file, bool force) override;
    StoreDeletion deleteFromStore(const std::string& deviceSerial, const std::string& afdPath) override;

    // --- limits ---
    // Bytes on disk of every "downloaded" copy.
    std::int64_t getCurrentSize();
    // Makes room for `file` (oldest "downloaded" copies of any meter first) when size clearing is
    // on. False when the file is larger than the limit by itself: nothing is evicted for it, and
    // the warning is given once until the file's size or the limit changes.
    bool checkSizeLimit(const DeviceFile& file, const std::string& deviceSerial, std::int64_t limitBytes);
    // The size limit of the settings in bytes (StoredAutoDownload::sizeLimitBytes).
    std::int64_t sizeLimitBytes() const;
    // One age check of a meter: its copies past the age limit go, and "deleted" rows of files no
    // longer on the meter are purged (only while the meter is registered).
    void oldFileCheck(const std::string& deviceSerial);

    // Download threads still running (tests).
    std::size_t runningDeviceThreads() const;
    // Workers of the clients' requests running now, and requests of a meter still waiting (tests).
    std::size_t runningRequestWorkers() const { return requests_.runningWorkers(); }
    std::size_t waitingRequests(const std::string& deviceSerial) const { return requests_.waiting(deviceSerial); }
    // Serials the age checks follow, and whether their one thread runs (tests).
    std::size_t ageCheckedSerials() const { return ageChecks_.serials(); }
    // Stops every thread of the service and joins them; later registrations are refused.
    void shutdown();

private:
    struct Registration {
        std::string serial;
        std::string name;
        std::shared_ptr<connectionHelper> helper;
        std::int64_t folderAddress = 0;
        std::unique_ptr<FolderParser> parser;
        std::jthread thread;
        std::atomic<bool> done{false};
    };
    struct Prepared {
        DeviceFile file;  // as copied: its size is the one the copy must reach
        std::int64_t offset = 0;
        std::filesystem::path afdPath;
        std::filesystem::path writePath;  // afdPath, or the temporary file of a forced copy
        bool force = false;
        // The download time of the whole copy a forced copy leaves in place until it is whole.
        std::optional<std::string> keptCopy;
    };
    using FlightKey = FlightRegistry::Key;

    nlohmann::json settings() const;
    StoredAutoDownload storedSettings() const;
    std::chrono::system_clock::time_point now() const;
    void sleep(std::chrono::milliseconds d, std::stop_token stop) const;
    // `making`: the copy a transfer makes, when its bytes go elsewhere than the row's copy.
    void publish(const File& file, const Prepared* making = nullptr) const;
    std::shared_ptr<Registration> registration(const std::string& serial) const;
    // The row of a transfer the meter's loss cut short becomes "disconnected", and is published.
    void markDisconnected(const std::string& serial, const DeviceFile& file);

    // one file into the store
    bool downloadClaimed(const std::string& deviceSerial, const DeviceFile& i, Priority prio, bool force,
                         bool requested, std::stop_token stop);
    Prepared beforeDownload(const DeviceFile& file, const std::string& deviceSerial, bool force);
    void onPartialFileDownloaded(SQLite::Database& db, const Bytes& fileBytes, const DeviceFile& file,
                                 const std::string& deviceSerial, const Prepared& prepared);
    void onFileDownloaded(std::int64_t byteCount, const DeviceFile& file, const std::string& deviceSerial,
                          const Prepared& prepared);
    // A forced copy cut short: its temporary file goes, and open pages learn which copy stays.
    void endForcedCopy(const std::string& deviceSerial, const Prepared& prepared, bool meterGone);
    std::optional<File> rowOf(const std::string& serial, const DeviceFile& file) const;
    static std::optional<File> rowOf(SQLite::Database& db, const std::string& serial, const DeviceFile& file);
    // The file as the meter lists it now; throws when it is no longer there.
    DeviceFile relisted(const Registration& reg, const DeviceFile& file);
    bool newestListed(const std::string& serial, const DeviceFile& file) const;
    // Whether the file's row is "downloaded" (and recorded at the file's present size). Asked
    // under the file's claim, where no copy of it can end meanwhile.
    bool storedWhole(const std::string& serial, const DeviceFile& file, bool ofThisSize) const;

    // the clients' requests
    void recordRequest(const std::string& serial, const std::string& meterPath);
    void forgetRequest(const std::string& serial, const std::string& meterPath);
    StoreRequestQueue::Outcome runRequest(const std::string& serial, const StoreRequestQueue::Entry& entry,
                                          std::stop_token stop);
    // The meter's recorded requests whose files it lists join its queue, which then goes on.
    void queueRecordedRequests(const std::string& serial);

    // the per-meter download thread
    void deviceThread(Registration& reg, std::stop_token stop);
    // false: the meter is gone, the thread ends
    bool downloadPass(Registration& reg, Event& reload, std::stop_token stop);
    void failedFile(const std::string& serial, const DeviceFile& i, const std::exception& error);
    void lastCopied(const std::string& serial, const DeviceFile& i);

    Seams seams_;
    std::filesystem::path dwnlPath_;
    DownloadDatabase database_;
    bool available_ = false;
    std::atomic<EventManager*> em_{nullptr};
    std::unique_ptr<AfdConfigController> afdController_;

    mutable std::mutex mutex_;  // registrations
    std::map<std::string, std::shared_ptr<Registration>> devices_;
    std::vector<std::shared_ptr<Registration>> retired_;
    bool stopping_ = false;

    MeterFileLists devFiles_;
    FlightRegistry flights_;

    std::mutex sizeMutex_;  // one eviction at a time, and the files warned about as too large
    std::map<FlightKey, std::pair<std::int64_t, std::int64_t>> tooLarge_;  // -> file size, limit

    StoreRequestQueue requests_;
    AgeCheckSchedule ageChecks_;
};

}  // namespace orva
