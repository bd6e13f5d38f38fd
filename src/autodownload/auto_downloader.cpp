#include "autodownload/auto_downloader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "autodownload/store_paths.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/event_manager.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "device/device.hpp"
#include "files/file_errors.hpp"
#include "link/exceptions.hpp"

namespace orva {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

void stoppableSleep(std::chrono::milliseconds d, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, d, [] { return false; });
}

// Appends with O_APPEND and no following of a final link; ENOSPC keeps the bytes that fitted.
void appendToFile(const fs::path& path, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + path.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "writing " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "closing " + path.string());
}

void syncPath(const fs::path& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + path.string());
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(error, std::generic_category(), "flushing " + path.string());
}

std::int64_t sizeOnDisk(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return 0;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

bool truthy(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return false;
}

std::vector<File> selectFiles(SQLite::Statement& query) {
    std::vector<File> files;
    while (query.executeStep()) files.push_back(File::fromRow(query));
    return files;
}

std::string selectText(const char* condition) { return std::string("SELECT ") + FILE_COLUMNS + " FROM file " + condition; }

// The meter's date text of a row, read back into the one form the records write; none when it
// has no such form.
std::optional<std::string> normalDate(const std::string& text) {
    try {
        return parseFileDateTime(text).text();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

}  // namespace

struct autoDownloader::Registration {
    std::string serial;
    std::string name;
    std::shared_ptr<connectionHelper> helper;
    std::int64_t folderAddress = 0;
    std::unique_ptr<FolderParser> parser;
    std::jthread thread;
    std::atomic<bool> done{false};
};

// Holds a file's place in the in-flight registry until the copy has ended.
class autoDownloader::FlightClaim {
public:
    FlightClaim(autoDownloader& owner, FlightKey key) : owner_(owner), key_(std::move(key)) {}
    ~FlightClaim() {
        std::lock_guard lock(owner_.mutex_);
        owner_.inFlight_.erase(key_);
    }
    FlightClaim(const FlightClaim&) = delete;
    FlightClaim& operator=(const FlightClaim&) = delete;

private:
    autoDownloader& owner_;
    FlightKey key_;
};

autoDownloader::autoDownloader(const json& pathSetting, std::string db_path, std::shared_ptr<const DownloadStep> dsc,
                               Seams seams)
    : Downloader([&] {
          DownloaderSeams transfer = seams.transfer;
          transfer.dsc = std::move(dsc);
          transfer.gates = [](const std::string&) { return std::make_shared<PriorityController>(); };
          transfer.automaticWait = [this](const std::string& serial, std::stop_token stop) {
              if (!afdController_->wait_if_disabled(serial, stop)) throw TransferStopped("the transfer was stopped");
          };
          if (!transfer.sleep && seams.sleep) transfer.sleep = seams.sleep;
          return transfer;
      }()),
      seams_(std::move(seams)),
      db_path_(std::move(db_path)) {
    if (!seams_.sleep) seams_.sleep = stoppableSleep;
    if (!seams_.append) seams_.append = appendToFile;
    if (seams_.basePath.empty()) seams_.basePath = basePath();
    if (!seams_.connectionOf) {
        seams_.connectionOf = [](const std::shared_ptr<disConnectable>& device) -> std::shared_ptr<connectionHelper> {
            const auto meter = std::dynamic_pointer_cast<Device>(device);
            return meter ? meter->connection() : nullptr;
        };
    }
    AfdConfigSeams watcher;
    watcher.settings = [this] { return settings(); };
    watcher.sleep = seams_.sleep;
    watcher.pollInterval = seams_.configPoll;
    watcher.heldPoll = seams_.heldPoll;
    afdController_ = std::make_unique<AfdConfigController>(std::move(watcher));

    // No path (or one that is not a text) gives the data folder's "afd", never the working folder.
    fs::path folder = seams_.basePath / "afd";
    if (pathSetting.is_string() && !pathSetting.get<std::string>().empty()) {
        folder = fs::path(pathSetting.get<std::string>());
        if (folder.is_relative()) folder = seams_.basePath / folder;
    } else if (!pathSetting.is_null()) {
        logger().error("The download folder setting is not a text:", pathSetting.dump());
    }
    dwnlPath_ = folder.lexically_normal();
    logger().info(LogType::afd, "afd path: " + dwnlPath_.string());
    try {
        fs::create_directories(dwnlPath_);
        dwnlPath_ = fs::canonical(dwnlPath_);
        init_database(db_path_);
        auto db = openDownloadDatabase(db_path_);
        WriteTransaction transaction(*db);
        SQLite::Statement reset(*db, "UPDATE file SET status = ? WHERE status = ? OR status = ?");
        reset.bind(1, statusText(FileStatus::Disconnected));
        reset.bind(2, statusText(FileStatus::Downloading));
        reset.bind(3, statusText(FileStatus::Current));
        reset.exec();
        // Stored copies that vanished while the service was not running.
        SQLite::Statement downloaded(*db, selectText("WHERE status = ?"));
        downloaded.bind(1, statusText(FileStatus::Downloaded));
        const auto files = selectFiles(downloaded);
        SQLite::Statement mark(*db, "UPDATE file SET status = ? WHERE id = ?");
        for (const auto& file : files) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(file.afdPath, ec))) continue;
            mark.bind(1, statusText(FileStatus::Deleted));
            mark.bind(2, *file.id);
            mark.exec();
            mark.reset();
        }
        transaction.commit();
        available_ = true;
    } catch (const std::exception& e) {
        logger().error("The download store is not available, automatic download is off:", e.what());
        available_ = false;
    }
}

autoDownloader::~autoDownloader() { shutdown(); }

