#pragma once
// The socket side of the WebSocket server, shared by its units: the server state and the
// connection's session, a template over the stream. Each stream's session is made in a unit of
// its own (streams/websocket_listener_plain*.cpp, streams/websocket_listener_tls*.cpp), so no unit
// builds both.
// Requests never run on the event loop: they go to the worker pool and their answers are posted
// back.

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "api/websocket_server.hpp"
#include "api/websocket_session_state.hpp"
#include "core/allocator.hpp"
#include "core/client_json.hpp"
#include "core/constants.hpp"
#include "core/logger.hpp"
#include "serving/admission.hpp"
#include "serving/beast_names.hpp"
#include "serving/byte_budget.hpp"
#include "serving/connection_table.hpp"
#include "serving/listener.hpp"
#include "serving/loop_threads.hpp"
#include "serving/parked_admissions.hpp"
#include "serving/request_budget.hpp"
#include "serving/server_parts.hpp"

namespace orva {

namespace websocket = boost::beast::websocket;

namespace api_ws {

// A read buffer that once held a large message is given back to this size.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
// Messages are written a fragment of at most this many bytes at a time.
constexpr std::size_t kFragmentBytes = 64 * 1024;
// After a message longer than this is sent, the heap gives its free memory back.
constexpr std::size_t kTrimAfterBytes = 1u << 20;

// What the server needs of a session, whatever its stream.
class SessionBase : public WebsocketClient {
public:
    virtual void start() = 0;
    // Ends the connection at once, without a close handshake (shutdown, dropped reader).
    virtual void abort() = 0;
    // Closes a connection that was admitted by a token that is no longer valid.
    virtual void recheckToken() = 0;
};

}  // namespace api_ws

struct OrvaSocket::Server {
    explicit Server(OrvaSocket& owner)
        : owner(owner),
          pending(pendingLimits(owner.options())),
          messages(owner.options().messageBudget ? owner.options().messageBudget
                                                 : makeRequestBudget(owner.options().inFlightMessageBytes)) {}

    OrvaSocket& owner;
    net::io_context ioc{1};
    std::optional<ssl::context> tls;
    std::atomic<bool> stopping{false};
    // One loop thread: the acceptor and the sessions need no strands.
    Listener listener{ioc, listenerSetup(owner.options()), stopping};
    std::optional<LoopThreads> thread;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

    // On the loop thread only.
    std::size_t slots = 0;  // connections admitted, and logins being judged
    std::map<api_ws::SessionBase*, std::weak_ptr<api_ws::SessionBase>> sessions;
    // Connections not admitted yet, in places of their own; newcomers wait in `parking` while
    // none may be had.
    ConnectionTable pending;
    std::optional<ParkedAdmissions> parking;
    ConnectionTable::Id nextId = 1;
    std::shared_ptr<ByteBudget> messages;

    // The token table calls back from any thread; this lets it reach the loop while it exists.
    struct Revocation {
        std::mutex mutex;
        Server* server = nullptr;
    };
    std::shared_ptr<Revocation> revocation = std::make_shared<Revocation>();

    static ConnectionTable::Limits pendingLimits(const WebsocketServerOptions& options) {
        ConnectionTable::Limits limits;
        limits.capacity = options.maxPending;
        limits.perAddress = options.maxPendingPerAddress;
        limits.grace = options.pendingGrace;
        limits.capLoopback = true;
        limits.perOwnHost = options.maxPendingFromOwnHost;
        return limits;
    }

    // A connection no longer waits for its login: admitted, or gone.
    void leavePending(ConnectionTable::Id id) {
        pending.remove(id);
        if (parking && !stopping) parking->placeFreed();
    }

    static ListenerSetup listenerSetup(const WebsocketServerOptions& options) {
        ListenerSetup setup;
        setup.name = "Websocket";
        setup.bindAddress = options.address;
        setup.noDelay = false;
        setup.strandPerConnection = false;
        setup.handOffFailure = "Websocket handler error: ";
        return setup;
    }

