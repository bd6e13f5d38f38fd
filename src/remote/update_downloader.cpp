/*
 * Takes an update package from the address in the manifest to the update folder and tracks the
 * outcome as a DownloadState. The constructor prepares the folder, starts linkReader_ to learn the
 * address and derives the state from the stored version. download() reads the address again on the
 * caller's thread and decides under mutex_ whether to start worker_, where _download() fetches,
 * unpacks, sets the final state and announces it. mutex_ guards the link, the state and the thread
 * handles, and is released during requests and unpacking. After stop() no new worker starts.
 */
#include "remote/update_downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/command_runner.hpp"
#include "core/event_manager.hpp"
#include "core/unique_fd.hpp"
#include "remote/update_version.hpp"
#include "remote/zip_unpacker.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;

// Removes a staging folder on every way out of the unpacking.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder() {
        std::error_code ec;
        // The error_code form keeps the destructor from throwing while another exception unwinds;
        // a failed removal is ignored.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Unlike versionTextOf(), this accepts a version that is no text and writes it out as JSON: the
// number 1.5 becomes "1.5".
std::string manifestVersionText(const Json& manifest) {
    const auto found = manifest.find("version");
    if (found == manifest.end()) return "0.0.0";
    return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

const char* downloadStateText(DownloadState state) {
    switch (state) {
        case DownloadState::downloaded:
            return "downloaded";
        case DownloadState::downloading:
            return "downloading";
        case DownloadState::unknown:
            return "unknown";
        case DownloadState::failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators; without a default label the compiler can
    // warn when a new one is not handled.
    return "unknown";
}

updateDownloader::updateDownloader(UpdateSetup setup, UpdateDownloaderOptions options)
    : setup_(std::move(setup)),
      options_(std::move(options)),
      log_(options_.log ? *options_.log : logger()),
      folder_(setup_.folder) {
    try {
        folder_.create();
        folder_.removeLeftovers();
    } catch (const std::exception& e) {
        // Only the update stays off: "downloadUpdate" and "installUpdate" then report the folder.
        log_.error("Error creating the update folder", folder_.path(), e);
        // Set without the lock, since no thread has been started yet.
        state_ = DownloadState::failed;
        return;
    }
    try {
        // Started in the body, when the members the thread uses are all constructed.
        linkReader_ = std::jthread([this](std::stop_token stop) { _updateDownloadLink(stop); });
        inspectFolder();
    } catch (const std::exception& e) {
        // A stored version that cannot be parsed also ends here, through _isDownloadedOld().
        log_.error("Error initializing updateDownloader:", e);
        std::lock_guard lock(mutex_);
        state_ = DownloadState::failed;
        downloadedVersion_.clear();
    }
}

updateDownloader::~updateDownloader() { stop(); }

// The handles are moved out under the lock, but joined by the locals' destructors after it is
// released. _download() needs mutex_ to set its final state, so joining with it held would
// deadlock. Both threads are asked to stop before either is joined. A second call finds empty
// handles and has nothing to join.
void updateDownloader::stop() {
    std::jthread linkReader;
    std::jthread worker;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        linkReader = std::move(linkReader_);
        worker = std::move(worker_);
    }
    linkReader.request_stop();
    worker.request_stop();
}

void updateDownloader::inspectFolder() {
    const auto stored = folder_.readVersion();
    if (!stored) return;
    {
        std::lock_guard lock(mutex_);
        downloadedVersion_ = *stored;
    }
    if (_isNewestDownloaded()) {
        std::lock_guard lock(mutex_);
        state_ = DownloadState::downloaded;
    }
    // This test has the last word. Running 1.4 with 1.5 stored and offered stays `downloaded`;
    // running 1.5 with 1.5 stored clears the folder and goes back to `unknown`. With 1.5 stored
    // and 1.6 offered, running 1.4 keeps the folder but the state stays `unknown`.
    if (_isDownloadedOld()) {
        clearDownloadFolder();
        std::lock_guard lock(mutex_);
        state_ = DownloadState::unknown;
    }
}

void updateDownloader::_updateDownloadLink(std::stop_token stop) {
    try {
        const TextAnswer answer = setup_.source.client->getText(setup_.source.manifestUrl(), options_.manifestTimeLimit,
                                                                [&stop] { return stop.stop_requested(); });
        const Json manifest = parseOutsideJson(answer.body);
        const Json& entry = downloadEntry(manifest, setup_.platform);
        PackageLink link;
        link.version = manifestVersionText(manifest);
        if (const auto url = entry.find("url"); url != entry.end() && url->is_string())
            link.url = url->get<std::string>();
        std::lock_guard lock(mutex_);
        // Replaced as a whole, so address and version come from the same manifest. A failed read
        // keeps the previous link, while a manifest without a text "url" replaces it with one that
        // has no address.
        link_ = std::move(link);
    } catch (const std::exception& e) {
        log_.error("updating download link", e);
    }
}

bool updateDownloader::_isNewestDownloaded() const {
    const Json newest = setup_.checker(log_).getVersion();
    std::lock_guard lock(mutex_);
    // Compared as text, not as parsed versions: "1.2" and "1.2.0" differ. The newest version is
    // fetched before the lock is taken.
    return newest.is_string() && newest.get<std::string>() == downloadedVersion_;
}

bool updateDownloader::_isDownloadedOld() const {
    const auto running = parseVersion(setup_.runningRelease);
    const auto stored = parseVersion(downloadedVersion());
    // Equal counts as old, because the running program already is that version.
    return compare_versions(running, stored) != -1;
}

DownloadState updateDownloader::download(bool force) {
    // The empty token can never ask for a stop, so this read ends only by itself or at its time
    // limit.
    _updateDownloadLink({});
    if (!folder_.exists()) throw std::runtime_error("download path does not exist");
    if (!force && _isNewestDownloaded()) return dwnlStatus();
    std::jthread finished;
    {
        std::lock_guard lock(mutex_);
        // Tested under the lock stop() sets it with: either stop() finds the new worker and joins
        // it, or this call sees the flag and starts none.
        if (stopped_) throw std::runtime_error("The service is shutting down");
        // Comes before the test of `force`, so even a forced call never starts a second worker
        // beside a running one.
        if (state_ == DownloadState::downloading) return state_;
        if (!force && state_ == DownloadState::downloaded) return state_;
        state_ = DownloadState::downloading;
        // `finished` is declared outside the locked block, so the old worker is joined after
        // mutex_ is released. Assigning over worker_ directly would join it under the lock, while
        // it may be waiting for that lock in dwnlStatus().
        finished = std::move(worker_);
        worker_ = std::jthread([this](std::stop_token stop) { _download(stop); });
    }
    // The previous worker has set its final state already and is at most announcing it.
    return DownloadState::downloading;
}

void updateDownloader::_download(std::stop_token stop) {
    announce(EventName::DOWNLOAD_START, DownloadState::downloading);
    try {
        std::optional<PackageLink> link;
        {
            std::lock_guard lock(mutex_);
            // A copy, because another download() call may replace link_ during the transfer; the
            // version recorded afterwards must be that of the package fetched.
            link = link_;
        }
        if (!link || !link->url) throw std::runtime_error("No address of the update package is known");
        fetchAndUnpack(*link, stop);
        std::lock_guard lock(mutex_);
        downloadedVersion_ = link->version;
        state_ = DownloadState::downloaded;
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mutex_);
            state_ = DownloadState::failed;
            // Cleared so that _isNewestDownloaded() does not match the earlier version after a
            // failure.
            downloadedVersion_.clear();
        }
        std::error_code ec;
        fs::remove(folder_ / UpdateFolder::kPartialPackage, ec);
        log_.error(e.what());
    }
    // Sent after success and failure alike, so listeners must read the status. It reads
    // "downloaded" or "failed", unless another download() has started meanwhile.
    announce(EventName::DOWNLOAD_FINISH, dwnlStatus());
}

