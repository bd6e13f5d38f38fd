/*
 * Joins one meter's cloud transport to its request handler. The constructor builds a data loop and
 * gives the connection manager a callback that runs this loop on the stream it is handed. In the
 * loop, received bytes go into a request reader, whole requests go to the handler, and the handler
 * sends the answers on the same stream. An error ends the loop for that stream, while closing goes
 * through the manager. The factory turns a failed construction into a null link.
 */
#include "remote/orvanet_connection.hpp"

#include <algorithm>

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "link/connection_helper.hpp"
#include "link/exceptions.hpp"
#include "remote/orvanet_log.hpp"
#include "remote/orvanet_request_reader.hpp"

namespace orva {

namespace {

// TLS records carry at most 16 KiB, so one receive never needs more room.
constexpr std::size_t kReceiveChunk = 16384;

}  // namespace

class OrvaNetConnection::DataLoop {
public:
    DataLoop(OrvaNetHandler handler, std::chrono::milliseconds payloadTimeout)
        : handler_(std::move(handler)), payloadTimeout_(payloadTimeout) {}

    void start(CloudStream& stream) {
        logger().info("Attempting to read initial data from server...");
        run(stream);
    }

private:
    void run(CloudStream& stream) {
        logger().info("Starting data processing loop for OrvaNET connection");
        // The reader belongs to this one run, so half a request from a lost stream never mixes
        // with the bytes of the next.
        OrvaNetRequestReader reader(payloadTimeout_);
        // The per-request lines are off by default; their printable texts are made only when on.
        const bool traced = LoggerClass::categoryEnabled(LogType::Orvanet);
        // One buffer serves the whole run: the reader copies what it is given, so the next receive
        // may overwrite it.
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReceiveChunk]);
        while (stream.running()) {
            try {
                if (traced) logger().info(LogType::Orvanet, "Waiting for data from OrvaNET server...");
                // Set only while a payload is incomplete; below it decides whether a time-out ends
                // the connection or is just a quiet line.
                const auto payloadDeadline = reader.payloadDeadline();
                std::size_t n = 0;
                try {
                    // The size is also capped by what the reader may still hold: with 60000 bytes
                    // pending, 5536 are left of 65536. The room is at least 1, so a result of 0
                    // cannot come from asking for nothing.
                    n = stream.receive({buffer.get(), std::min(kReceiveChunk, reader.room())}, payloadDeadline);
                } catch (const CloudTimeout& e) {
                    // A payload cut short leaves the stream without a frame: the connection ends.
                    if (payloadDeadline) throw std::runtime_error("the announced payload did not arrive in time");
                    logger().info(LogType::general, "Orvanet socket timeout: " + std::string(e.what()));
                    // Going round again rechecks running(), so an idle link still notices that it
                    // was stopped.
                    continue;
                }
                if (n == 0) {
                    logger().info(LogType::general, "No incoming data, connection may be broken");
                    break;
                }
                const std::span<const std::uint8_t> received(buffer.get(), n);
                if (traced)
                    logger().info(LogType::Orvanet, "Received command from OrvaNET: " + shortPrintable(received));
                reader.append(received);
                // One receive can complete several requests, or none. They are all taken out
                // before the next receive, and an unfinished rest stays in the reader.
                while (auto request = reader.next()) {
                    // The handler has already sent the answers on the stream; the joined bytes
                    // returned here serve only the trace line.
                    const Bytes answers = handler_.handleRequest(*request, &stream);
                    if (traced)
                        logger().info(LogType::Orvanet, exchangeLine(handler_.devserial(), request->text(), answers));
                }
            } catch (const CloudClosed&) {
                // A closed stream is a normal end, so it leaves no error line.
                break;
            } catch (const CloudTlsError& e) {
                logger().error("SSL Error: " + std::string(e.what()));
                break;
            } catch (const CloudResetError& e) {
                logger().error("Connection reset by server: " + std::string(e.what()));
                break;
            } catch (const Disconnected&) {
                logger().error("Unexpected error in data loop: the meter has gone");
                break;
            } catch (const std::exception& e) {
                // Malformed input reported by the reader lands here too. The place of the next
                // request in the bytes is then unknown, so the loop ends instead of reading on.
                logger().error("Unexpected error in data loop: " + std::string(e.what()));
                break;
            }
        }
        // Stays quiet when the stream was stopped, so the warning marks a loop that ended by
        // itself.
        if (stream.running()) logger().warning("Connection lost, will attempt to reconnect...");
    }

    // Outlives the single run: the same handler serves each stream the manager passes in.
    OrvaNetHandler handler_;
    const std::chrono::milliseconds payloadTimeout_;
};

OrvaNetConnection::OrvaNetConnection(std::shared_ptr<connectionHelper> connection, std::string deviceSerial,
                                     std::string devtype, CloudLinkSettings settings, OrvaNetIdentity identity) {
    // The settings are resolved before anything is read from them, and closeWait is kept because
    // the object is moved away below.
    settings = settings.resolved();
    closeWait_ = settings.closeWait;
    logger().info(LogType::general, "creating orvanet connection for device serial: " + deviceSerial);
    // Must come before devtype is moved into the handler.
    const std::string host = settings.hostFor(devtype);
    loop_ = std::make_shared<DataLoop>(OrvaNetHandler(std::move(connection), std::move(deviceSerial),
                                                      std::move(devtype), std::move(identity), settings.meterTimeout),
                                       settings.ioTimeout);
    // Copied because the log line after the move of settings still needs it.
    const int port = settings.port;
    // The callback holds its own share of the loop, so a thread that outlasts the bounded wait in
    // the destructor still has a live loop and handler.
    conn_manager_ = ConnectionManager::create([loop = loop_](CloudStream& stream) { loop->start(stream); }, host,
                                              std::move(settings));
    logger().info(LogType::general, "Attempting to connect to " + host + ":" + std::to_string(port) + "...");
    conn_manager_->start_connection();
}

// Closing comes first, so that the wait is for a thread already told to end.
OrvaNetConnection::~OrvaNetConnection() {
    close();
    conn_manager_->waitStopped(closeWait_);
}

void OrvaNetConnection::close() { conn_manager_->close_connection(); }

bool OrvaNetConnection::isConnected() const { return conn_manager_->isConnected(); }

CloudLinkFactory orvanetLinkFactory(CloudLinkSettings settings) {
    // Made once, at start-up, when the meters are to get cloud links.
    if (orvanetChallengeSaltIsPlaceholder())
        logger().warning(
            "This build carries the placeholder of the cloud's challenge salt: the cloud's \"#7,MD\" "
            "challenges are answered wrongly. Build with ORVA_ORVANET_CHALLENGE_SALT set to the salt "
            "the cloud shares.");
    // The closure keeps the settings, and each link receives its own copy.
    return [settings = std::move(settings)](std::shared_ptr<connectionHelper> connection, const std::string& serial,
                                            const std::string& type) -> std::unique_ptr<CloudLink> {
        // A link that cannot be made leaves the meter without one; its measurements go on.
        try {
            return std::make_unique<OrvaNetConnection>(std::move(connection), serial, type, settings);
        } catch (const std::exception& e) {
            logger().error("No cloud link for meter " + serial + ": " + e.what());
            // Callers must expect null here, since the exception does not reach them.
            return nullptr;
        }
    };
}

}  // namespace orva