    void accepted(tcp::socket socket);
    // Each made in a unit of its own, so no unit builds both sessions.
    void admitPlain(std::string peer, std::string clientIp, tcp::socket socket);
    void admitTls(std::string peer, std::string clientIp, tcp::socket socket);
    template <class Session>
    void admit(const std::shared_ptr<Session>& session);
    void sweepTokens() {
        for (auto& [raw, weak] : sessions) {
            if (auto session = weak.lock()) session->recheckToken();
        }
    }
};

namespace api_ws {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

    template <class... Args>
    Session(OrvaSocket::Server& server, std::string peer, std::string clientIp, Args&&... args)
        : server_(server),
          owner_(server.owner),
          ws_(std::forward<Args>(args)...),
          pauseTimer_(server.ioc),
          fileTimer_(server.ioc),
          writeTimer_(server.ioc),
          peer_(std::move(peer)),
          id_(server.nextId++) {
        state_.clientIp = std::move(clientIp);
    }

    std::string peer() const override { return peer_; }
    ConnectionTable::Id id() const { return id_; }
    const std::string& clientIp() const { return state_.clientIp; }

    // Ends the connection from any thread: a newer one needs its place.
    std::function<void()> closer() {
        std::weak_ptr<Session> weak = this->shared_from_this();
        auto& ioc = server_.ioc;
        return [weak, &ioc] {
            net::post(ioc, [weak] {
                if (auto self = weak.lock()) self->abort();
            });
        };
    }

    bool deliver(std::shared_ptr<const ChannelMessage> message) override {
        if (gone_) return false;
        net::post(server_.ioc, [self = this->shared_from_this(), message = std::move(message)]() mutable {
            self->queue(std::move(message));
        });
        return true;
    }

    void close(unsigned short code, const std::string& reason) override {
        net::post(server_.ioc, [self = this->shared_from_this(), code, reason] { self->closeNormally(code, reason); });
    }

    void start() override;

    void abort() override {
        gone_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        end();
    }

    void recheckToken() override {
        if (!phase_.wasAdmitted() || !state_.token || phase_.closing()) return;
        if (phase_.turn() == ConnectionPhase::Turn::handling) {
            // The answer being made may carry the new token (a password change): it goes out
            // first, then the old token's end is judged.
            phase_.recheckAfterAnswer = true;
            return;
        }
        if (owner_.tokenStillValid(*state_.token)) return;
        logger().info(LogType::connection, "Websocket client", peer_, "logged out; closing");
        queue(std::make_shared<const ChannelMessage>(
            ChannelMessage::text(dumpClientJson(Json{{"Request", "tokenInvalid"}, {"Status", "ok"}}))));
        writer_.closeAfterFlush = true;
        if (!writer_.writing()) closeNormally(websocket::close_code::normal, "");
    }

private:
    void acceptWebsocket();

    void opened();

    // Admitted connections and logins being judged count against the limit; connections that
    // have sent nothing yet do not, so idle sockets never keep out a client that logs in.
    bool serverIsFull() {
        if (server_.slots < owner_.options().maxClients) return false;
        closeNormally(websocket::close_code::normal, "Server is full");
        return true;
    }

    void reserveSlot() {
        ++server_.slots;
        phase_.counted = true;
    }

    void releaseSlot() {
        if (!phase_.counted) return;
        phase_.counted = false;
        --server_.slots;
    }

    void firstFrame(beast::error_code ec) {
        phase_.firstFrame();
        pauseTimer_.cancel();
        if (ec || phase_.closing()) return end();
        std::string message = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (serverIsFull()) return;
        reserveSlot();
        // A login being judged holds its place: it is never closed for a newer connection.
        server_.pending.setPhase(id_, ConnectionTable::Phase::served);
        ws_.read_message_max(owner_.options().maxMessageBytes);
        bool binary = ws_.got_binary();
        auto self = this->shared_from_this();
        bool posted = owner_.runOnWorker([self, message = std::move(message), binary] {
            auto admission = self->owner_.judgeFirstFrame(message, binary, self->state_.clientIp);
            net::post(self->server_.ioc, [self, admission = std::move(admission)] { self->judged(admission); });
        });
        if (!posted) end();
    }

