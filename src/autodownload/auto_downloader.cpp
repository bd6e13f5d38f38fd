/*
 * Keeps the download store and one thread for each registered meter. The constructor sets up the
 * settings watcher, the folder and the database, and notes in available_ whether the store can be
 * used; registerDevice() refuses meters when it cannot. A registration sits in devices_ while
 * current and moves to retired_ when replaced or removed, so its thread can wind down without
 * holding up the caller. mutex_ guards both lists and stopping_. The disconnect methods commit a
 * row's new status first and publish it afterwards.
 */
#include "autodownload/auto_downloader.hpp"

#include <charconv>

#include <SQLiteCpp/SQLiteCpp.h>

#include "autodownload/store_files.hpp"
#include "autodownload/store_paths.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/event_manager.hpp"
#include "core/logger.hpp"
#include "core/stoppable_sleep.hpp"
#include "device/device.hpp"

namespace orva {

namespace fs = std::filesystem;
using json = nlohmann::json;

autoDownloader::autoDownloader(const json& pathSetting, std::string db_path, std::shared_ptr<const DownloadStep> dsc,
                               Seams seams)
    : Downloader([&] {
          // Runs before the base class and the members exist, so it reads the seams parameter,
          // which is moved into seams_ only later.
          DownloaderSeams transfer = seams.transfer;
          transfer.dsc = std::move(dsc);
          transfer.gates = [](const std::string&) { return std::make_shared<PriorityController>(); };
          transfer.automaticWait = [this](const std::string& serial, std::stop_token stop) {
              // The base class learns of a stop by exception, so a false from the wait becomes
              // TransferStopped. afdController_ is created in the constructor's body, so this
              // callback must not run before that.
              if (!afdController_->wait_if_disabled(serial, stop)) throw TransferStopped("the transfer was stopped");
          };
          // A sleep given for transfers alone takes precedence over the general one.
          if (!transfer.sleep && seams.sleep) transfer.sleep = seams.sleep;
          return transfer;
      }()),
      seams_(std::move(seams)),
      database_(std::move(db_path)),
      requests_([this](const std::string& serial, const StoreRequestQueue::Entry& entry, std::stop_token stop) {
          return runRequest(serial, entry, stop);
      }),
      ageChecks_([this](const std::string& serial) { oldFileCheck(serial); }, seams_.ageCheckPeriod) {
    if (!seams_.sleep) seams_.sleep = sleepUnlessStopped;
    if (!seams_.append) seams_.append = appendToFile;
    if (seams_.basePath.empty()) seams_.basePath = basePath();
    if (!seams_.connectionOf) {
        seams_.connectionOf = [](const std::shared_ptr<disConnectable>& device) -> std::shared_ptr<connectionHelper> {
            // A device of another type yields null, which registerDevice() turns into a logged
            // refusal.
            const auto meter = std::dynamic_pointer_cast<Device>(device);
            return meter ? meter->connection() : nullptr;
        };
    }
    AfdConfigSeams watcher;
    watcher.settings = [this] { return settings(); };
    // Copied after the default was filled in above, so the watcher and the downloader sleep by the
    // same function.
    watcher.sleep = seams_.sleep;
    watcher.pollInterval = seams_.configPoll;
    watcher.heldPoll = seams_.heldPoll;
    afdController_ = std::make_unique<AfdConfigController>(std::move(watcher));

    // No path (or one that is not a text) gives the data folder's "afd", never the working folder.
    fs::path folder = seams_.basePath / "afd";
    if (pathSetting.is_string() && !pathSetting.get<std::string>().empty()) {
        folder = fs::path(pathSetting.get<std::string>());
        // A relative setting such as "files" lands under the base path, whatever the working
        // folder is.
        if (folder.is_relative()) folder = seams_.basePath / folder;
    } else if (!pathSetting.is_null()) {
        logger().error("The download folder setting is not a text:", pathSetting.dump());
    }
    dwnlPath_ = folder.lexically_normal();
    logger().info(LogType::afd, "afd path: " + dwnlPath_.string());
    try {
        if (seams_.folderRule) dwnlPath_ = seams_.folderRule->resolveStored(dwnlPath_);
        // Has to come before canonical(), which fails on a path that does not exist.
        fs::create_directories(dwnlPath_);
        dwnlPath_ = fs::canonical(dwnlPath_);
        init_database(database_.path());
        auto db = database_.connect();
        WriteTransaction transaction(*db);
        // No transfer runs yet, so rows still marked as downloading or current were left by an
        // earlier run.
        SQLite::Statement reset(*db, "UPDATE file SET status = ? WHERE status = ? OR status = ?");
        reset.bind(1, statusText(FileStatus::Disconnected));
        reset.bind(2, statusText(FileStatus::Downloading));
        reset.bind(3, statusText(FileStatus::Current));
        reset.exec();
        // Stored copies that vanished while the service was not running.
        SQLite::Statement downloaded(*db, selectFileRows("WHERE status = ?"));
        downloaded.bind(1, statusText(FileStatus::Downloaded));
        // All rows are read before the first update, so the updates do not change a result that is
        // still being stepped through.
        const auto files = readFiles(downloaded);
        SQLite::Statement mark(*db, "UPDATE file SET status = ? WHERE id = ?");
        for (const auto& file : files) {
            std::error_code ec;
            // Looks at the entry itself without following links, so a link whose target is gone
            // still counts as present.
            if (fs::exists(fs::symlink_status(file.afdPath, ec))) continue;
            mark.bind(1, statusText(FileStatus::Deleted));
            mark.bind(2, *file.id);
            mark.exec();
            // A statement that has run must be reset before it can be bound again for the next
            // row.
            mark.reset();
        }
        transaction.commit();
        // Set only after the commit; a failure anywhere above leaves the object alive but refusing
        // meters.
        available_ = true;
    } catch (const std::exception& e) {
        logger().error("The download store is not available, automatic download is off:", e.what());
        available_ = false;
    }
}

autoDownloader::~autoDownloader() { shutdown(); }

void autoDownloader::shutdown() {
    std::vector<std::shared_ptr<Registration>> registrations;
    {
        std::lock_guard lock(mutex_);
        // From here on registerDevice() refuses, so the copied list holds each thread that will
        // ever need joining.
        stopping_ = true;
        for (auto& [serial, reg] : devices_) registrations.push_back(reg);
        registrations.insert(registrations.end(), retired_.begin(), retired_.end());
    }
    // All are asked to stop before the first join, so they wind down side by side and not one
    // after another.
    for (auto& reg : registrations) reg->thread.request_stop();
    requests_.stop();
    ageChecks_.stop();
    Downloader::stop();
    for (auto& reg : registrations) {
        // Joined without mutex_ held, so a thread that still needs the lock can finish. The test
        // lets the destructor follow an explicit shutdown().
        if (reg->thread.joinable()) reg->thread.join();
    }
    // Comes last because device threads may be inside its wait_if_disabled() until they are
    // joined.
    if (afdController_) afdController_->stop();
}

json autoDownloader::settings() const {
    const json value = seams_.settings ? seams_.settings() : json(config().get("autoDownload", Json::object()));
    // A setting of the wrong type counts as an empty object, so readers can look up keys without
    // testing first.
    return value.is_object() ? value : json::object();
}

StoredAutoDownload autoDownloader::storedSettings() const { return StoredAutoDownload::read(Json(settings())); }

std::chrono::system_clock::time_point autoDownloader::now() const {
    return seams_.clock ? seams_.clock() : std::chrono::system_clock::now();
}

void autoDownloader::sleep(std::chrono::milliseconds d, std::stop_token stop) const {
    // A zero or negative duration skips the call entirely, also for a sleep function supplied
    // through the seams.
    if (d.count() > 0) seams_.sleep(d, stop);
}

void autoDownloader::publish(const File& file, const Prepared* making) const {
    // Loaded once, so the null test and the trigger use the same pointer even if em_ changes
    // meanwhile.
    auto* em = em_.load();
    if (!em) return;
    auto event = file.progressJson();
    if (making) {
        // Tells listeners where the data is growing, and only when that differs from the row's
        // final path.
        if (making->writePath != fs::path(file.afdPath)) event["copyPath"] = making->writePath.string();
        if (making->keptCopy) event["storedCopyDownloaded"] = *making->keptCopy;
    }
    em->trigger(EventName::AFD_DOWNLOAD_PROGRESS, event);
}

void autoDownloader::addDevice(const std::string& serial, const std::string& name,
                               const std::shared_ptr<disConnectable>& device) {
    try {
        // The result can be dropped, as registerDevice() logs its own failures; the catch here is
        // for connectionOf.
        registerDevice(serial, name, seams_.connectionOf(device));
    } catch (const std::exception& e) {
        logger().error("Auto downloader initialization failed for device: " + serial + " with error: " + e.what());
    }
}

bool autoDownloader::registerDevice(const std::string& serial, const std::string& name,
                                    std::shared_ptr<connectionHelper> helper) {
    logger().info(LogType::afd, "Initializing auto downloader for device: " + serial + " : " + name);
    try {
        // Each refusal is thrown to the one catch at the end, which logs the reason and returns
        // false.
        if (!available_) throw std::runtime_error("the download store is not available");
        if (!helper) throw std::runtime_error("the device has no file system");
        if (!safeStoreComponent(serial)) throw std::runtime_error("the serial cannot name a store folder");
        {
            // The meter's "disconnected" rows stay so until a transfer of theirs starts.
            auto db = database_.connect();
            WriteTransaction transaction(*db);
            SQLite::Statement find(*db, "SELECT id FROM syncdate WHERE device_serial = ?");
            find.bind(1, serial);
            // Inserted only for a new serial, so a meter that comes back keeps its sync dates.
            if (!find.executeStep()) {
                SQLite::Statement insert(
                    *db,
                    "INSERT INTO syncdate (device_serial, lastSyncDate, lastAutoFileDownloadedDate) VALUES (?, ?, ?)");
                insert.bind(1, serial);
                // bind() with an index alone stores NULL: no date is known yet.
                insert.bind(2);
                insert.bind(3);
                insert.exec();
            }
            transaction.commit();
        }
        const auto disk = helper->getWorkingDisk();
        // The address is the second element, so a shorter answer cannot be used.
        if (!disk || disk->size() < 2) throw std::runtime_error("the meter gave no working folder");
        std::int64_t address = 0;
        const std::string& text = (*disk)[1];
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), address);
        // The whole text must be a decimal number: "12a" parses as 12 but stops before the "a" and
        // is refused, and so is an empty text.
        if (ec != std::errc() || end != text.data() + text.size()) {
            throw std::runtime_error("invalid literal for int() with base 10: '" + text + "'");
        }
        auto reg = std::make_shared<Registration>();
        reg->serial = serial;
        reg->name = name;
        reg->helper = std::move(helper);
        reg->folderAddress = address;
        // Reaches the helper through the registration, because the parameter was moved from two
        // steps earlier.
        reg->parser = std::make_unique<FolderParser>(address, *reg->helper);
        {
            std::lock_guard lock(mutex_);
            // Tested under the same lock as the insertion: either shutdown() finds this
            // registration in the list, or it is never added.
            if (stopping_) throw std::runtime_error("the service is stopping");
            // Dropping an entry can join its thread, which is brief because done is already set.
            std::erase_if(retired_, [](const auto& old) { return old->done.load(); });
            // For a new serial the lookup creates a null entry, which is filled below. An older
            // registration is asked to stop but not joined, as that would hold the lock for the
            // length of its work.
            if (auto old = devices_[serial]) {
                old->thread.request_stop();
                retired_.push_back(std::move(old));
            }
            devices_[serial] = reg;
            logger().info(LogType::afd, "Auto downloader initialized for device: " + serial);
            // The registration outlives its thread: it leaves the lists only once the thread is done.
            reg->thread = std::jthread([this, raw = reg.get()](std::stop_token stop) { deviceThread(*raw, stop); });
        }
        ageChecks_.add(serial);
        return true;
    } catch (const std::exception& e) {
        logger().error("Auto downloader initialization failed for device: " + serial + " with error: " + e.what());
        return false;
    }
}