void autoDownloader::shutdown() {
    std::vector<std::shared_ptr<Registration>> registrations;
    std::map<std::string, std::jthread> ageChecks;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [serial, reg] : devices_) registrations.push_back(reg);
        registrations.insert(registrations.end(), retired_.begin(), retired_.end());
        ageChecks.swap(ageChecks_);
    }
    for (auto& reg : registrations) reg->thread.request_stop();
    for (auto& [serial, thread] : ageChecks) thread.request_stop();
    workers_.stopAll();
    Downloader::stop();
    for (auto& reg : registrations) {
        if (reg->thread.joinable()) reg->thread.join();
    }
    ageChecks.clear();
    if (afdController_) afdController_->stop();
}

json autoDownloader::settings() const {
    const json value = seams_.settings ? seams_.settings() : json(config().get("autoDownload", Json::object()));
    return value.is_object() ? value : json::object();
}

std::chrono::system_clock::time_point autoDownloader::now() const {
    return seams_.clock ? seams_.clock() : std::chrono::system_clock::now();
}

void autoDownloader::sleep(std::chrono::milliseconds d, std::stop_token stop) const {
    if (d.count() > 0) seams_.sleep(d, stop);
}

void autoDownloader::publish(const File& file) const {
    if (auto* em = em_.load()) em->trigger(EventName::AFD_DOWNLOAD_PROGRESS, file.progressJson());
}

// --- registration -------------------------------------------------------------------------

void autoDownloader::addDevice(const std::string& serial, const std::string& name,
                               const std::shared_ptr<disConnectable>& device) {
    try {
        registerDevice(serial, name, seams_.connectionOf(device));
    } catch (const std::exception& e) {
        logger().error("Auto downloader initialization failed for device: " + serial + " with error: " + e.what());
    }
}

bool autoDownloader::registerDevice(const std::string& serial, const std::string& name,
                                    std::shared_ptr<connectionHelper> helper) {
    logger().info(LogType::afd, "Initializing auto downloader for device: " + serial + " : " + name);
    try {
        if (!available_) throw std::runtime_error("the download store is not available");
        if (!helper) throw std::runtime_error("the device has no file system");
        if (!safeStoreComponent(serial)) throw std::runtime_error("the serial cannot name a store folder");
        {
            // The meter's "disconnected" rows stay so until a transfer of theirs starts.
            auto db = openDownloadDatabase(db_path_);
            WriteTransaction transaction(*db);
            SQLite::Statement find(*db, "SELECT id FROM syncdate WHERE device_serial = ?");
            find.bind(1, serial);
            if (!find.executeStep()) {
                SQLite::Statement insert(
                    *db, "INSERT INTO syncdate (device_serial, lastSyncDate, lastAutoFileDownloadedDate) VALUES (?, ?, ?)");
                insert.bind(1, serial);
                insert.bind(2);
                insert.bind(3);
                insert.exec();
            }
            transaction.commit();
        }
        const auto disk = helper->getWorkingDisk();
        if (!disk || disk->size() < 2) throw std::runtime_error("the meter gave no working folder");
        std::int64_t address = 0;
        const std::string& text = (*disk)[1];
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), address);
        if (ec != std::errc() || end != text.data() + text.size()) {
            throw std::runtime_error("invalid literal for int() with base 10: '" + text + "'");
        }
        auto reg = std::make_shared<Registration>();
        reg->serial = serial;
        reg->name = name;
        reg->helper = std::move(helper);
        reg->folderAddress = address;
        reg->parser = std::make_unique<FolderParser>(address, *reg->helper);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) throw std::runtime_error("the service is stopping");
            std::erase_if(retired_, [](const auto& old) { return old->done.load(); });
            if (auto old = devices_[serial]) {
                old->thread.request_stop();
                retired_.push_back(std::move(old));
            }
            devices_[serial] = reg;
            logger().info(LogType::afd, "Auto downloader initialized for device: " + serial);
            // The registration outlives its thread: it leaves the lists only once the thread is done.
            reg->thread = std::jthread([this, raw = reg.get()](std::stop_token stop) { deviceThread(*raw, stop); });
        }
        startPeriodicOldFileCheck(serial);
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
    retired_.push_back(it->second);
    devices_.erase(it);
}

std::shared_ptr<autoDownloader::Registration> autoDownloader::registration(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(serial);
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
    auto db = openDownloadDatabase(db_path_);
    WriteTransaction transaction(*db);
    SQLite::Statement open(*db, "SELECT id, onDevicePath, date_created FROM file WHERE device_serial = ? AND "
                                "(status = ? OR status = ?)");
    open.bind(1, deviceSerial);
    open.bind(2, statusText(FileStatus::Downloading));
    open.bind(3, statusText(FileStatus::Current));
    std::vector<std::int64_t> idle;
    while (open.executeStep()) {
        // A row that a newer registration is copying now is spared.
        const FlightKey key{deviceSerial, open.getColumn(1).getString(),
                            normalDate(open.getColumn(2).getString()).value_or(open.getColumn(2).getString())};
        if (!inFlight(key)) idle.push_back(open.getColumn(0).getInt64());
    }
    open.reset();
    SQLite::Statement mark(*db, "UPDATE file SET status = ? WHERE id = ?");
    for (const auto id : idle) {
        mark.bind(1, statusText(FileStatus::Disconnected));
        mark.bind(2, id);
        mark.exec();
        mark.reset();
    }
    transaction.commit();
}

// --- in-flight registry --------------------------------------------------------------------

autoDownloader::FlightKey autoDownloader::keyOf(const std::string& serial, const DeviceFile& file) {
    return {serial, file.pathText(), file.creationDate().text()};
}

std::shared_ptr<autoDownloader::FlightClaim> autoDownloader::claim(const FlightKey& key) {
    std::lock_guard lock(mutex_);
    if (!inFlight_.insert(key).second) return nullptr;
    return std::make_shared<FlightClaim>(*this, key);
}

bool autoDownloader::inFlight(const FlightKey& key) const {
    std::lock_guard lock(mutex_);
    return inFlight_.count(key) != 0;
}

// --- one file into the store ---------------------------------------------------------------