    void judged(const OrvaSocket::Admission& admission) {
        if (phase_.closing()) return;
        if (admission.reply) queue(std::make_shared<const ChannelMessage>(ChannelMessage::text(*admission.reply)));
        if (admission.admitted) {
            state_.token = admission.token;
            admit();
            return;
        }
        releaseSlot();
        writer_.closeAfterFlush = true;
        if (!writer_.writing()) closeNormally(websocket::close_code::normal, "");
    }

    void admit() {
        phase_.admit();
        server_.leavePending(id_);
        ws_.read_message_max(owner_.options().maxMessageBytes);
        owner_.addClient(this->shared_from_this());
        // The update check may wait on the update server: a worker runs it, and only this
        // client's first read waits for it, so its answer still comes first.
        auto self = this->shared_from_this();
        bool posted = owner_.runOnWorker([self] {
            std::string text;
            try {
                text = self->owner_.updatePush();
            } catch (const std::exception& e) {
                logger().error("Websocket update push failed:", e.what());
            }
            net::post(self->server_.ioc, [self, text = std::move(text)] {
                if (self->phase_.closing()) return;
                if (!text.empty()) self->queue(std::make_shared<const ChannelMessage>(ChannelMessage::text(text)));
                self->read();
            });
        });
        if (!posted) end();
    }

    // The next piece of a message, once there is room for what it may bring: a message takes a
    // first share of room, and room for the largest message once that is read (its size is not
    // known before it is whole), so one sent slowly holds little.
    void read() {
        if (phase_.closing()) return;
        const std::size_t wanted =
            buffer_.size() < kBodyFirstShare ? kBodyFirstShare : requestHeldBytes(owner_.options().maxMessageBytes);
        takeMessageRoom(wanted, &Session::readPiece);
    }
    // Beast: reads a piece of the message, no more than the room taken covers; pieceRead follows.
    void readPiece();
    std::size_t pieceLimit() const {
        const std::size_t covered =
            buffer_.size() < kBodyFirstShare ? kBodyFirstShare : owner_.options().maxMessageBytes;
        return std::max<std::size_t>(1,
                                     std::min(kBodyReadStep, covered > buffer_.size() ? covered - buffer_.size() : 1));
    }
    void pieceRead(beast::error_code ec) {
        if (ec || ws_.is_message_done()) return received(ec);
        read();
    }

    // Room for `bytes` of the message in all, then `then`; meanwhile nothing more is read. The
    // queued request keeps the session; its end takes it out of the queue.
    void takeMessageRoom(std::size_t bytes, void (Session::*then)()) {
        const std::size_t capacity = server_.messages->capacity();
        bytes = std::min(bytes, capacity);
        if (bytes <= messageLease_.bytes()) return (this->*then)();
        auto& ioc = server_.ioc;
        auto granted = [self = this->shared_from_this(), &ioc, then](ByteBudget::Lease lease) {
            auto shared = std::make_shared<ByteBudget::Lease>(std::move(lease));
            net::post(ioc, [self, shared, then] {
                self->messageWait_.reset();
                if (self->phase_.closing()) return;
                self->messageLease_.absorb(std::move(*shared));
                ((*self).*then)();
            });
        };
        messageWait_ = server_.messages->acquire(bytes - messageLease_.bytes(), std::move(granted),
                                                 requestHolder(state_.clientIp), messageLease_.bytes() > 0);
    }

    // What follows a read: one type for every read, so that each stream's read is built once.
    struct ReadDone {
        std::shared_ptr<Session> self;
        void (Session::*then)(beast::error_code);
        void operator()(beast::error_code ec, std::size_t) const { ((*self).*then)(ec); }
    };

    void logClosed(beast::error_code ec) {
        if (ec == net::error::operation_aborted || phase_.closing()) return;
        if (ec == websocket::error::closed) {
            auto reason = ws_.reason();
            if (reason.code == websocket::close_code::going_away) {
                logger().info("WebSocket closed: Going Away (1001)");
            } else {
                logger().error("WebSocket closed: " + std::to_string(reason.code) + " - " +
                               std::string(reason.reason.c_str()));
            }
            return;
        }
        logger().error("WebSocket closed: 1006 - " + ec.message());
    }