void autoDownloader::removeDevice(const std::string& serial) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(serial);
    if (it == devices_.end()) return;
    // A transfer it cuts short ends "disconnected", as on a lost meter.
    it->second->thread.request_stop();
    // Kept and not joined, so the caller returns at once and runningDeviceThreads() still counts
    // the thread until it is done.
    retired_.push_back(it->second);
    devices_.erase(it);
}

std::shared_ptr<autoDownloader::Registration> autoDownloader::registration(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(serial);
    // The shared pointer keeps the registration alive for the caller even if the meter is removed
    // meanwhile.
    return it == devices_.end() ? nullptr : it->second;
}

std::size_t autoDownloader::runningDeviceThreads() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [serial, reg] : devices_) n += reg->done ? 0 : 1;
    for (const auto& reg : retired_) n += reg->done ? 0 : 1;
    return n;
}

void autoDownloader::deviceDisconnected(const std::string& deviceSerial) {
    std::vector<File> idle;
    {
        auto db = database_.connect();
        WriteTransaction transaction(*db);
        SQLite::Statement open(*db, selectFileRows("WHERE device_serial = ? AND (status = ? OR status = ?)"));
        open.bind(1, deviceSerial);
        open.bind(2, statusText(FileStatus::Downloading));
        open.bind(3, statusText(FileStatus::Current));
        for (auto& row : readFiles(open)) {
            // A row that a newer registration is copying now is spared.
            const FlightKey key{deviceSerial, row.onDevicePath,
                                normalCreationText(row.date_created).value_or(row.date_created)};
            // The flight key uses the normalized creation text, or the stored text where that
            // cannot be normalized.
            if (!flights_.inFlight(key)) idle.push_back(std::move(row));
        }
        SQLite::Statement mark(*db, "UPDATE file SET status = ? WHERE id = ?");
        for (const auto& row : idle) {
            mark.bind(1, statusText(FileStatus::Disconnected));
            mark.bind(2, *row.id);
            mark.exec();
            mark.reset();
        }
        transaction.commit();
    }
    // Open pages would show the cut copies as still under way.
    for (auto& row : idle) {
        // These copies were read before the update, so the new status is set by hand before they
        // are published.
        row.status = FileStatus::Disconnected;
        publish(row);
    }
}

void autoDownloader::markDisconnected(const std::string& serial, const DeviceFile& file) {
    std::optional<File> row;
    {
        auto db = database_.connect();
        WriteTransaction transaction(*db);
        row = rowOf(*db, serial, file);
        // Only a row still open is changed; one that has already reached another status, such as
        // downloaded, keeps it and nothing is published.
        if (!row || (row->status != FileStatus::Downloading && row->status != FileStatus::Current)) return;
        SQLite::Statement mark(*db, "UPDATE file SET status = ? WHERE id = ?");
        mark.bind(1, statusText(FileStatus::Disconnected));
        mark.bind(2, *row->id);
        mark.exec();
        transaction.commit();
    }
    row->status = FileStatus::Disconnected;
    publish(*row);
}

}  // namespace orva