bool autoDownloader::downloadFile(const std::string& deviceSerial, const DeviceFile& i, Priority prio, bool force,
                                  std::stop_token stop) {
    const auto held = claim(keyOf(deviceSerial, i));
    if (!held) {
        logger().info(LogType::afd, "Afd file is being downloaded already: " + logText(i.pathText()));
        return false;
    }
    return downloadClaimed(deviceSerial, i, prio, force, stop);
}

bool autoDownloader::downloadClaimed(const std::string& deviceSerial, const DeviceFile& i, Priority prio, bool force,
                                     std::stop_token stop) {
    if (!available_) throw std::runtime_error("The download store is not available");
    const auto reg = registration(deviceSerial);
    if (!reg) throw std::runtime_error("device " + deviceSerial + " is not registered");
    const auto folder = storeFolderFor(dwnlPath_, deviceSerial, i.path());
    if (!folder) throw std::runtime_error("the file's folder cannot be stored: " + logText(i.pathText()));
    logger().info(LogType::afd, "Afd downloading file", deviceSerial, logText(i.text()), folder->string());
    fs::create_directories(*folder);
    if (!insideStore(dwnlPath_, fs::canonical(*folder))) {
        throw std::runtime_error("the file's folder lies outside the store: " + folder->string());
    }
    const Prepared prepared = beforeDownload(i, deviceSerial, force);
    const std::string meterPath = i.pathText();
    if (prio != Priority::LOW) {
        auto db = openDownloadDatabase(db_path_);
        WriteTransaction transaction(*db);
        SQLite::Statement find(*db, "SELECT id FROM userRequestedFile WHERE device_serial = ? AND path = ?");
        find.bind(1, deviceSerial);
        find.bind(2, meterPath);
        if (!find.executeStep()) {
            SQLite::Statement insert(*db, "INSERT INTO userRequestedFile (device_serial, path) VALUES (?, ?)");
            insert.bind(1, deviceSerial);
            insert.bind(2, meterPath);
            insert.exec();
        }
        transaction.commit();
    }
    std::int64_t received = 0;
    // One connection serves every chunk of the transfer: opening one per chunk costs more than
    // the chunk's own lookup.
    const auto chunkDb = openDownloadDatabase(db_path_);
    TransferCallbacks callbacks;
    callbacks.onChunk = [&](const Bytes& chunk) {
        onPartialFileDownloaded(*chunkDb, chunk, prepared.file, deviceSerial, prepared.writePath);
        received += static_cast<std::int64_t>(chunk.size());
        return true;
    };
    callbacks.onFinished = [&](const Bytes&) { onFileDownloaded(received, prepared.file, deviceSerial, prepared); };
    callbacks.keepWhole = false;
    try {
        // The copy goes up to the size judged above, not to that of a listing made since.
        if (!_downloadPrepare(meterPath, deviceSerial)) {
            throw std::runtime_error("File " + meterPath + " not found on device " + deviceSerial);
        }
        _download(prepared.file, *reg->helper, prepared.offset, callbacks, prio, stop);
    } catch (...) {
        if (prepared.force) {
            std::error_code ec;
            fs::remove(prepared.writePath, ec);
        }
        throw;
    }
    return true;
}

std::int64_t autoDownloader::sizeLimitBytes() const {
    const json storage = settingOr(settingOr(settings(), "storageClearing", json::object()), "storage", json::object());
    const json value = settingOr(storage, "value", 10);
    const json unit = settingOr(storage, "unit", "GB");
    if (!value.is_number()) throw std::invalid_argument("the storage limit is not a number");
    if (!unit.is_string()) throw std::invalid_argument("the storage unit is not a text");
    std::string lower = unit.get<std::string>();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::int64_t factor = 1073741824;
    if (lower == "mb") factor = 1048576;
    if (lower == "kb") factor = 1024;
    return static_cast<std::int64_t>(value.get<double>() * static_cast<double>(factor));
}

std::optional<File> autoDownloader::rowOf(const std::string& serial, const DeviceFile& file) const {
    auto db = openDownloadDatabase(db_path_);
    return rowOf(*db, serial, file);
}

std::optional<File> autoDownloader::rowOf(SQLite::Database& db, const std::string& serial, const DeviceFile& file) {
    SQLite::Statement find(db, selectText("WHERE onDevicePath = ? AND device_serial = ? AND date_created = ?"));
    find.bind(1, file.pathText());
    find.bind(2, serial);
    find.bind(3, file.creationDate().text());
    if (!find.executeStep()) return std::nullopt;
    return File::fromRow(find);
}

bool autoDownloader::newestListed(const std::string& serial, const DeviceFile& file) const {
    const auto list = devFiles(serial);
    if (!list) return true;
    return std::none_of(list->begin(), list->end(),
                        [&](const DeviceFile& f) { return file.creationDate() < f.creationDate(); });
}

DeviceFile autoDownloader::relisted(const Registration& reg, const DeviceFile& file) {
    auto files = FolderParser(reg.folderAddress, *reg.helper).FolderFlat();
    const auto found = std::find_if(files.begin(), files.end(), [&](const DeviceFile& f) {
        return f.pathText() == file.pathText() && f.creationDate() == file.creationDate();
    });
    if (found == files.end()) throw std::runtime_error("the file is no longer on the meter: " + logText(file.text()));
    const DeviceFile fresh = *found;
    setDevFiles(reg.serial, std::move(files));
    return fresh;
}