    void received(beast::error_code ec) {
        if (ec) {
            logClosed(ec);
            return end();
        }
        message_ = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
        messageBinary_ = ws_.got_binary();
        // Handled only when the server has room for what the message holds once parsed; room
        // taken for a larger one goes back.
        const std::size_t held = requestHeldBytes(message_.size());
        if (messageLease_.bytes() > held) messageLease_.shrinkTo(held);
        takeMessageRoom(held, &Session::handleInRoom);
    }

    void handleInRoom() { handle(std::exchange(message_, {}), messageBinary_, std::move(messageLease_)); }

    void handle(std::string message, bool binary, ByteBudget::Lease lease) {
        messageWait_.reset();
        if (phase_.closing()) return;
        auto self = this->shared_from_this();
        phase_.setTurn(ConnectionPhase::Turn::handling);
        auto held = std::make_shared<ByteBudget::Lease>(std::move(lease));
        bool posted = owner_.runOnWorker([self, message = std::move(message), binary, held]() mutable {
            if (self->gone_) {
                logger().info("Message of a closed connection not handled");
                return;
            }
            OrvaSocket::Answer answer;
            try {
                answer = self->owner_.handleMessage(message, binary, self, self->state_);
            } catch (const std::exception& e) {
                logger().error("Error handling websocket message", e.what());
            }
            std::string().swap(message);
            *held = ByteBudget::Lease();
            net::post(self->server_.ioc,
                      [self, answer = std::move(answer)]() mutable { self->answered(std::move(answer)); });
        });
        if (!posted) end();
    }

    void answered(OrvaSocket::Answer answer) {
        phase_.setTurn(ConnectionPhase::Turn::reading);
        if (phase_.closing()) {
            if (answer.file) answer.file->abandon();
            return;
        }
        if (answer.text) queue(std::make_shared<const ChannelMessage>(ChannelMessage::text(std::move(*answer.text))));
        if (std::exchange(phase_.recheckAfterAnswer, false)) recheckToken();
        if (answer.file) {
            file_ = std::move(answer.file);
            fileIndex_ = 0;
            writer_.startFile(answer.fileIsText);
            std::weak_ptr<Session> weak = this->shared_from_this();
            auto& ioc = server_.ioc;
            file_->setNotifier([weak, &ioc] {
                if (auto self = weak.lock()) {
                    net::post(ioc, [self] { self->writeNext(); });
                }
            });
            writeNext();
            return;
        }
        pause();
    }

