/*
 * Copies files from a meter in chunks, either a file of the last folder tree or the recording in
 * progress. Both loops build a load command, trim the answer with chunkData and hand it on with
 * passOn, which also collects the bytes when the callbacks keep the whole file. Transfers by path
 * hold a ticket at the meter's gate and wait for a turn before each chunk; the recording loop does
 * not use the gate. The start functions run these loops on threads_, the other entry points on the
 * caller's thread. An error inside a loop goes through reportFailure to onFailed and then on to
 * the caller.
 */
#include "autodownload/downloader.hpp"

#include <charconv>
#include <stdexcept>

#include "core/logger.hpp"
#include "core/stoppable_sleep.hpp"
#include "core/text.hpp"
#include "files/file_errors.hpp"
#include "files/folder_parser.hpp"
#include "link/exceptions.hpp"

namespace orva {

namespace {

// The whole text must be a number: for "12a" from_chars stops at the "a", so end is not the end of
// the text and the call throws. Empty text and values too large for 64 bits throw as well.
std::int64_t number(const std::string& text, const char* what) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw MeterError(std::string("the meter's ") + what + " is not a number: " + logText(text));
    }
    return value;
}

// Called again after each wait that may take long, so that no further read is sent for a file
// nobody wants.
void checkWanted(const TransferCallbacks& callbacks, std::stop_token stop) {
    if (stop.stop_requested()) throw TransferStopped("the transfer was stopped");
    if (callbacks.cancelled && callbacks.cancelled()) throw TransferStopped("nobody wants the file any more");
}

void passOn(const TransferCallbacks& callbacks, const Bytes& data, Bytes& whole) {
    // A refused chunk ends the transfer before it is added to whole. A missing onChunk counts as
    // accepting.
    if (callbacks.onChunk && !callbacks.onChunk(data)) throw TransferStopped("nobody wants the file any more");
    if (callbacks.keepWhole) whole.insert(whole.end(), data.begin(), data.end());
}

// Calls onFailed for the error in flight and lets it go on.
[[noreturn]] void reportFailure(const TransferCallbacks& callbacks) {
    // The bare throw picks up the exception being handled, so this may only be called from inside
    // a catch block; elsewhere it would terminate the program.
    try {
        throw;
    } catch (const std::exception& e) {
        if (callbacks.onFailed) {
            try {
                callbacks.onFailed(e);
            } catch (const std::exception& inner) {
                logger().error("Transfer failure handler failed:", failureText(inner));
            }
        }
        // Rethrows the original error with its own type, even if onFailed itself threw, so callers
        // can still catch Disconnected.
        throw;
    }
}

}  // namespace

// Fills the empty members, so the code below calls dsc, gates and sleep without a check.
// automaticWait may stay empty and is tested where it is used.
Downloader::Downloader(Seams seams) : seams_(std::move(seams)) {
    if (!seams_.dsc) seams_.dsc = std::make_shared<DownloadStep>();
    if (!seams_.gates) seams_.gates = [](const std::string&) { return std::make_shared<OpenTransferGate>(); };
    if (!seams_.sleep) seams_.sleep = sleepUnlessStopped;
}

// The transfer threads use this object, so they are stopped while its members still exist.
Downloader::~Downloader() { stop(); }

void Downloader::stop() { threads_.stopAll(); }

void Downloader::pause(std::chrono::milliseconds d, std::stop_token stop) const {
    if (d.count() > 0) seams_.sleep(d, stop);
}

std::shared_ptr<TransferGate> Downloader::prioController(const std::string& serial) {
    // Held while the factory runs too, so two transfers starting at once on one meter get the same
    // gate.
    std::lock_guard lock(mutex_);
    auto& gate = prioControllers_[serial];
    if (!gate) gate = seams_.gates(serial);
    return gate;
}

std::optional<DeviceFile> Downloader::_downloadPrepare(const std::string& path, const std::string& deviceSerial) const {
    // Looks in the tree of the last parse and does not ask the meter, so a file recorded since
    // then is not found.
    const auto tree = FolderParser::lastParseResult(deviceSerial);
    if (!tree) throw NoFolderTree(deviceSerial);
    return FolderParser::findFile(*tree, path);
}

namespace {

// A read at an odd position is answered from the byte before it, so one byte more is asked for:
// every read then brings the bytes wanted, even a read of a single byte.
std::int64_t askedFor(std::int64_t position, std::int64_t wanted) { return position % 2 == 1 ? wanted + 1 : wanted; }

}  // namespace