// Downloads to a partial file, renames it to the package name, checks and unpacks it, then
// installs the result. Each failure up to the installation is thrown and becomes the state
// `failed` in _download().
void updateDownloader::fetchAndUnpack(const PackageLink& link, std::stop_token stop) {
    const fs::path part = folder_ / UpdateFolder::kPartialPackage;
    const fs::path package = folder_ / UpdateFolder::kPackage;
    std::error_code ec;
    // O_EXCL below refuses an existing name, so a partial file left by an earlier try has to go
    // first.
    fs::remove_all(part, ec);
    UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot create " + part.string());
    const std::uint64_t bytes = setup_.source.client->download(*link.url, out.get(), options_.limits,
                                                               [&stop] { return stop.stop_requested(); });
    // Closed by hand because a write error may show only at close(). release() gives up ownership
    // first, so `out` does not close the descriptor again.
    if (::close(out.release()) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot write " + part.string());
    log_.info("downloaded update from " + *link.url + " -> " + std::to_string(bytes) + " bytes");
    fs::remove_all(package);
    // The package name appears only once the download is complete, so an aborted transfer leaves
    // nothing but the partial file.
    fs::rename(part, package);
    // Refused before anything is unpacked, whichever road unpacks it.
    ZipUnpacker::requireFilesAtTop(package, UpdateFolder::kOwnFiles);

    // Unpacking goes to a folder of its own, so an archive that fails halfway is dropped before
    // install() is reached.
    const StagingFolder staging(folder_.makeStaging());
    if (setup_.platform.os.is(OsKind::Darwin)) {
        ZipUnpacker::unpackWithUnzip(package, staging.path(),
                                     options_.runner ? *options_.runner : defaultCommandRunner());
    } else {
        log_.info("extracting zip");
        ZipUnpacker::unpack(package, staging.path());
    }
    folder_.install(staging.path(), link.version, [this] {
        if (!setup_.platform.os.is(OsKind::Linux)) return;
        const fs::path updater = folder_ / "updater";
        std::error_code error;
        // symlink_status() does not follow links, so a link named "updater" is no regular file
        // here, and its target's mode is left alone. A failure is only logged and does not fail
        // the download.
        if (fs::is_regular_file(fs::symlink_status(updater, error)))
            fs::permissions(updater, fs::perms(0755), fs::perm_options::replace, error);
        else if (!error)
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        if (error) log_.error("Warning: Could not make " + updater.string() + " executable: " + error.message());
    });
}

void updateDownloader::announce(EventName event, DownloadState state) const {
    if (options_.events == nullptr) return;
    // After a failed download the payload is {"Request": "downloadUpdate", "Response": {"status":
    // "failed"}}; the event name alone tells start from finish.
    Json payload = {{"Request", "downloadUpdate"}, {"Response", {{"status", downloadStateText(state)}}}};
    options_.events->trigger(event, payload);
}

DownloadState updateDownloader::dwnlStatus() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string updateDownloader::downloadedVersion() const {
    std::lock_guard lock(mutex_);
    return downloadedVersion_;
}

std::optional<std::string> updateDownloader::updateZipLink() const {
    std::lock_guard lock(mutex_);
    if (!link_) return std::nullopt;
    return link_->url;
}

void updateDownloader::clearDownloadFolder() const { folder_.clear(); }

}  // namespace orva