    void pause() {
        phase_.setTurn(ConnectionPhase::Turn::pausing);
        pauseTimer_.expires_after(owner_.options().messagePause);
        pauseTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->phase_.setTurn(ConnectionPhase::Turn::reading);
            self->read();
        });
    }

    void queue(std::shared_ptr<const ChannelMessage> message) {
        if (phase_.closing() || gone_) return;
        const auto& options = owner_.options();
        // The bounds hold for what waits behind the message being written: an answer over them
        // still reaches a client that has nothing waiting, in fragments, while one that does not
        // read is dropped once more piles up behind it.
        if (!queue_.empty() && (queue_.size() >= options.sendQueueMessages ||
                                queuedBytes_ + message->data.size() > options.sendQueueBytes)) {
            logger().warning("Websocket client", peer_, "does not read its messages; dropped");
            abort();
            return;
        }
        queuedBytes_ += message->data.size();
        queue_.push_back(std::move(message));
        writeNext();
    }

    // Starts the next write, if none runs: a streamed text answer, once begun, goes on to its end
    // and everything else waits behind it; otherwise queued messages, and the chunks of a file
    // answer between them.
    void writeNext() {
        if (writer_.writing() || phase_.ended()) return;
        if (!current_) {
            if (phase_.closing()) return;
            if (writer_.streamOpen()) {
                if (!nextStreamPiece()) return;
            } else if (!queue_.empty() &&
                       !(file_ && writer_.lastSource() == WriterState::Source::queue && fileHasChunk())) {
                current_ = std::move(queue_.front());
                queue_.pop_front();
                queuedBytes_ -= current_->data.size();
                writer_.pick(true);
                writer_.setLastSource(WriterState::Source::queue);
            } else if (file_) {
                writer_.setLastSource(WriterState::Source::file);
                if (!(writer_.fileAsText() ? nextStreamPiece() : nextFileChunk())) {
                    if (!current_ && !queue_.empty()) writeNext();
                    return;
                }
            } else {
                return;
            }
            currentOffset_ = 0;
        }
        write();
    }

    bool fileHasChunk() const { return file_ && fileIndex_ < file_->size(); }

    // A client that takes nothing of a write for the write limit has gone, or stopped reading;
    // so has one whose file answer holds room in the answer budget that other answers wait for,
    // for the shorter hold limit, counted while they wait.
    void watchWrite() {
        const auto& options = owner_.options();
        const auto tick = std::min({options.fileHoldLimit, options.writeTimeout, std::chrono::milliseconds(1000)});
        writeTimer_.expires_after(tick);
        writeTimer_.async_wait([self = this->shared_from_this(), tick](beast::error_code ec) {
            if (ec || !self->writer_.writing()) return;
            const auto& options = self->owner_.options();
            if (self->file_ && self->file_->holdsAwaitedRoom()) self->heldWhileAwaited_ += tick;
            if (self->heldWhileAwaited_ >= options.fileHoldLimit ||
                std::chrono::steady_clock::now() - self->writeSince_ >= options.writeTimeout) {
                logger().warning("Websocket client", self->peer_, "does not read its messages; dropped");
                return self->abort();
            }
            self->watchWrite();
        });
    }

    // The next chunk of a file answer, one binary message each; false when none is there yet
    // (a look is due after the poll interval) or the answer is done.
    bool nextFileChunk() {
        // The flag is read before the chunks are drained, so no chunk appended before it is lost.
        const bool ready = file_->isReady();
        if (fileIndex_ < file_->size()) {
            logger().info("adding response bytes [ws]");
            current_ = std::make_shared<const ChannelMessage>(ChannelMessage::fileChunk(file_->take(fileIndex_++)));
            writer_.pick(true);
            return true;
        }
        if (ready) {
            logger().info("breaking loop download [ws]");
            finishFile();
            pause();
            return false;
        }
        lookAgainLater();
        return false;
    }

    // The next fragment of a streamed text answer: its chunks in order, then an empty final
    // fragment once the answer is whole. An answer that ended short is closed with 1011 instead,
    // so the client never takes it for a whole one.
    bool nextStreamPiece() {
        const bool ready = file_->isReady();
        while (fileIndex_ < file_->size()) {
            auto message = ChannelMessage::fileChunk(file_->take(fileIndex_++));
            if (message.data.empty()) continue;
            message.binary = false;
            current_ = std::make_shared<const ChannelMessage>(std::move(message));
            writer_.pick(false);
            writer_.openStream();
            return true;
        }
        if (!ready) {
            lookAgainLater();
            return false;
        }
        const bool failed = file_->failed();
        finishFile();
        if (failed) {
            logger().error("Websocket answer to", peer_, "ended short; closing the connection");
            writer_.abandonStream();
            closeNormally(websocket::close_code::internal_error, "The answer could not be completed");
            return false;
        }
        current_ = std::make_shared<const ChannelMessage>(ChannelMessage::text(std::string()));
        writer_.pick(true);
        pause();
        return true;
    }

    void lookAgainLater() {
        fileTimer_.expires_after(owner_.options().filePoll);
        fileTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->writeNext();
        });
    }

    void finishFile() {
        file_->setNotifier({});
        file_.reset();
        fileTimer_.cancel();
    }

    void write();

    void written(beast::error_code ec, std::size_t piece) {
        writer_.writeDone();
        writeTimer_.cancel();
        if (ec) {
            logClosed(ec);
            return end();
        }
        currentOffset_ += piece;
        if (currentOffset_ >= current_->data.size()) {
            writer_.pieceDone();
            const bool large = current_->data.size() > kTrimAfterBytes;
            current_.reset();
            // A large message's text came from the heap; what it leaves there goes back.
            if (large) returnFreeMemory();
        }
        if (pendingClose_ && !continuingWholeMessage()) {
            // The close waits for a whole message to be written, not for the end of a stream.
            auto [code, reason] = *pendingClose_;
            pendingClose_.reset();
            if (phase_.writeDoneForClose()) sendClose(code, reason);
            return;
        }
        if (!current_ && queue_.empty() && !file_ && writer_.closeAfterFlush) {
            closeNormally(websocket::close_code::normal, "");
            return;
        }
        writeNext();
    }

    // A message being written that a close must let end: one sent whole, not a streamed answer,
    // whose end may be far.
    bool continuingWholeMessage() const { return current_ && writer_.endsMessage(); }

    void closeNormally(unsigned short code, const std::string& reason) {
        const auto step = phase_.close(writer_.writing());
        if (step == ConnectionPhase::CloseStep::none) return;
        pauseTimer_.cancel();
        fileTimer_.cancel();
        // One write at a time: the close goes out when the current write is done.
        if (step == ConnectionPhase::CloseStep::afterWrite) {
            pendingClose_ = std::make_pair(code, reason);
            return;
        }
        sendClose(code, reason);
    }

    void sendClose(unsigned short code, const std::string& reason);

    void end() {
        if (!phase_.end()) return;
        if (phase_.turn() == ConnectionPhase::Turn::pausing) logger().info("Client disconnected.");
        gone_ = true;
        pauseTimer_.cancel();
        fileTimer_.cancel();
        writeTimer_.cancel();
        if (file_) {
            file_->setNotifier({});
            file_->abandon();
            file_.reset();
        }
        if (phase_.wasAdmitted()) {
            try {
                owner_.onClientDisconnect(this->shared_from_this());
            } catch (const std::exception& e) {
                logger().error("Websocket handler error: ", e.what());
            }
        }
        releaseSlot();
        if (messageWait_) {
            server_.messages->cancel(messageWait_);
            messageWait_.reset();
        }
        server_.leavePending(id_);
        server_.sessions.erase(this);
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    OrvaSocket::Server& server_;
    OrvaSocket& owner_;
    Stream ws_;
    beast::flat_buffer buffer_;
    net::steady_timer pauseTimer_;
    net::steady_timer fileTimer_;
    net::steady_timer writeTimer_;
    std::chrono::steady_clock::time_point writeSince_;
    std::chrono::milliseconds heldWhileAwaited_{0};
    const std::string peer_;
    const ConnectionTable::Id id_;
    OrvaSocket::ConnectionState state_;  // changed on the loop before any worker sees it
    std::shared_ptr<ByteBudget::Wait> messageWait_;
    ByteBudget::Lease messageLease_;  // the room of the message being read, until it is handled
    std::string message_;             // read whole, waiting for its room
    bool messageBinary_ = false;

    // Closed or ended, as the workers and deliver() see it off the loop.
    std::atomic<bool> gone_{false};
    ConnectionPhase phase_;
    WriterState writer_;
    std::optional<std::pair<unsigned short, std::string>> pendingClose_;
    std::deque<std::shared_ptr<const ChannelMessage>> queue_;  // waiting behind current_
    std::size_t queuedBytes_ = 0;
    std::shared_ptr<const ChannelMessage> current_;  // being written, a fragment at a time
    std::size_t currentOffset_ = 0;
    std::shared_ptr<FileAnswer> file_;
    std::size_t fileIndex_ = 0;
};