autoDownloader::Prepared autoDownloader::beforeDownload(const DeviceFile& file, const std::string& deviceSerial,
                                                        bool force) {
    const auto reg = registration(deviceSerial);
    if (!reg) throw std::runtime_error("device " + deviceSerial + " is not registered");
    if (!checkSizeLimit(file, deviceSerial, sizeLimitBytes())) {
        throw NotAdmitted("the file is larger than the storage limit: " + logText(file.text()));
    }
    const std::string reply = reg->helper->connectionInterface()->read_singleStr(
        "#D,R,0," + std::to_string(file.address()) + ",0,0;");
    std::string fields = reply.empty() ? reply : reply.substr(0, reply.size() - 1);
    const auto comma = fields.rfind(',');
    const bool current = (comma == std::string::npos ? fields : fields.substr(comma + 1)) == "0";
    const FileStatus status = current ? FileStatus::Current : FileStatus::Downloading;

    Prepared prepared;
    prepared.force = force;
    prepared.file = file;
    if (!current) {
        // A recording that ended after the listing has grown since: its size is read again, now
        // that it is final, or the copy would end short of the file.
        const auto before = rowOf(deviceSerial, file);
        if ((before && before->status == FileStatus::Current) || newestListed(deviceSerial, file)) {
            prepared.file = relisted(*reg, file);
        }
    }
    auto db = openDownloadDatabase(db_path_);
    WriteTransaction transaction(*db);
    const auto row = rowOf(deviceSerial, file);
    if (row) {
        if (!insideStore(dwnlPath_, row->afdPath)) {
            throw std::runtime_error("the stored copy lies outside the store: " + logText(row->afdPath));
        }
        SQLite::Statement update(*db, "UPDATE file SET status = ?, onDeviceSize = ? WHERE id = ?");
        update.bind(1, statusText(status));
        update.bind(2, static_cast<std::int64_t>(prepared.file.size()));
        update.bind(3, *row->id);
        update.exec();
        prepared.afdPath = row->afdPath;
    } else {
        const auto folder = storeFolderFor(dwnlPath_, deviceSerial, file.path());
        const std::string name = storedFileName(file);
        if (!folder || !safeStoreComponent(name)) {
            throw std::runtime_error("the file cannot be stored under its name: " + logText(file.pathText()));
        }
        prepared.afdPath = *folder / name;
        SQLite::Statement insert(*db,
                                 "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, "
                                 "status, afdPath, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, "
                                 "?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, file.pathText());
        insert.bind(2, file.creationDate().text());
        insert.bind(3, deviceSerial);
        insert.bind(4, reg->name);
        insert.bind(5, static_cast<std::int64_t>(prepared.file.size()));
        insert.bind(6, statusText(status));
        insert.bind(7, prepared.afdPath.string());
        insert.bind(8);
        insert.bind(9, static_cast<std::int64_t>(file.address()));
        insert.bind(10, 0);
        insert.exec();
    }
    transaction.commit();
    if (force) {
        // A forced copy is fetched afresh beside the old one and takes its place only when whole.
        prepared.writePath = prepared.afdPath;
        prepared.writePath += ".part";
        std::error_code ec;
        fs::remove(prepared.writePath, ec);
        prepared.offset = 0;
        return prepared;
    }
    prepared.writePath = prepared.afdPath;
    prepared.offset = sizeOnDisk(prepared.afdPath);
    if (prepared.offset > prepared.file.size()) {
        // Longer than the file: not a copy of it, start again.
        fs::resize_file(prepared.afdPath, 0);
        prepared.offset = 0;
    }
    return prepared;
}

void autoDownloader::onPartialFileDownloaded(SQLite::Database& db, const Bytes& fileBytes, const DeviceFile& file,
                                             const std::string& deviceSerial, const fs::path& writePath) {
    const auto row = rowOf(db, deviceSerial, file);
    if (!row) throw std::runtime_error("Downloaded file dbEntry not found");
    publish(*row);
    if (fileBytes.empty()) return;
    try {
        seams_.append(writePath, fileBytes);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_space_on_device) throw requestException("No disk space left.");
        throw;
    }
}

void autoDownloader::onFileDownloaded(std::int64_t byteCount, const DeviceFile& file, const std::string& deviceSerial,
                                      const Prepared& prepared) {
    logger().info(LogType::afd, dwnlPath_.string(), (fs::path(file.path()) / file.name()).string(), deviceSerial,
                  byteCount);
    auto row = rowOf(deviceSerial, file);
    if (!row) throw std::runtime_error("Downloaded file dbEntry not found");
    if (prepared.force) {
        if (!fs::exists(prepared.writePath)) seams_.append(prepared.writePath, {});
        fs::rename(prepared.writePath, prepared.afdPath);
    }
    const std::int64_t stored = sizeOnDisk(prepared.afdPath);
    const bool complete = stored == file.size();
    const FileStatus final =
        !complete ? FileStatus::Failed : (row->status == FileStatus::Current ? FileStatus::Current : FileStatus::Downloaded);
    const std::string when = localTimeText(now(), true);
    {
        auto db = openDownloadDatabase(db_path_);
        WriteTransaction transaction(*db);
        SQLite::Statement update(*db, "UPDATE file SET status = ?, dateDownloaded = ? WHERE id = ?");
        update.bind(1, statusText(final));
        update.bind(2, when);
        update.bind(3, *row->id);
        update.exec();
        if (complete) {
            SQLite::Statement fulfilled(*db, "DELETE FROM userRequestedFile WHERE device_serial = ? AND path = ?");
            fulfilled.bind(1, deviceSerial);
            fulfilled.bind(2, file.pathText());
            fulfilled.exec();
        }
        transaction.commit();
    }
    row->status = final;
    row->dateDownloaded = when;
    publish(*row);
    if (!complete) {
        throw std::runtime_error("the stored copy holds " + std::to_string(stored) + " bytes, the file " +
                                 std::to_string(file.size()));
    }
    if (final == FileStatus::Downloaded && truthy(settingOr(settings(), "deleteAfterDownload", false))) {
        // Only a copy that is whole and on disk lets the meter's file go.
        syncPath(prepared.afdPath, false);
        syncPath(prepared.afdPath.parent_path(), true);
        const auto reg = registration(deviceSerial);
        if (reg) reg->helper->deleteFile(file.pathText(), meterFolderLocator());
    }
    logger().info(LogType::afd, "File downloaded: " + logText(file.name()) + " from device: " + deviceSerial);
}

