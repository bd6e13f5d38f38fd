/*
 * Helpers shared by the file requests: they read a meter's folder tree, turn request values into
 * text and names, and move file bytes into an answer. Reading a tree first asks the meter for its
 * working folder address and then parses from there. The two byte paths differ in who drives them:
 * a transfer calls the feed's callbacks, while a stored copy is pushed to a sink by a loop.
 */
#include "actions/file_request_support.hpp"

#include <stdexcept>

#include "api/request.hpp"
#include "core/logger.hpp"
#include "link/connection_helper.hpp"
#include "link/exceptions.hpp"
#include "link/meter_text.hpp"

namespace orva {

std::int64_t workingFolderAddress(connectionHelper& meter) {
    const auto working = meter.getWorkingDisk();
    // The address is the second field of the reply, so a reply with fewer than two is refused
    // before it is indexed.
    if (!working || working->size() < 2) throw MeterError("the meter's working folder could not be read");
    const std::string& text = (*working)[1];
    std::size_t used = 0;
    long long address = 0;
    try {
        address = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The whole field must be a number: for "12ab" stoll stops after 2 of 4 characters, and the 12
    // is not accepted. An empty or overflowing field throws in stoll and ends here with used at 0.
    if (used == 0 || used != text.size()) throw MeterError("the meter's working folder address is not a number");
    return address;
}

std::shared_ptr<const FolderTree> readMeterTree(connectionHelper& meter) {
    FolderParser reader(workingFolderAddress(meter), meter);
    return reader.parseFolder();
}

// Gives the text used as store key and archive name: "1234" and 1234 both become 1234 without
// quotes, null becomes "None", and other values become their JSON text.
std::string deviceText(const nlohmann::ordered_json& device) {
    if (device.is_string()) return device.get<std::string>();
    if (device.is_number_integer()) return std::to_string(device.get<long long>());
    if (device.is_number_unsigned()) return std::to_string(device.get<unsigned long long>());
    if (device.is_null()) return "None";
    return device.dump();
}

// "a/b/c.kxl" gives "c.kxl", a path without a slash is returned whole, and one that ends in a
// slash gives an empty name.
std::string fileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only the last part of the path is tested: it must be allowed in a command and must be
// expressible in the meter's own character set.
bool sendableFileName(const std::string& path) {
    const std::string name = fileNameOf(path);
    return isSafeCommandText(name) && meterBytesOfText(name).has_value();
}

// Each callback shares ownership of the answer, so it lives as long as the transfer keeps the
// callbacks.
TransferCallbacks answerFeed(std::shared_ptr<FileAnswer> answer, std::string what) {
    TransferCallbacks callbacks;
    callbacks.onChunk = [answer](const Bytes& chunk) { return answer->appendCopy(chunk); };
    callbacks.onFinished = [answer](const Bytes&) { answer->setReady(); };
    callbacks.onFailed = [answer, what = std::move(what)](const std::exception& error) {
        // A client that has left is no error worth logging, but the answer is failed either way.
        if (!answer->abandoned()) logger().error("Download of " + what + " failed:", error.what());
        answer->fail();
    };
    callbacks.cancelled = [answer] { return answer->abandoned(); };
    callbacks.onAlive = [answer] { answer->markProgress(); };
    // The service is stopping: a transfer waiting for the client gives the answer up.
    callbacks.onStopRequested = [answer] { answer->abandon(); };
    return callbacks;
}

// Returns true once file.size bytes were passed on and false as soon as the sink declines. A size
// of 0 returns true without calling the sink.
bool copyStoredFile(StoredFile& file, const std::function<bool(std::string)>& sink) {
    std::uint64_t left = file.size;
    while (left > 0) {
        // The last piece is cut to what is left, so a copy of two and a half pieces makes three
        // reads, the last one of half a piece.
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(left, kStoredCopyPiece)), '\0');
        file.content->read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // A file shorter than its recorded size throws, so the caller does not take a truncated
        // copy for a whole one.
        if (file.content->gcount() != static_cast<std::streamsize>(piece.size())) {
            throw std::runtime_error("the stored copy ended early");
        }
        left -= piece.size();
        if (!sink(std::move(piece))) return false;
    }
    return true;
}

}  // namespace orva