// The members that run Beast's composed operations (handshakes, reads, writes), where nearly all
// of the compile time goes. Each stream's are built in units of their own
// (websocket_listener_{plain,tls}_*.cpp), so no unit builds them all.
template <class Stream>
void Session<Stream>::start() {
    server_.sessions[this] = this->shared_from_this();
    if constexpr (kTls) {
        beast::get_lowest_layer(ws_).expires_after(owner_.options().handshakeTimeout);
        ws_.next_layer().async_handshake(ssl::stream_base::server,
                                         [self = this->shared_from_this()](beast::error_code ec) {
                                             if (ec) return self->end();
                                             self->acceptWebsocket();
                                         });
    } else {
        acceptWebsocket();
    }
}

template <class Stream>
void Session<Stream>::acceptWebsocket() {
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = owner_.options().handshakeTimeout;
    ws_.set_option(timeouts);
    ws_.read_message_max(owner_.options().maxFirstFrameBytes);
    ws_.async_accept([self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->end();
        self->opened();
    });
}

template <class Stream>
void Session<Stream>::opened() {
    const auto& options = owner_.options();
    std::size_t admittedCount = owner_.connectedClientsCount();
    logger().info("Client connected.", server_.slots >= options.maxClients, admittedCount, options.maxClients);
    logger().info("Client connected.", peer_);
    logger().info("websocket client ip.", state_.clientIp);
    phase_.opened();
    server_.pending.setPhase(id_, ConnectionTable::Phase::idle);
    if (serverIsFull()) return;
    if (owner_.isFreelyAdmitted(state_.clientIp)) {
        reserveSlot();
        admit();
        return;
    }
    pauseTimer_.expires_after(options.firstFrameTimeout);
    pauseTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (ec || !self->phase_.awaitingLogin()) return;
        logger().info(LogType::connection, "Websocket client", self->peer_, "sent no first message in time");
        self->closeNormally(websocket::close_code::policy_error, "No login");
    });
    ws_.async_read(buffer_, ReadDone{this->shared_from_this(), &Session::firstFrame});
}