// The first byte of the answer to a read at an odd position is not the file's. What is passed on
// never runs past the bytes wanted.
Bytes Downloader::chunkData(Bytes reply, std::int64_t position, std::int64_t wanted) const {
    // For position 5 and 10 bytes wanted, 11 are asked for and the answer starts with byte 4;
    // skipping one leaves bytes 5 to 14.
    const std::size_t skip = position % 2 == 1 ? 1 : 0;
    // An answer without a usable byte must throw: the position would not advance and the caller's
    // loop would never end.
    if (reply.size() <= skip) throw MeterError("the meter sent no data at byte " + std::to_string(position));
    // A shorter answer is accepted. The callers advance by what really came, so the next read
    // continues right behind it.
    const std::size_t n = std::min<std::size_t>(reply.size() - skip, static_cast<std::size_t>(wanted));
    if (skip == 0 && n == reply.size()) return reply;
    return Bytes(reply.begin() + static_cast<std::ptrdiff_t>(skip),
                 reply.begin() + static_cast<std::ptrdiff_t>(skip + n));
}

// Bytes before offset are taken as already held by the caller: neither onChunk nor whole gets
// them. With an offset at or past the file size nothing is read and onFinished is called at once.
void Downloader::_download(const DeviceFile& file, connectionHelper& deviceConnection, std::int64_t offset,
                           const TransferCallbacks& callbacks, Priority priority, std::stop_token stop) {
    const std::string serial = deviceConnection.serial().value_or("");
    const auto gate = prioController(serial);
    // Taken just before the try, so from here on each way out gives the ticket back through
    // finish_task.
    const TransferGate::Ticket ticket = gate->add_task(priority);
    try {
        Bytes whole;
        std::int64_t downloaded = offset;
        while (downloaded < file.size()) {
            checkWanted(callbacks, stop);
            // Comes before waitTurn, so an automatic transfer that is held back does so without
            // having been given the turn.
            if (priority == Priority::LOW && seams_.automaticWait) seams_.automaticWait(serial, stop);
            if (!gate->waitTurn(ticket, stop)) throw TransferStopped("the transfer was stopped");
            checkWanted(callbacks, stop);
            logger().info("Downloading file part: " + logText(file.name()) + " " + std::to_string(downloaded) + "/" +
                          std::to_string(file.size()));
            // With a step of 32768 a file of 100000 bytes is read as three chunks of 32768 and a
            // last one of 1696.
            const std::int64_t wanted = std::min(file.size() - downloaded, seams_.dsc->getStepSize(serial));
            const std::string command =
                connectionHelper::construct_load_file_command(file.address(), askedFor(downloaded, wanted), downloaded);
            auto reply = deviceConnection._download_part(command);
            // Repeats the same command at the same position, so no byte is lost or doubled. With
            // the default of 3 retries a chunk is read at most four times. A Disconnected is not
            // retried; it leaves the loop at once.
            for (int retry = 0; !reply && retry < seams_.chunkRetries; ++retry) {
                pause(seams_.chunkRetryPause, stop);
                checkWanted(callbacks, stop);
                reply = deviceConnection._download_part(command);
            }
            if (!reply)
                throw MeterError("reading " + logText(file.name()) + " failed at byte " + std::to_string(downloaded));
            pause(seams_.chunkPause, stop);
            const Bytes data = chunkData(std::move(*reply), downloaded, wanted);
            passOn(callbacks, data, whole);
            downloaded += static_cast<std::int64_t>(data.size());
        }
        // Still inside the try, so an exception from onFinished is reported through onFailed as
        // well. whole is empty unless keepWhole is set.
        if (callbacks.onFinished) callbacks.onFinished(whole);
    } catch (...) {
        // The ticket goes back before onFailed runs, so a slow handler does not keep the gate's
        // other tasks waiting.
        gate->finish_task(ticket);
        reportFailure(callbacks);
    }
    gate->finish_task(ticket);
}

void Downloader::downloadByPath(const std::string& path, const std::string& deviceSerial,
                                connectionHelper& deviceConnection, std::int64_t offset,
                                const TransferCallbacks& callbacks, Priority prio, std::stop_token stop) {
    // Errors in finding the file are thrown before the transfer starts, so onFailed is not called
    // for them.
    const auto file = _downloadPrepare(path, deviceSerial);
    if (!file) throw std::runtime_error("File " + path + " not found on device " + deviceSerial);
    _download(*file, deviceConnection, offset, callbacks, prio, stop);
}

std::optional<DeviceFile> Downloader::startDownloadByPath(const std::string& path, const std::string& deviceSerial,
                                                          std::shared_ptr<connectionHelper> deviceConnection,
                                                          std::int64_t offset, TransferCallbacks callbacks,
                                                          Priority prio) {
    // Looked up on the caller's thread, so a missing file is known before any thread is started.
    auto file = _downloadPrepare(path, deviceSerial);
    if (!file) return std::nullopt;
    const bool started = threads_.start(
        [this, file = *file, connection = std::move(deviceConnection), offset, callbacks, prio](std::stop_token stop) {
            std::optional<std::stop_callback<std::function<void()>>> wake;
            // onStopRequested runs as soon as the stop is requested, on the thread that requests
            // it, so it can act while the loop is still blocked in a read. If the stop came
            // earlier it runs right here.
            if (callbacks.onStopRequested) wake.emplace(stop, callbacks.onStopRequested);
            try {
                _download(file, *connection, offset, callbacks, prio, stop);
            } catch (const std::exception& e) {
                logger().error("Transfer of " + logText(file.name()) + " failed:", failureText(e));
            }
        });
    // The loop never ran, so the failure is reported from here. The file is still returned:
    // nullopt means only that it was not found.
    if (!started) {
        const TransferStopped stopped("the transfer engine is stopping");
        if (callbacks.onFailed) callbacks.onFailed(stopped);
    }
    return file;
}