// --- lookups and deletions -----------------------------------------------------------------

bool autoDownloader::isFileDownloaded(const std::string& deviceSerial, const std::string& path) {
    bool found = false;
    if (available_) {
        auto db = openDownloadDatabase(db_path_);
        SQLite::Statement find(*db, selectText("WHERE status = ? AND device_serial = ? AND onDevicePath = ?"));
        find.bind(1, statusText(FileStatus::Downloaded));
        find.bind(2, deviceSerial);
        find.bind(3, path);
        found = find.executeStep();
    }
    logger().info(LogType::afd, "Checking if file is downloaded: " + dwnlPath_.string() + ", " + deviceSerial + ", " +
                                    logText(path) + ", " + (found ? "True" : "False"));
    return found;
}

StoredFile autoDownloader::openDownloadedFile(const std::string& deviceSerial, const std::string& path) {
    if (!isFileDownloaded(deviceSerial, path)) throw std::runtime_error("gettingNonExistingFile");
    auto db = openDownloadDatabase(db_path_);
    SQLite::Statement find(*db, selectText("WHERE status = ? AND device_serial = ? AND onDevicePath = ?"));
    find.bind(1, statusText(FileStatus::Downloaded));
    find.bind(2, deviceSerial);
    find.bind(3, path);
    if (!find.executeStep()) throw std::runtime_error("gettingNonExistingFile");
    const File file = File::fromRow(find);
    if (!insideStore(dwnlPath_, file.afdPath)) throw std::runtime_error("the stored copy lies outside the store");
    StoredFile stored;
    stored.size = static_cast<std::uint64_t>(fs::file_size(file.afdPath));
    auto stream = std::make_unique<std::ifstream>(file.afdPath, std::ios::binary);
    if (!*stream) throw std::runtime_error("the stored copy cannot be opened: " + file.afdPath);
    stored.content = std::move(stream);
    return stored;
}

void autoDownloader::setDevFiles(const std::string& serial, std::vector<DeviceFile> files) {
    auto list = std::make_shared<const std::vector<DeviceFile>>(std::move(files));
    std::lock_guard lock(mutex_);
    devFiles_[serial] = std::move(list);
}

std::shared_ptr<const std::vector<DeviceFile>> autoDownloader::devFiles(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const auto it = devFiles_.find(serial);
    return it == devFiles_.end() ? nullptr : it->second;
}

void autoDownloader::fileDeletedFromDevice(const std::string& deviceSerial, const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        const auto it = devFiles_.find(deviceSerial);
        if (it != devFiles_.end()) {
            auto copy = *it->second;
            const auto entry = std::find_if(copy.begin(), copy.end(),
                                            [&](const DeviceFile& f) { return f.pathText() == path; });
            if (entry != copy.end()) {
                copy.erase(entry);
                it->second = std::make_shared<const std::vector<DeviceFile>>(std::move(copy));
            }
        }
    }
    if (!available_) return;
    auto db = openDownloadDatabase(db_path_);
    WriteTransaction transaction(*db);
    SQLite::Statement find(*db, selectText("WHERE status = ? AND device_serial = ? AND onDevicePath = ?"));
    find.bind(1, statusText(FileStatus::Deleted));
    find.bind(2, deviceSerial);
    find.bind(3, path);
    if (find.executeStep()) {
        const auto id = find.getColumn(0).getInt64();
        find.reset();
        SQLite::Statement remove(*db, "DELETE FROM file WHERE id = ?");
        remove.bind(1, id);
        remove.exec();
    }
    transaction.commit();
}

void autoDownloader::deleteFile(const File& file, const std::string& deviceSerial) {
    File dbFile = file;
    auto db = openDownloadDatabase(db_path_);
    WriteTransaction transaction(*db);
    if (file.id) {
        SQLite::Statement find(*db, selectText("WHERE id = ?"));
        find.bind(1, *file.id);
        if (find.executeStep()) dbFile = File::fromRow(find);
    }
    const auto list = devFiles(deviceSerial);
    bool onMeter = !list;
    if (list) {
        for (const auto& entry : *list) {
            try {
                if (entry.matchesRow(dbFile.rowKey())) {
                    onMeter = true;
                    break;
                }
            } catch (const std::invalid_argument&) {
            }
        }
    }
    if (dbFile.id) {
        SQLite::Statement change(*db, onMeter ? "UPDATE file SET status = ? WHERE id = ?" : "DELETE FROM file WHERE id = ?");
        if (onMeter) {
            change.bind(1, statusText(FileStatus::Deleted));
            change.bind(2, *dbFile.id);
        } else {
            change.bind(1, *dbFile.id);
        }
        change.exec();
    }
    if (onMeter) dbFile.status = FileStatus::Deleted;
    const fs::path copy(dbFile.afdPath);
    std::error_code ec;
    const auto kind = fs::symlink_status(copy, ec);
    if (!insideStore(dwnlPath_, copy)) {
        logger().error("Afd refused to remove a file outside the store: " + logText(dbFile.afdPath));
    } else if (fs::exists(kind)) {
        fs::remove(copy);  // throws: the row change is rolled back
        logger().info(LogType::afd, "Afd removed file: " + dbFile.afdPath);
    } else {
        logger().warning("Afd file not found: " + dbFile.afdPath);
    }
    transaction.commit();
    publish(dbFile);
}

StoreDeletion autoDownloader::deleteFromStore(const std::string& deviceSerial, const std::string& afdPath) {
    if (!available_) throw std::runtime_error("The download store is not available");
    std::optional<File> row;
    {
        auto db = openDownloadDatabase(db_path_);
        SQLite::Statement find(*db, selectText("WHERE device_serial = ? AND status IN (?, ?) AND afdPath = ?"));
        find.bind(1, deviceSerial);
        find.bind(2, statusText(FileStatus::Downloaded));
        find.bind(3, statusText(FileStatus::Disconnected));
        find.bind(4, afdPath);
        if (find.executeStep()) row = File::fromRow(find);
    }
    if (!row) return StoreDeletion::NotFound;
    deleteFile(*row, deviceSerial);
    return StoreDeletion::Deleted;
}

