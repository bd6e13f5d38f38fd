/*
 * Builds a ZIP of several files of one meter while the client is already receiving it. The request
 * thread checks the parameters and that the files can be had, then hands a job to a worker thread
 * and returns. The worker walks the paths in order, copying stored files itself and starting
 * transfers for the others, whose callbacks write into their entries later. The MeterArchive is
 * shared by the worker and these callbacks, so it outlives the request call and the worker.
 */
#include "actions/download_multiple_action.hpp"

#include <exception>
#include <stdexcept>

#include "actions/file_request_support.hpp"
#include "actions/meter_archive.hpp"
#include "actions/meter_params.hpp"
#include "actions/setup_transfer.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "device/device.hpp"
#include "files/file_errors.hpp"
#include "link/exceptions.hpp"

namespace orva {

using json = nlohmann::ordered_json;

namespace {

std::vector<std::string> pathsOf(const json& files) {
    std::vector<std::string> paths;
    if (!files.is_array()) throw requestException("The \"files\" parameter must be a list of paths");
    // One entry that is not a string refuses the whole list, so no archive is started for a part
    // of it.
    for (const auto& file : files) {
        if (!file.is_string()) throw requestException("The \"files\" parameter must be a list of paths");
        paths.push_back(file.get<std::string>());
    }
    return paths;
}

// A path that a tree cannot even be asked about counts as not there.
bool inTree(const FolderTree& tree, const std::string& path) {
    try {
        return FolderParser::isFileAvailable(tree, path);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The spill budget is sized from archive_, not from the moved-from parameter, and relies on
// archive_ being declared before spill_. It is created once here and passed to each archive, so
// parallel requests share one limit.
downloadMultiple::downloadMultiple(DeviceListing devices, std::shared_ptr<MeterFileTransfers> transfers,
                                   std::shared_ptr<MeterFileStore> store, ZipOptions archive)
    : devices_(std::move(devices)),
      transfers_(std::move(transfers)),
      store_(store ? std::move(store) : std::make_shared<EmptyMeterFileStore>()),
      archive_(std::move(archive)),
      spill_(ByteBudget::create(static_cast<std::size_t>(archive_.spillTotal), ByteBudget::Order::arrival)) {
    setName("downloadFileList");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    setAnswersWithFile(true);
}

// The worker tasks capture this, so they must have ended before the members go away.
downloadMultiple::~downloadMultiple() { workers_.stopAll(); }

std::string downloadMultiple::checkOmit(const json& device, const std::vector<std::string>& files, bool omit,
                                        bool forceDownload) {
    if (omit) return {};
    const std::string serial = deviceText(device);
    std::vector<std::shared_ptr<const FolderTree>> trees;
    // The trees of all matching meters are read once up front, so the number of paths does not add
    // folder reads.
    for (const auto& meter : metersMatching(devices_(), device)) trees.push_back(readMeterTree(*meter->connection()));
    std::string missing;
    for (const auto& path : files) {
        bool onMeter = false;
        for (const auto& tree : trees) onMeter = onMeter || inTree(*tree, path);
        if (onMeter) continue;
        // A stored copy stands in for a file that is not on a meter, but not under
        // "forceDownload", where prepareZip would not use it. Paths "a" and "b" that are both
        // missing are reported together as "a, b".
        if (forceDownload || !store_->isFileDownloaded(serial, path)) missing += (missing.empty() ? "" : ", ") + path;
    }
    if (missing.empty()) return {};
    // With no tree at all no meter matched, so the device is named as the cause instead of the
    // paths. If stored copies cover every path, this line is not reached and the archive is built
    // without the meter.
    return trees.empty() ? std::string(kDeviceNotFound) : std::string(kFileNotFound) + ": " + missing;
}

void downloadMultiple::execute(Request& request, const ActionExtras&) {
    try {
        logger().warning("handling download file");
        const json params = paramsOf(request.command());
        Job job;
        job.device = paramOr(params, "device");
        const json files = paramOr(params, "files");
        const bool omit = isTruthy(paramOr(params, "omit", false));
        job.forceDownload = isTruthy(paramOr(params, "forceDownload", false));
        if (!isTruthy(files)) {
            request.addError("Missing files to download");
            return;
        }
        job.files = pathsOf(files);
        // Must come before setResponseFile: a refusal is an ordinary error answer, not a broken
        // archive.
        if (const std::string refusal = checkOmit(job.device, job.files, omit, job.forceDownload); !refusal.empty()) {
            request.addError(refusal);
            return;
        }
        request.setResponseFile(deviceText(job.device) + ".zip", "application/zip");
        auto archive = std::make_shared<MeterArchive>(request.fileBytes(), archive_, spill_);
        const bool started = workers_.start(
            [this, job = std::move(job), archive](std::stop_token stop) { prepareZip(job, archive, stop); });
        // The worker normally gives back its share at the end of prepareZip. When it could not be
        // started that code does not run, so the share is given back here and the archive can end.
        if (!started) archive->workerDone();
    } catch (const std::exception& error) {
        logger().error("download multiple error", failureText(error));
        throw;
    }
}

void downloadMultiple::addStoredCopy(MeterArchive& archive, const std::string& serial, const std::string& path,
                                     std::stop_token stop) {
    StoredFile stored = store_->openDownloadedFile(serial, path);
    const auto entry = archive.newEntry(path, stored.size, stop);
    // No entry means the wait for one was given up. The exception is caught in prepareZip, which
    // records the path as failed.
    if (!entry) throw TransferStopped("nobody wants the archive any more");
    const bool whole = copyStoredFile(stored, [&](std::string piece) {
        entry->zip->write(asBytes(piece));
        archive.progress();
        // Checked after every piece, so a large copy stops soon after the client leaves or the
        // service stops.
        return !archive.abandoned() && !stop.stop_requested();
    });
    if (!whole) throw TransferStopped("nobody wants the archive any more");
    archive.complete(*entry);
}

void downloadMultiple::startTransfer(const std::shared_ptr<MeterArchive>& archive, Device& meter,
                                     const FolderTree& tree, const std::string& path, std::stop_token stop) {
    if (!transfers_) throw std::runtime_error("no transfer engine");
    std::optional<DeviceFile> file;
    try {
        file = FolderParser::findFile(tree, path);
    } catch (const FileNotFound&) {
    } catch (const PathIndexError&) {
    }
    // A path that is not in the tree is skipped, not failed, and this happens before a transfer
    // slot is taken.
    if (!file) return archive->skip(path, "not in the meter's folders");
    if (!archive->acquireTransfer(stop)) throw TransferStopped("nobody wants the archive any more");
    // Gives the transfer slot back on every early exit, by return or by exception, until the
    // started transfer takes over that duty. Without it an exit between here and the end would
    // keep the slot for good.
    struct Slot {
        MeterArchive& archive;
        bool held = true;
        ~Slot() {
            if (held) archive.releaseTransfer();
        }
    } slot{*archive};
    const auto entry =
        archive->newEntry(path, static_cast<std::uint64_t>(std::max<std::int64_t>(0, file->size())), stop);
    if (!entry) throw TransferStopped("nobody wants the archive any more");
    TransferCallbacks callbacks;
    // The callbacks hold the archive and the entry by shared ownership, because they run on after
    // this method and possibly after the worker has ended.
    callbacks.onChunk = [archive, entry](const Bytes& chunk) {
        entry->zip->write(chunk);
        archive->progress();
        return true;
    };
    callbacks.onFinished = [archive, entry](const Bytes&) {
        archive->complete(*entry);
        // Released after the entry is completed or failed; the guard above no longer does it once
        // the transfer has started.
        archive->releaseTransfer();
    };
    callbacks.onFailed = [archive, path](const std::exception& error) {
        archive->fail(path, failureText(error));
        archive->releaseTransfer();
    };
    callbacks.cancelled = [archive] { return archive->abandoned(); };
    callbacks.onStopRequested = [archive] { archive->giveUp(); };
    const auto started =
        transfers_->startDownloadByPath(path, meter.serial, meter.connection(), 0, callbacks, Priority::HIGH);
    if (!started) return archive->skip(path, "not in the meter's folders");  // its last tree changed meanwhile
    // From here onFinished or onFailed releases the slot; leaving the guard armed would release it
    // twice.
    slot.held = false;                                                       // the transfer gives it back
}

void downloadMultiple::prepareZip(const Job& job, const std::shared_ptr<MeterArchive>& archive, std::stop_token stop) {
    // The worker's own share goes on every way out, so the archive always ends.
    struct Share {
        MeterArchive& archive;
        ~Share() { archive.workerDone(); }
    } share{*archive};
    // Wakes a worker that is waiting inside the archive, for example for a transfer slot, which
    // polling the stop token between files would not do.
    const std::stop_callback wake(stop, [archive] { archive->giveUp(); });
    const std::string serial = deviceText(job.device);
    std::shared_ptr<Device> meter;
    std::shared_ptr<const FolderTree> tree;
    try {
        const auto meters = metersMatching(devices_(), job.device);
        if (!meters.empty()) meter = meters.back();
        // The transfers look the paths up in the meter's last tree.
        if (meter) tree = readMeterTree(*meter->connection());
    } catch (const std::exception& error) {
        logger().error("download multiple error", failureText(error));
        // The folder read fails before any path is announced, so one entry is announced here just
        // to carry the failure.
        archive->expect();
        archive->fail("the meter's folders", failureText(error));
        return;
    }
    for (const auto& path : job.files) {
        if (stop.stop_requested() || archive->abandoned()) break;
        logger().info("trying download " + logText(path));
        // Announced before the work starts; the path is then settled by complete, skip or fail,
        // either here or in a transfer's callback.
        archive->expect();
        try {
            if (!job.forceDownload && store_->isFileDownloaded(serial, path)) {
                addStoredCopy(*archive, serial, path, stop);
            } else if (meter) {
                // tree is set whenever meter is, since a failed folder read has returned above.
                startTransfer(archive, *meter, *tree, path, stop);
            } else {
                archive->skip(path, "no meter and no stored copy");
            }
        } catch (const std::exception& error) {
            archive->fail(path, failureText(error));
        }
    }
}

}  // namespace orva
