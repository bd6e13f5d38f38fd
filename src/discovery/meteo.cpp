/*
 * Runs a weather station on a serial line. The constructor finds the port, opens it and holds the
 * set-up dialogue on the caller's thread; only then does it start the reader, which gathers bytes
 * into lines and publishes reports. The station ends either from outside, through disconnected()
 * or the destructor, or on its own when the reader meets a dead line. closeMutex_ guards the
 * closing of the line and goneMutex_ the handler that is told about such an end.
 */
#include "discovery/meteo.hpp"

#include <regex>
#include <system_error>

#include "core/logger.hpp"
#include "discovery/connected_devices_text.hpp"
#include "discovery/meteo_file_writer.hpp"
#include "link/bytes.hpp"

namespace orva {

Meteo::Meteo(MeteoOptions options) : options_(std::move(options)) {
    isConnected = false;
    if (options_.findPort) port = options_.findPort();
    if (!port) {
        logger().warning("Meteo no port");
        return;
    }
    logger().info("Found meteo device on port " + logSafe(*port));
    if (options_.adapterOf) adapter_ = options_.adapterOf(*port);
    connection_ = options_.openLine(*port);
    setup();
    logger().info("Meteo serial: " + serial);
    // Must be set before the thread starts, since readLoop ends as soon as it sees false. A throw
    // from openLine or setup leaves before any thread exists.
    isConnected = true;
    t_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
    valid = true;
}

Meteo::~Meteo() {
    // The last holder may let go on the reader thread itself (the station ending on its own):
    // the reader then returns without touching this object again.
    if (t_.joinable() && std::this_thread::get_id() == t_.get_id()) {
        // Detached because a jthread that is still joinable joins in its destructor, and a thread
        // cannot join itself.
        t_.detach();
        return;
    }
    if (t_.joinable()) {
        t_.request_stop();
        t_.join();
    }
}

// An answer that is not valid UTF-8 comes back as an empty string, so callers that search the text
// simply find no match.
std::string Meteo::readSingle(const std::string& command) {
    const std::string bytes = command + "\r\n";
    // Leftovers of a cut answer must not be taken for the answer to this command.
    connection_->discardInput();
    connection_->write(bytes);
    const std::string answer = connection_->read(kAnswerBytes, options_.readTimeout);
    if (!isValidUtf8(asBytes(answer))) {
        logger().error("Meteo read error", "invalid UTF-8 in answer", logSafe(answer));
        return {};
    }
    logger().info("Meteo " + printable(asBytes(bytes), true) + " -> " + logSafe(answer));
    return answer;
}

void Meteo::enterSetupMode() {
    // An empty or unexpected answer uses up one try. After the tenth the throw goes to setup,
    // which still sends "Q" before passing it on.
    for (int i = 0; i < kSetupTries; ++i) {
        const std::string answer = readSingle("*");
        if (answer.find("SETUP MODE") != std::string::npos || answer.find("UNNECESSARY COMMAND") != std::string::npos)
            return;
    }
    throw std::runtime_error("Meteo enter setup mode");
}

void Meteo::setup() {
    std::exception_ptr failure;
    try {
        enterSetupMode();
        logger().info("Meteo in setup mode");
        readSingle("ECHO OFF");
        // This first "%%" answer is only logged; the model is taken from the second one.
        logger().info(logSafe(readSingle("%%")));
        const std::string model = readSingle("%%");
        type = model.find("MAXIMET GMX600") != std::string::npos ? "MAXIMET GMX600" : "unknown";
        const std::string serialAnswer = readSingle("SERIAL");
        static const std::regex digits("\\d+");
        std::smatch match;
        // The first run of digits wins: "SN 1234-56" would give "1234". An answer without digits
        // gives the nine zeros.
        serial = std::regex_search(serialAnswer, match, digits) ? match.str() : "000000000";
        // A serial keys the history and the registry; an absurd run of digits is not one.
        if (serial.size() > 32) serial = serial.substr(0, 32);
        logger().info("Meteo serial: " + serial);
        // The order after NODE is the order in which MeteoParser::decode reads its fields by
        // index, DIR being 0 and STATUS 10. Change both together.
        connection_->write("REPORT NODE DIR SPEED PRESS RH TEMP DEWPOINT PRECIPT PRECIPI PRECIPS WINDSTAT STATUS\r\n");
    } catch (...) {
        failure = std::current_exception();
    }
    // Back to normal operation whatever happened above.
    readSingle("Q");
    if (failure) std::rethrow_exception(failure);
}

void Meteo::setOnGone(std::function<void(Meteo&)> onGone) {
    std::lock_guard lock(goneMutex_);
    onGone_ = std::move(onGone);
}

bool Meteo::usesAdapter(const std::string& node) const {
    if (adapter_) {
        const auto unplugged = UsbDeviceId::fromNode(node);
        // A node that cannot be parsed counts as a possible match; otherwise bus and address must
        // both be equal.
        return !unplugged || *unplugged == *adapter_;
    }
    // Without the adapter's identity: the station's port vanishes with its own adapter only.
    std::error_code ec;
    return !port || !std::filesystem::exists(*port, ec);
}

void Meteo::disconnected() {
    // The exchange lets one caller through; a second one returns at once, without waiting for the
    // reader to end.
    if (!isConnected.exchange(false)) return;
    logger().info("Meteo disconnected");
    // Joining before the close means the reader is no longer reading from the line. When the
    // reader itself calls this, the join is skipped.
    if (t_.joinable() && std::this_thread::get_id() != t_.get_id()) {
        t_.request_stop();
        t_.join();
    }
    std::lock_guard lock(closeMutex_);
    if (connection_) connection_->close();
}

// Runs on the reader thread. A line the parser rejects is still published, with empty values. The
// line ending stays on, because the checksum is located from the end of the line.
void Meteo::handleLine(const std::string& raw) {
    // The byte in front of the node letter (STX) is dropped.
    const std::string line = raw.empty() ? raw : raw.substr(1);
    if (!isValidUtf8(asBytes(line))) {
        logger().error("Meteo line dropped, invalid UTF-8:", logSafe(line));
        return;
    }
    logger().info("got from q " + logSafe(line) + " str");
    MeteoReport report;
    report.serial = serial;
    report.type = type;
    report.time = std::chrono::system_clock::now();
    report.values = parser_.parse(line);
    if (options_.publish) options_.publish(report);
}

void Meteo::readLoop(std::stop_token stop) {
    std::unique_ptr<MeteoFileWriter> file;
    try {
        if (!options_.dataFile.empty()) file = std::make_unique<MeteoFileWriter>(options_.dataFile);
    } catch (const std::exception& e) {
        logger().error("Meteo data file", e.what());
    }
    // Short slices so that a stop is seen quickly; the station's time-out is per byte.
    const auto slice = std::min(options_.readTimeout, std::chrono::milliseconds(100));
    while (isConnected && !stop.stop_requested()) {
        std::string byte;
        try {
            byte = connection_->read(1, slice);
        } catch (const std::exception& e) {
            logger().error("Meteo read error", e.what());
            bool open = true;
            {
                // This scope must end before disconnected() is called, which locks closeMutex_
                // again.
                std::lock_guard lock(closeMutex_);
                open = connection_->isOpen();
                if (open && dynamic_cast<const std::system_error*>(&e)) {
                    // A line that fails for good (adapter gone) keeps failing: end the station.
                    const int code = static_cast<const std::system_error&>(e).code().value();
                    if (code == EIO || code == EBADF || code == ENODEV || code == ENXIO) {
                        connection_->close();
                        open = false;
                    }
                }
            }
            if (!open) {
                // The handler may destroy this object. It is therefore copied to a local, called
                // without the lock, and followed by an immediate return.
                std::function<void(Meteo&)> onGone;
                {
                    std::lock_guard lock(goneMutex_);
                    onGone = onGone_;
                }
                disconnected();
                if (onGone) onGone(*this);
                return;
            }
            // The line is still open, so the error may pass: wait, then read again. Without the
            // pause a repeated error would spin the loop.
            std::this_thread::sleep_for(options_.errorPause);
            continue;
        }
        // No byte within this slice; a partial line stays in readBuffer_ while the loop checks for
        // a stop.
        if (byte.empty()) continue;
        readBuffer_ += byte;
        // Bounds the memory used when no newline arrives. What follows the dropped part, up to the
        // next newline, is then handled as a line of its own.
        if (readBuffer_.size() > 4096) {
            logger().error("Meteo line too long, dropped");
            readBuffer_.clear();
            continue;
        }
        if (byte == "\n") {
            std::string line;
            // The swap empties the buffer before the line is handled, so an exception cannot leave
            // the old line in front of the next one.
            line.swap(readBuffer_);
            try {
                handleLine(line);
            } catch (const std::exception& e) {
                logger().error("Meteo line handling", e.what());
            }
        }
    }
}

}  // namespace orva
