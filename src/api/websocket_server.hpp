#pragma once
// The WebSocket server object: a channel broker whose receivers are WebSocket connections, with
// the admitted connections, their channel subscriptions, the stored channel configurations and
// the broadcasts. The socket side lives in websocket_listener*.cpp; nothing here needs Beast.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/channel_broker.hpp"
#include "api/channel_rights.hpp"
#include "api/websocket_channel_store.hpp"
#include "api/websocket_client.hpp"
#include "api/websocket_send.hpp"
#include "core/constants.hpp"
#include "core/json.hpp"
#include "serving/client_address.hpp"
#include "serving/request_limits.hpp"

namespace orva {

class ByteBudget;
class FileAnswer;
class Request;

struct WebsocketServerOptions {
    std::string address = "0.0.0.0";
    // TLS when both files exist; empty paths mean "certificates/cert.pem" and "certificates/key.pem"
    // under the data directory.
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    // The most admitted connections at one time.
    std::size_t maxClients = static_cast<std::size_t>(webSocketMaxClients);
    // Connections not admitted yet (in their handshakes or before their login) have places of
    // their own, so they never keep a client out that logs in; when these are full the oldest
    // idle one goes, never a login being judged, and only once it has had `pendingGrace` in its
    // step (its handshakes, then its first frame): a flood of new sockets cannot push out a login
    // under way, even on a slow link. While every place is that young, newcomers wait in the
    // listen backlog, in turn. There are well more places than clients, so a burst of clients that
    // fits within the client limit never waits for its own. One address, of the loopback too,
    // holds only a few of them; 127.0.0.1 and 127.0.1.1, where the gateway's own programs connect
    // from, up to half.
    std::size_t maxPending = 64;
    std::size_t maxPendingPerAddress = 4;
    std::size_t maxPendingFromOwnHost = 32;
    std::chrono::milliseconds pendingGrace{1000};
    // The TLS and WebSocket opening handshakes together.
    std::chrono::milliseconds handshakeTimeout{5000};
    // A connection that must log in and sends nothing this long is closed.
    std::chrono::milliseconds firstFrameTimeout{5000};
    // A login frame or a token is small: a first frame larger than this is refused.
    std::size_t maxFirstFrameBytes = 4096;
    // After every message of a connection, before its next one is read.
    std::chrono::milliseconds messagePause{1000};
    // Between two looks at a file answer that is not finished.
    std::chrono::milliseconds filePoll{2000};
    // A file answer whose client takes nothing for this long while its producer waits for room is
    // given up: the producer stops and gives its meter back.
    std::chrono::milliseconds fileClientStallLimit = kFileClientStallLimit;
    // A connection whose queue of unsent messages grows past either bound is dropped. The bounds
    // hold for what waits behind the message being written, so one larger answer still reaches
    // a client that reads.
    std::size_t sendQueueMessages = 1024;
    std::size_t sendQueueBytes = 16u << 20;
    // A write of which the client takes nothing for this long drops the connection.
    std::chrono::milliseconds writeTimeout{60000};
    // Sooner, counted while other answers wait for room that the client's file answer holds in
    // the answer budget.
    std::chrono::milliseconds fileHoldLimit{10000};
    std::size_t maxMessageBytes = kMaxRequestBytes;
    // The budget of request bytes in flight that messages count against as requestHeldBytes
    // counts them, shared with the API; none: one of this server's own, of
    // `inFlightMessageBytes`. A message takes its room as it comes; a connection whose message
    // finds no room reads nothing more until it has.
    std::shared_ptr<ByteBudget> messageBudget;
    std::size_t inFlightMessageBytes = kRequestBytesInFlight - kRelayBytesInFlight;
    // The budget of unsent answer bytes that file answers count against, shared with the other
    // servers of the service; none: one of this server's own (makeAnswerBudget).
    std::shared_ptr<ByteBudget> answerBudget;
    ChannelLimits channelLimits;
    // Threads kept for messages and channel ticks; more start while all are busy, up to one per
    // client and pending connection for messages.
    std::size_t workers = 8;
    // Maps the socket's peer address to the client address (tests play other clients).
    PeerAddressMapper peerAddress;
};

class OrvaSocket : public ChannelBroker {
public:
    OrvaSocket(InterpretInterface& manager, WebsocketChannelStore& store, WebsocketServerOptions options = {});
    ~OrvaSocket() override;