template <class Stream>
void Session<Stream>::readPiece() {
    if (phase_.closing()) return;
    ws_.async_read_some(buffer_, pieceLimit(), ReadDone{this->shared_from_this(), &Session::pieceRead});
}

template <class Stream>
void Session<Stream>::write() {
    writer_.startWrite();
    const auto& data = current_->data;
    const std::size_t piece = std::min(data.size() - currentOffset_, kFragmentBytes);
    const bool fin = writer_.endsMessage() && currentOffset_ + piece == data.size();
    if (writer_.startsMessage()) ws_.binary(current_->binary);
    writer_.fragmentWritten(fin);
    writeSince_ = std::chrono::steady_clock::now();
    heldWhileAwaited_ = std::chrono::milliseconds(0);
    watchWrite();
    ws_.async_write_some(
        fin, net::buffer(data.data() + currentOffset_, piece),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) { self->written(ec, n); });
}

template <class Stream>
void Session<Stream>::sendClose(unsigned short code, const std::string& reason) {
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self = this->shared_from_this()](beast::error_code) { self->end(); });
}

using PlainWsStream = websocket::stream<beast::tcp_stream>;
using TlsWsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using PlainSession = Session<PlainWsStream>;
using TlsSession = Session<TlsWsStream>;

extern template void Session<TlsWsStream>::start();
extern template void Session<TlsWsStream>::acceptWebsocket();
extern template void Session<TlsWsStream>::opened();
extern template void Session<TlsWsStream>::readPiece();
extern template void Session<TlsWsStream>::write();
extern template void Session<TlsWsStream>::sendClose(unsigned short code, const std::string& reason);
extern template void Session<PlainWsStream>::start();
extern template void Session<PlainWsStream>::acceptWebsocket();
extern template void Session<PlainWsStream>::opened();
extern template void Session<PlainWsStream>::readPiece();
extern template void Session<PlainWsStream>::write();
extern template void Session<PlainWsStream>::sendClose(unsigned short code, const std::string& reason);

}  // namespace api_ws

template <class Session>
void OrvaSocket::Server::admit(const std::shared_ptr<Session>& session) {
    admitOrPark(*parking, pending, session, session->clientIp(), ConnectionTable::Phase::handshake,
                [this, address = session->clientIp()] {
                    logger().warning("Websocket connections from", address, "refused: it has", pending.countOf(address),
                                     "waiting for their login already");
                });
}

}  // namespace orva