nlohmann::ordered_json autoDownloader::listStoredFiles(const std::vector<std::string>& types) {
    if (!available_) throw std::runtime_error("The download store is not available");
    using ojson = nlohmann::ordered_json;
    auto db = openDownloadDatabase(db_path_);
    // One read transaction: no row shows in two groups or in none.
    SQLite::Transaction transaction(*db);
    std::vector<std::pair<std::string, std::string>> meters;
    {
        SQLite::Statement find(*db, "SELECT DISTINCT device_serial, deviceType FROM file WHERE status <> ?");
        find.bind(1, statusText(FileStatus::Skipped));
        while (find.executeStep()) meters.emplace_back(find.getColumn(0).getString(), find.getColumn(1).getString());
    }
    const auto group = [&](const std::string& serial, std::initializer_list<FileStatus> statuses) {
        std::string condition = "WHERE device_serial = ? AND status IN (";
        for (std::size_t i = 0; i < statuses.size(); ++i) condition += i == 0 ? "?" : ", ?";
        // In the order the rows were made, whatever index the lookup uses.
        SQLite::Statement query(*db, selectText((condition + ") ORDER BY id").c_str()));
        query.bind(1, serial);
        int n = 2;
        for (const auto status : statuses) query.bind(n++, statusText(status));
        return selectFiles(query);
    };
    ojson answer = ojson::array();
    for (const auto& [serial, type] : meters) {
        ojson files = ojson::array();
        for (const auto& f : group(serial, {FileStatus::Downloaded, FileStatus::Deleted})) {
            if (!types.empty() && std::none_of(types.begin(), types.end(), [&](const std::string& t) {
                    return f.onDevicePath.size() >= t.size() &&
                           f.onDevicePath.compare(f.onDevicePath.size() - t.size(), t.size(), t) == 0;
                })) {
                continue;
            }
            const auto seconds = f.dateDownloadedSeconds();
            files.push_back({{"path", f.onDevicePath},
                             {"size", f.onDeviceSize},
                             {"dateCreated", f.date_created},
                             {"dateDownloaded", seconds ? ojson(*seconds) : ojson()},
                             {"afdPath", f.afdPath},
                             {"status", statusText(f.status)}});
        }
        const auto moving = group(serial, {FileStatus::Downloading, FileStatus::Current, FileStatus::Disconnected});
        for (const auto& f : group(serial, {FileStatus::Failed})) {
            files.push_back({{"path", f.onDevicePath},
                             {"size", f.onDeviceSize},
                             {"dateCreated", f.date_created},
                             {"status", statusText(f.status)}});
        }
        for (const auto& f : moving) {
            files.push_back({{"path", f.onDevicePath},
                             {"size", f.onDeviceSize},
                             {"downloadedSize", insideStore(dwnlPath_, f.afdPath) ? sizeOnDisk(f.afdPath) : 0},
                             {"dateCreated", f.date_created},
                             {"afdPath", f.afdPath},
                             {"status", statusText(f.status)}});
        }
        ojson syncDate;
        SQLite::Statement sync(*db, "SELECT lastSyncDate FROM syncdate WHERE device_serial = ?");
        sync.bind(1, serial);
        if (sync.executeStep() && !sync.getColumn(0).isNull()) syncDate = sync.getColumn(0).getString();
        answer.push_back({{"serial", serial}, {"type", type}, {"files", std::move(files)}, {"afdSyncDate", syncDate}});
    }
    return answer;
}

StoreFetch autoDownloader::fetchIntoStore(const std::string& deviceSerial, const DeviceFile& file, bool force) {
    if (!available_) throw std::runtime_error("The download store is not available");
    if (!registration(deviceSerial)) return StoreFetch::MeterNotTaken;
    auto held = claim(keyOf(deviceSerial, file));
    if (!held) return StoreFetch::BeingDownloaded;
    const bool started = workers_.start([this, held, deviceSerial, file, force](std::stop_token stop) {
        try {
            downloadClaimed(deviceSerial, file, Priority::MEDIUM, force, stop);
        } catch (const std::exception& e) {
            logger().error("Download into the store failed for device: " + deviceSerial + ", " + logText(file.text()) +
                           " with error: " + e.what());
        }
    });
    if (!started) throw std::runtime_error("the service is stopping");
    return StoreFetch::Started;
}

// --- limits --------------------------------------------------------------------------------

std::int64_t autoDownloader::getCurrentSize() {
    auto db = openDownloadDatabase(db_path_);
    SQLite::Statement find(*db, selectText("WHERE status = ?"));
    find.bind(1, statusText(FileStatus::Downloaded));
    std::int64_t total = 0;
    for (const auto& file : selectFiles(find)) total += sizeOnDisk(file.afdPath);
    return total;
}

bool autoDownloader::checkSizeLimit(const DeviceFile& file, const std::string& deviceSerial, std::int64_t limitBytes) {
    (void)deviceSerial;
    logger().info(LogType::afd, "checking size limit " + std::to_string(limitBytes / 1048576) + " Mb");
    const json storage = settingOr(settingOr(settings(), "storageClearing", json::object()), "storage", json::object());
    if (!truthy(settingOr(storage, "enabled", false))) return true;
    std::lock_guard lock(sizeMutex_);
    std::int64_t totalSize = getCurrentSize();
    if (file.size() > limitBytes) {
        logger().warning("Afd file larger than the storage limit, not downloaded: " + logText(file.text()));
        return false;
    }
    while (totalSize + file.size() > limitBytes) {
        std::optional<File> oldest;
        {
            auto db = openDownloadDatabase(db_path_);
            SQLite::Statement find(*db, selectText("WHERE status = ? ORDER BY dateDownloaded LIMIT 1"));
            find.bind(1, statusText(FileStatus::Downloaded));
            if (find.executeStep()) oldest = File::fromRow(find);
        }
        if (!oldest) break;
        const std::int64_t counted = sizeOnDisk(oldest->afdPath);
        // The row's own meter decides whether it stays as a "deleted" marker.
        deleteFile(*oldest, oldest->device_serial);
        totalSize -= counted;
    }
    return true;
}