    // Calls `registerActions` (the channel requests), opens the listener, starts the event loop
    // on a thread of its own, and then restores the stored channels in the background (a bad one
    // is skipped with a warning), so clients are served from the first moment. Throws when the
    // listener cannot be opened. Port 0 takes any free port.
    void start(unsigned short port, const std::function<void()>& registerActions = {});
    // Closes the listener and every connection and stops the loop and the channel tasks.
    void stop();
    unsigned short port() const;
    bool usesTls() const;

    // Admitted connections.
    std::size_t connectedClientsCount() const;
    // Waits until the stored channels are restored (tests); true when they are.
    bool waitRestored(std::chrono::milliseconds timeout);

    bool subscribe(const std::string& channel, const WebsocketClientPtr& client);
    void unsubsribeAll(const WebsocketClientPtr& client);
    void onClientDisconnect(const WebsocketClientPtr& client);
    // Whether the channel table has an entry for `channel`.
    bool hasChannel(const std::string& channel) const;

    // Tasks, stored form (written at once) and an entry in the channel table.
    void parseChannelConfig(const Json& cfg, const std::string& channel = "main") override;
    // Removes a channel altogether; checks the channel table and the stored table before it
    // changes either, and throws when the channel is not in both.
    void deleteChannel(const std::string& channelToDelete) override;

    // To the subscribers of one channel; from any thread.
    void sendToChannel(const ChannelMessage& message, const std::string& channel = "main");
    // To every subscribed connection once: a JSON object as its text, a text unchanged; any other
    // value throws "Wrong websocket send type <type>". From any thread; returns at once.
    void sendAll(const Json& msg);
    void reload_ui();
    void send_token_invalid();

    WebsocketChannelStore& store() { return store_; }
    WebsocketSend& wsSender() { return wsSender_; }
    const WebsocketServerOptions& options() const { return options_; }

    // What the connection handler needs: a connection's standing for the token rule.
    struct ConnectionState {
        std::string clientIp;
        std::optional<std::string> token;  // the token that admitted it (login frame or token)
    };
    // The answer to one message: a text, a file streamed as binary messages (or, a streamed
    // JSON answer, as one text message in fragments), or nothing.
    struct Answer {
        std::optional<std::string> text;
        std::shared_ptr<FileAnswer> file;
        bool fileIsText = false;
    };
    // How a first frame of a connection that must log in turned out.
    struct Admission {
        bool admitted = false;
        std::optional<std::string> token;  // admitted by this token
        std::optional<std::string> reply;  // sent before admission or before the close
    };

    bool isFreelyAdmitted(const std::string& clientIp) const;
    // The blocking parts, run on the worker pool by the connection handler.
    Admission judgeFirstFrame(const std::string& message, bool binary, const std::string& clientIp);
    std::string updatePush();
    Answer handleMessage(const std::string& message, bool binary, const WebsocketClientPtr& client,
                         const ConnectionState& state);
    bool tokenStillValid(const std::string& token);
    // Runs `job` on the worker pool; false when the pool is stopping.
    bool runOnWorker(std::function<void()> job);

    // Bookkeeping of the connection handler, on the loop thread.
    void addClient(const WebsocketClientPtr& client);

    struct Server;  // the socket side, defined where Beast is included

private:
    Answer configureChannel(Json message, const WebsocketClientPtr& client, const ConnectionState& state);
    void storeChannel(const Json& cfg, const std::string& channel, bool save, const std::function<void()>& beforeTasks);
    void restoreStoredChannels(std::stop_token stop);

    WebsocketChannelStore& store_;
    WebsocketServerOptions options_;
    WebsocketSend wsSender_;
    mutable std::mutex clientsMutex_;
    std::set<WebsocketClientPtr> clients_;
    std::mutex configMutex_;  // one channel change at a time
    // Channels a client changed since the start: the restore leaves them as the client made them.
    std::set<std::string> changedSinceStart_;
    std::mutex restoredMutex_;
    std::condition_variable restoredCv_;
    bool restored_ = false;
    std::unique_ptr<Server> server_;
    std::unique_ptr<WorkerPool> messageWorkers_;
    std::jthread restorer_;
};

}  // namespace orva
