/*
 * Answers with the bytes of one meter file, taken from the stored copy, from the meter by path, or
 * from the running recording. The request thread only picks the source, names the answer and
 * starts the feeding; the bytes arrive in the request's shared FileAnswer afterwards. Stored
 * copies are fed by threads this action owns, meter files by the transfer engine through
 * callbacks. Problems found before the feeding starts are request errors or exceptions, later ones
 * mark the answer itself as failed.
 */
#include "actions/download_file_action.hpp"

#include <exception>
#include <stdexcept>

#include "actions/file_request_support.hpp"
#include "actions/meter_params.hpp"
#include "actions/setup_transfer.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "device/device.hpp"
#include "files/file_errors.hpp"
#include "link/exceptions.hpp"
#include "link/meter_text.hpp"

namespace orva {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kOctetStream = "application/octet-stream";
constexpr const char* kBadOffset = "The \"offset\" parameter must be a non-negative integer";

// The "offset": absent or null is 0; anything but a non-negative integer is refused.
std::optional<std::int64_t> offsetOf(const json& params) {
    const json value = paramOr(params, "offset", 0);
    if (value.is_null()) return 0;
    // Tested before the signed case because nlohmann's is_number_integer is also true for unsigned
    // values. 9223372036854775807 passes, while 9223372036854775808 is one above INT64_MAX and is
    // refused instead of wrapping to a negative offset.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    // Reached by signed values such as -5, which is refused. A fraction such as 1.5 matches
    // neither branch and falls through to the refusal at the end.
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

}  // namespace

// A null store is replaced by an empty one, so the other methods call store_ without testing it. A
// null transfers_ is kept, and the methods that need it throw.
downloadFileAction::downloadFileAction(DeviceListing devices, std::shared_ptr<MeterFileTransfers> transfers,
                                       std::shared_ptr<MeterFileStore> store)
    : devices_(std::move(devices)),
      transfers_(std::move(transfers)),
      store_(store ? std::move(store) : std::make_shared<EmptyMeterFileStore>()) {
    setName("downloadFile");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    setAnswersWithFile(true);
}

// Stops the feeding threads while the other members still exist.
downloadFileAction::~downloadFileAction() { copies_.stopAll(); }

void downloadFileAction::execute(Request& request, const ActionExtras&) {
    try {
        logger().warning("handling download file");
        const json params = paramsOf(request.command());
        const json device = paramOr(params, "device");
        const json mode = paramOr(params, "mode");
        const json value = paramOr(params, "value");
        const bool force = isTruthy(paramOr(params, "forceDownload", false));
        if (!isTruthy(device)) {
            request.addError(missingParameterText("device"));
            return;
        }
        const auto offset = offsetOf(params);
        if (!offset) {
            request.addError(kBadOffset);
            return;
        }
        // The store is asked with the serial as text, so a device given as the number 1234 is
        // looked up as "1234".
        const std::string serial = deviceText(device);
        // Comes before the meter lookup, so a complete stored copy is served even when the meter
        // is not in the listing. "forceDownload" skips this and reads from the meter.
        if (!force && mode == "byPath" && value.is_string() &&
            store_->isFileDownloaded(serial, value.get<std::string>())) {
            serveStoredCopy(request, serial, value.get<std::string>());
            return;
        }
        const auto meters = metersMatching(devices_(), device);
        if (meters.empty() || (mode != "byPath" && mode != "current")) {
            request.addError(kDeviceNotFound);
            return;
        }
        Device& meter = *meters.front();
        if (mode == "byPath") {
            if (!value.is_string()) throw requestException(kFileNotFound);
            serveByPath(request, meter, value.get<std::string>(), *offset);
            return;
        }
        // JSON values are compared here, so a number or a missing value is unequal to both strings
        // and gets the same error.
        if (value != "KXL" && value != "WAV") {
            request.addError("in mode current value must be \"KXL\" or \"WAV\"");
            return;
        }
        serveCurrent(request, meter, value == "WAV");
    } catch (const std::exception& error) {
        logger().error("download file error", failureText(error));
        throw;
    }
}

void downloadFileAction::serveStoredCopy(Request& request, const std::string& serial, const std::string& path) {
    // Shared with the task below, which keeps the opened file alive after this method has
    // returned.
    auto stored = std::make_shared<StoredFile>(store_->openDownloadedFile(serial, path));
    request.setResponseFile(fileNameOf(path), kOctetStream);
    const auto answer = request.fileBytes();
    answer->setExpectedSize(stored->size);
    // Fed from a thread of its own: a large copy fills the answer faster than a client reads it.
    const bool started = copies_.start([answer, stored, what = logText(path)](std::stop_token stop) {
        // A stop request abandons the answer, so an append that waits for a slow client does not
        // hold up the shutdown.
        const std::stop_callback wake(stop, [answer] { answer->abandon(); });
        try {
            // False means that the answer took no more pieces before the end of the copy; it is
            // then failed, so that a partial file is not marked ready.
            if (copyStoredFile(*stored, [&](std::string piece) { return answer->append(std::move(piece)); })) {
                answer->setReady();
            } else {
                answer->fail();
            }
        } catch (const std::exception& e) {
            logger().error("Reading the stored copy of " + what + " failed:", e.what());
            answer->fail();
        }
    });
    // With no thread to feed it the answer would stay unfinished, so it is failed at once.
    if (!started) answer->fail();
}

void downloadFileAction::serveByPath(Request& request, Device& meter, const std::string& path, std::int64_t offset) {
    try {
        if (!transfers_) throw std::runtime_error("no transfer engine");
        // The returned tree is not used here: the read refreshes the meter's last tree, in which
        // the transfer looks up the path.
        readMeterTree(*meter.connection());
        auto answer = request.fileBytes();
        std::optional<DeviceFile> file;
        try {
            file = transfers_->startDownloadByPath(path, meter.serial, meter.connection(), offset,
                                                   answerFeed(answer, logText(path)), Priority::HIGH);
        } catch (const FileNotFound&) {
            throw requestException(kFileNotFound);  // a folder of the path is not in the tree
        } catch (const PathIndexError&) {
            throw requestException(kFileNotFound);
        }
        if (!file) throw requestException(kFileNotFound);
        // The file name is set only after the file was found, so a path that is not there is still
        // answered as an error.
        request.setResponseFile(fileNameOf(path), kOctetStream);
        // The answer holds what follows the offset: a file of 1000 bytes from offset 300 gives
        // 700. An offset of 1200 would give -200, which is raised to 0 before the cast, since as
        // an unsigned number it would be huge.
        answer->setExpectedSize(static_cast<std::uint64_t>(std::max<std::int64_t>(0, file->size() - offset)));
    } catch (const std::exception& error) {
        logger().error("Error download by path", failureText(error));
        throw;
    }
}

void downloadFileAction::serveCurrent(Request& request, Device& meter, bool wav) {
    if (!transfers_) throw std::runtime_error("no transfer engine");
    // Asked first for the name of the recording, and to refuse the request before a transfer
    // starts when nothing is being recorded.
    const auto current = meter.connection()->read_current_file_data(wav);
    if (!current) throw requestException("The meter reports no file being recorded");
    request.setResponseFile(textOfMeterBytes(asBytes(current->file_name)), kOctetStream);
    // No expected size is set for this answer, because the recording is still growing.
    transfers_->startDownloadCurrent(meter.connection(), answerFeed(request.fileBytes(), "the recording"), wav);
}

}  // namespace orva