Bytes Downloader::downloadCurrent(connectionHelper& deviceConnection, const TransferCallbacks& callbacks, bool wav,
                                  std::stop_token stop) {
    Bytes whole;
    try {
        const std::string serial = deviceConnection.serial().value_or("");
        const auto current = deviceConnection.read_current_file_data(wav);
        if (!current) throw MeterError("the meter reports no file being recorded");
        std::int64_t size = number(current->size, "file size");
        const std::int64_t address = number(current->file_address, "file address");
        // Kept from the first look: it finds this recording's directory entry even after the meter
        // has moved on to another file.
        const std::int64_t folderOffset = number(current->folder_offset, "folder offset");
        std::int64_t received = 0;
        // Set once the meter records another file: this one ends at `size`, its own last size.
        bool closed = false;
        // Reads one chunk, then asks for the size again. With 40000 bytes reported and a step of
        // 32768, the first round reads 32768; if the size is 50000 by then, the next reads the
        // remaining 17232.
        for (;;) {
            checkWanted(callbacks, stop);
            // Caught up with a recording that still runs: nothing to read, look again later.
            if (received < size) {
                const std::int64_t wanted = std::min(size - received, seams_.dsc->getStepSize(serial));
                const auto reply = deviceConnection._download_part(
                    connectionHelper::construct_load_file_command(address, askedFor(received, wanted), received));
                if (!reply) throw MeterError("reading the recording failed at byte " + std::to_string(received));
                const Bytes data = chunkData(*reply, received, wanted);
                passOn(callbacks, data, whole);
                received += static_cast<std::int64_t>(data.size());
            }
            // The final size is known now, so the rest is read without further looks at the
            // meter's state and without the polling pause.
            if (closed) {
                if (received >= size) break;
                continue;
            }
            const auto again = deviceConnection.read_current_file_data(wav);
            if (!again) throw MeterError("the meter reports no file being recorded");
            if (again->file_name != current->file_name || again->file_address != current->file_address) {
                // The meter ended this recording and began the next one between two looks; what
                // it reports now is the new file, which must not be read at this one's address.
                const auto last = deviceConnection.read_fat_size(folderOffset);
                if (!last) throw MeterError("the size of the ended recording could not be read");
                size = static_cast<std::int64_t>(*last);
                // The surplus bytes were already passed to onChunk and cannot be taken back, so
                // the copy is given up.
                if (received > size) throw MeterError("the ended recording is shorter than what was read of it");
                closed = true;
                continue;
            }
            size = number(again->size, "file size");
            const auto recorded = deviceConnection.read_fat_size(folderOffset);
            bool recording = size > received;  // it grew since the last read
            // The recording is complete only if its directory entry holds exactly the bytes
            // received and the status is "0". Any other status, or none, counts as still
            // recording, so onAlive is called even though the file did not grow.
            if (recorded && static_cast<std::int64_t>(*recorded) == received) {
                if (deviceConnection.get_status() == std::optional<std::string>("0")) break;
                recording = true;
            }
            if (recording && callbacks.onAlive) callbacks.onAlive();
            pause(seams_.recordingPoll, stop);
        }
        if (callbacks.onFinished) callbacks.onFinished(whole);
    } catch (...) {
        // Does not return, so whole is handed back only after a complete transfer.
        reportFailure(callbacks);
    }
    return whole;
}

void Downloader::startDownloadCurrent(std::shared_ptr<connectionHelper> deviceConnection, TransferCallbacks callbacks,
                                      bool wav) {
    const bool started =
        threads_.start([this, connection = std::move(deviceConnection), callbacks, wav](std::stop_token stop) {
            std::optional<std::stop_callback<std::function<void()>>> wake;
            if (callbacks.onStopRequested) wake.emplace(stop, callbacks.onStopRequested);
            try {
                // The returned bytes are dropped; callers get the data through onChunk or, with
                // keepWhole, through onFinished.
                downloadCurrent(*connection, callbacks, wav, stop);
            } catch (const std::exception& e) {
                logger().error("Transfer of the recording failed:", failureText(e));
            }
        });
    if (!started) {
        const TransferStopped stopped("the transfer engine is stopping");
        if (callbacks.onFailed) callbacks.onFailed(stopped);
    }
}

}  // namespace orva