void autoDownloader::startPeriodicOldFileCheck(const std::string& deviceSerial) {
    std::lock_guard lock(mutex_);
    if (stopping_ || ageChecks_.count(deviceSerial)) return;
    ageChecks_[deviceSerial] = std::jthread([this, deviceSerial](std::stop_token stop) {
        while (!stop.stop_requested()) {
            try {
                oldFileCheck(deviceSerial);
            } catch (const std::exception& e) {
                logger().error("Periodic old file check failed for device: " + deviceSerial + " with error: " + e.what());
            }
            sleep(seams_.ageCheckPeriod, stop);
        }
    });
}

void autoDownloader::oldFileCheck(const std::string& deviceSerial) {
    const json date = settingOr(settingOr(settings(), "storageClearing", json::object()), "date", json::object());
    if (!truthy(settingOr(date, "enabled", false))) return;
    const json value = settingOr(date, "value", 365);
    const double days = value.is_number() ? value.get<double>() : 365.0;
    const auto cutoff = localTimeText(
        now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(days * 86400.0)),
        true);
    std::vector<File> old;
    {
        auto db = openDownloadDatabase(db_path_);
        SQLite::Statement find(
            *db, selectText("WHERE device_serial = ? AND status = ? AND dateDownloaded < ? ORDER BY dateDownloaded"));
        find.bind(1, deviceSerial);
        find.bind(2, statusText(FileStatus::Downloaded));
        find.bind(3, cutoff);
        old = selectFiles(find);
    }
    logger().info(LogType::afd, "Periodic old file check for device: " + deviceSerial + ", found " +
                                    std::to_string(old.size()) + " files to delete.");
    for (const auto& file : old) {
        try {
            deleteFile(file, deviceSerial);
        } catch (const std::exception& e) {
            logger().error("Afd could not remove " + logText(file.afdPath) + ": " + e.what());
        }
    }
    // The purge needs the meter's files: skipped while the meter is away.
    const auto reg = registration(deviceSerial);
    if (!reg || reg->done) return;
    const auto onMeter = reg->parser->FolderFlat();
    auto db = openDownloadDatabase(db_path_);
    WriteTransaction transaction(*db);
    SQLite::Statement find(*db, selectText("WHERE device_serial = ? AND status = ?"));
    find.bind(1, deviceSerial);
    find.bind(2, statusText(FileStatus::Deleted));
    const auto markers = selectFiles(find);
    SQLite::Statement remove(*db, "DELETE FROM file WHERE id = ?");
    for (const auto& marker : markers) {
        const bool still = std::any_of(onMeter.begin(), onMeter.end(), [&](const DeviceFile& f) {
            try {
                return f.matchesRow(marker.rowKey());
            } catch (const std::invalid_argument&) {
                return false;
            }
        });
        if (still) continue;
        remove.bind(1, *marker.id);
        remove.exec();
        remove.reset();
    }
    transaction.commit();
}

// --- the download thread -------------------------------------------------------------------

void autoDownloader::deviceThread(Registration& reg, std::stop_token stop) {
    const std::string& serial = reg.serial;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = true; }
    } done{reg.done};
    logger().info(LogType::afd, "Starting auto downloader thread for device: " + serial);
    const auto reload = afdController_->registerReloadEvent();
    // The first listing is tried until it works: a meter that is busy at first is not lost.
    while (!stop.stop_requested()) {
        try {
            setDevFiles(serial, reg.parser->FolderFlat());
            break;
        } catch (const Disconnected&) {
            logger().error("Device disconnected during auto download folder parse: " + serial);
            return;
        } catch (const std::exception& e) {
            logger().error("Error during auto download folder parse for device: " + serial + " with error: " + e.what());
            sleep(seams_.passPause, stop);
        }
    }
    if (stop.stop_requested()) return;
    try {
        startRequestedFiles(serial);
    } catch (const std::exception& e) {
        logger().error("Error starting user requested files on device: " + serial + " with error: " + e.what());
    }
    while (!stop.stop_requested()) {
        if (!afdController_->wait_if_disabled(serial, stop)) return;
        bool goOn = true;
        try {
            goOn = downloadPass(reg, *reload, stop);
        } catch (const std::exception& e) {
            logger().error("Auto download pass failed for device: " + serial + " with error: " + e.what());
        }
        sleep(seams_.passPause, stop);
        if (!goOn) return;
    }
}

void autoDownloader::startRequestedFiles(const std::string& serial) {
    std::vector<UserRequestedFile> requested;
    {
        auto db = openDownloadDatabase(db_path_);
        SQLite::Statement find(*db, "SELECT id, device_serial, path FROM userRequestedFile WHERE device_serial = ?");
        find.bind(1, serial);
        while (find.executeStep()) {
            requested.push_back({find.getColumn(0).getInt64(), find.getColumn(1).getString(), find.getColumn(2).getString()});
        }
    }
    const auto list = devFiles(serial);
    for (const auto& request : requested) {
        const auto found = list ? std::find_if(list->begin(), list->end(),
                                               [&](const DeviceFile& f) { return f.pathText() == request.path; })
                                : std::vector<DeviceFile>::const_iterator{};
        if (!list || found == list->end()) {
            logger().error("User requested file not found on device: " + serial + ", path: " + logText(request.path));
            continue;
        }
        const DeviceFile file = *found;
        workers_.start([this, serial, file](std::stop_token own) {
            try {
                downloadFile(serial, file, Priority::MEDIUM, false, own);
            } catch (const std::exception& e) {
                logger().error("Download into the store failed for device: " + serial + ", " + logText(file.text()) +
                               " with error: " + e.what());
            }
        });
    }
}

bool autoDownloader::downloadPass(Registration& reg, Event& reload, std::stop_token stop) {
    const std::string& serial = reg.serial;
    const json filters = settingOr(settings(), "filters", json::object());
    json start = settingOr(filters, "startDate", FileFilter::kDefaultStart);
    if (!truthy(start)) start = FileFilter::kDefaultStart;
    if (!start.is_string()) throw std::invalid_argument("the filter's startDate is not a text");
    std::vector<std::string> types;
    const json fileTypes = settingOr(filters, "fileTypes", json::array());
    if (!fileTypes.is_array()) throw std::invalid_argument("the filter's fileTypes is not a list");
    for (const auto& t : fileTypes) {
        if (!t.is_string()) throw std::invalid_argument("a file type of the filter is not a text");
        types.push_back(t.get<std::string>());
    }
    // Only the configured start date gates: files that failed, were cut off or carry a reset
    // clock's dates are taken as long as the database has no complete copy of them.
    const FileFilter filter(types, start.get<std::string>());

    std::vector<DeviceFile> files;
    try {
        files = reg.parser->FolderFlat();
        setDevFiles(serial, files);
    } catch (const Disconnected&) {
        logger().error("Device disconnected during auto download folder parse: " + serial);
        return false;
    } catch (const std::exception& e) {
        logger().error("Error during auto download folder parse for device: " + serial + " with error: " + e.what());
        return true;
    }
    std::vector<DeviceFile> sorted;
    std::copy_if(files.begin(), files.end(), std::back_inserter(sorted), [&](const DeviceFile& f) { return filter(f); });
    std::stable_sort(sorted.begin(), sorted.end(), [](const DeviceFile& a, const DeviceFile& b) {
        return std::tie(a.creationDate(), a.name()) < std::tie(b.creationDate(), b.name());
    });

    std::set<std::tuple<std::string, std::int64_t, std::string>> stored;
    {
        auto db = openDownloadDatabase(db_path_);
        SQLite::Statement find(*db, selectText("WHERE device_serial = ? AND (status = ? OR status = ?)"));
        find.bind(1, serial);
        find.bind(2, statusText(FileStatus::Downloaded));
        find.bind(3, statusText(FileStatus::Deleted));
        const auto rows = selectFiles(find);
        for (const auto& row : rows) {
            if (const auto date = normalDate(row.date_created)) stored.emplace(row.onDevicePath, row.onDeviceSize, *date);
        }
        logger().info(LogType::afd, "already downloaded " + std::to_string(rows.size()) + " files:");
    }
    std::vector<DeviceFile> toDownload;
    for (const auto& f : sorted) {
        if (!stored.count({f.pathText(), f.size(), f.creationDate().text()})) toDownload.push_back(f);
    }
    logger().info(LogType::afd, "afd " + std::to_string(toDownload.size()) + " files to download");

    for (const auto& i : toDownload) {
        if (stop.stop_requested()) return false;
        if (reload.is_set()) {
            logger().info(LogType::afd,
                          "Auto downloader reload files event set for device: " + serial + ", reloading file list");
            reload.clear();
            return true;
        }
        logger().info(LogType::afd, "Auto downloader downloading file: " + logText(i.name()) + " from device: " + serial);
        try {
            if (!downloadFile(serial, i, Priority::LOW, false, stop)) continue;
            auto db = openDownloadDatabase(db_path_);
            SQLite::Statement update(*db, "UPDATE syncdate SET lastAutoFileDownloadedDate = ? WHERE device_serial = ?");
            update.bind(1, i.creationDate().text());
            update.bind(2, serial);
            update.exec();
        } catch (const Disconnected&) {
            logger().error("Device disconnected during auto download: " + serial + ", " + logText(i.text()));
            deviceDisconnected(serial);
            return true;
        } catch (const TransferStopped&) {
            // The registration ended (the meter left, or the service stops).
            deviceDisconnected(serial);
            return false;
        } catch (const NotAdmitted& e) {
            logger().warning("Auto downloader skipped for device: " + serial + ", " + logText(i.text()) + ": " + e.what());
        } catch (const std::exception& e) {
            failedFile(serial, i, e);
        }
    }
    logger().info(LogType::afd, "Auto downloader finished sync for device: " + serial);
    auto db = openDownloadDatabase(db_path_);
    SQLite::Statement update(*db, "UPDATE syncdate SET lastSyncDate = ? WHERE device_serial = ?");
    update.bind(1, localTimeText(now(), true));
    update.bind(2, serial);
    update.exec();
    return true;
}

void autoDownloader::failedFile(const std::string& serial, const DeviceFile& i, const std::exception& error) {
    try {
        auto db = openDownloadDatabase(db_path_);
        WriteTransaction transaction(*db);
        const auto row = rowOf(serial, i);
        if (row) {
            SQLite::Statement update(*db, "UPDATE file SET status = ? WHERE id = ?");
            update.bind(1, statusText(FileStatus::Failed));
            update.bind(2, *row->id);
            update.exec();
            std::error_code ec;
            if (insideStore(dwnlPath_, row->afdPath) && fs::exists(fs::symlink_status(row->afdPath, ec))) {
                fs::remove(row->afdPath);
                logger().info(LogType::afd, "Afd removed failed file: " + row->afdPath);
            }
        }
        transaction.commit();
    } catch (const std::exception& e) {
        logger().error("Afd could not record the failed file " + logText(i.text()) + ": " + e.what());
    }
    logger().error("Auto downloader failed for device: " + serial + ", " + logText(i.text()) +
                   " with error: " + error.what());
}

}  // namespace orva
