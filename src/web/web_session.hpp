#pragma once
// The web UI server's insides, shared by its units: the server state and the browser
// connection's session, a template over the stream. The session's Beast operations are built
// per stream in units of their own (streams/web_session_{plain,tls}_*.cpp), so no unit builds them all.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "serving/beast_names.hpp"
#include "serving/connection_table.hpp"
#include "serving/http_session_base.hpp"
#include "serving/in_flight.hpp"
#include "serving/listener.hpp"
#include "serving/loop_threads.hpp"
#include "serving/parked_admissions.hpp"
#include "serving/request_budget.hpp"
#include "serving/worker_pool.hpp"
#include "web/api_upstream.hpp"
#include "web/forward_headers.hpp"
#include "web/web_ui_server.hpp"

namespace orva {

struct WebUiServer::Impl {
    Impl(WebUiRoutes& routes, WebUiServerOptions options)
        : routes(routes),
          options(std::move(options)),
          table(tableLimits(this->options)),
          bodies(this->options.bodyBudget ? this->options.bodyBudget
                                          : makeRequestBudget(this->options.inFlightBodyBytes)) {
        if (this->options.certificateDir.empty()) this->options.certificateDir = basePath() / "certificates";
        if (this->options.apiCertificate.empty())
            this->options.apiCertificate = this->options.certificateDir / "cert.pem";
    }

    // Browsers reach the UI directly: the loopback is one address like any other here.
    static ConnectionTable::Limits tableLimits(const WebUiServerOptions& options) {
        ConnectionTable::Limits limits;
        limits.capacity = options.maxConnections;
        limits.perAddress = options.maxConnectionsPerAddress;
        limits.capLoopback = true;
        return limits;
    }

    WebUiRoutes& routes;
    WebUiServerOptions options;
    std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
    std::optional<Listener> listener;
    std::optional<ParkedAdmissions> parking;
    int boundPort = 0;
    ConnectionTable table;
    std::shared_ptr<ByteBudget> bodies;
    std::atomic<ConnectionTable::Id> nextId{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
    std::optional<ssl::context> tls;
    std::optional<ssl::context> relayTls;
    // Pages and the bundle's gate; main pages waiting for their public-address lookup; bundles,
    // one at a time. Slow work on its own lanes never takes the threads of the other routes.
    std::unique_ptr<WorkerPool> workers;
    std::unique_ptr<WorkerPool> lookups;
    std::unique_ptr<WorkerPool> bundles;
    std::optional<LoopThreads> threads;
    bool started = false;
    std::atomic<bool> stopping{false};

    // Worker jobs that may still post to the io context.
    InFlight inFlight;

    ApiTarget apiTarget() const { return {options.apiPort, options.apiTls, options.apiCertificate}; }

    void beginJob() { inFlight.begin(); }
    void endJob() { inFlight.end(); }

    WorkerPool& lane(WorkLane which) {
        switch (which) {
            case WorkLane::lookups:
                return *lookups;
            case WorkLane::bundles:
                return *bundles;
            case WorkLane::pages:
                break;
        }
        return *workers;
    }

    void placeFreed() {
        if (!stopping && parking) parking->placeFreed();
    }

    void accepted(tcp::socket socket);
    template <class Session>
    void admit(const std::shared_ptr<Session>& session);
};

namespace web_ui {

// Every answer of the UI, relayed ones too: no other site may frame the pages (their buttons act
// on the meters), and no browser takes a file for another type than the one it is sent as.
template <class Message>
void setPageGuardFields(Message& message) {
    message.set("X-Frame-Options", "SAMEORIGIN");
    message.set("X-Content-Type-Options", "nosniff");
}

template <class Stream>
class WebSession : public SessionBase<WebSession<Stream>, Stream> {
    using Base = SessionBase<WebSession<Stream>, Stream>;
    friend Base;
    using Base::buffer_;
    using Base::lowest;
    using Base::parser_;
    using Base::served_;
    using Base::shutdown;
    using Base::stream_;
    using Base::version_;

public:
    template <class... Args>
    WebSession(WebUiServer::Impl& server, std::string peer, bool tls, Args&&... args)
        : Base(std::forward<Args>(args)...),
          server_(server),
          id_(server.nextId++),
          peer_(std::move(peer)),
          tls_(tls),
          pause_(stream_.get_executor()) {}

    ~WebSession() {
        server_.table.remove(id_);
        server_.placeFreed();
    }

    ConnectionTable::Id id() const { return id_; }
    const std::string& peer() const { return peer_; }
    ConnectionTable::Phase firstPhase() const {
        return tls_ ? ConnectionTable::Phase::handshake : ConnectionTable::Phase::head;
    }
    // Ends the connection from any thread when its place goes to another.
    std::function<void()> closer() {
        return [weak = this->weak_from_this()] {
            if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->close(); });
        };
    }

    void start();

private:
    void enter(ConnectionTable::Phase phase) { server_.table.setPhase(id_, phase); }
    std::chrono::milliseconds idleTimeout() const { return server_.options.idleTimeout; }

    void readHeader() {
        keep_ = false;
        Base::readHeader(server_.options.maxBodyBytes);
    }

    // A kept connection's next request has the same time as the first.
    void startNextRequest() {
        enter(ConnectionTable::Phase::head);
        limitRequestTime();
        readHeader();
    }

    void limitRequestTime() {
        requestDeadline_ = std::chrono::steady_clock::now() + server_.options.requestTimeout;
        lowest().expires_at(requestDeadline_);
    }

    void onHeader(beast::error_code ec) {
        if (ec) return this->onReadError(ec);
        auto& request = parser_->get();
        version_ = request.version();
        enter(ConnectionTable::Phase::body);
        const auto length = parser_->content_length();
        if (length && *length > server_.options.maxBodyBytes) return refuse(http::status::payload_too_large);
        const std::size_t bodyBytes = this->announcedBodyBytes(server_.options.maxBodyBytes);
        if (bodyBytes == 0) return this->continueThenReadBody();
        // Its text is what a body holds here; the API counts what it becomes.
        BodyRoom room;
        room.budget = server_.bodies;
        room.holder = requestHolder(peer_);
        room.length = bodyBytes;
        room.whole = bodyBytes;
        room.roomWait = server_.options.bodyRoomWait;
        room.deadline = requestDeadline_;
        this->readBodyInRoom(std::move(room));
    }

    void noBodyRoom() {
        logger().warning("Web UI request refused: too many request bodies in flight");
        keep_ = false;
        send(textAnswer(503, "Service Unavailable"));
    }

    // An answer to a request that could not be read: the connection ends with it.
    void refuse(http::status status) {
        keep_ = false;
        send(status == http::status::payload_too_large ? textAnswer(413, "Request Entity Too Large")
                                                       : textAnswer(400, "Bad Request"));
    }

    // The browser asked to keep the connection (HTTP/1.1 unless "Connection: close", HTTP/1.0
    // only with "keep-alive") and has requests left.
    bool keepsConnection() const {
        return !server_.stopping && parser_->get().keep_alive() &&
               served_ + 1 < server_.options.maxRequestsPerConnection;
    }

    void onRequest(beast::error_code ec) {
        if (ec) return this->onReadError(ec);
        lowest().expires_never();
        enter(ConnectionTable::Phase::served);
        const auto& message = parser_->get();
        head_ = message.method() == http::verb::head;
        // A HEAD answer ends its connection: its length names a body that never comes, which
        // simple clients wait for.
        keep_ = keepsConnection() && !head_;
        WebRequest request;
        request.method = str(message.method_string());
        request.target = str(message.target());
        request.peer = peer_;
        request.cookie = str(message[http::field::cookie]);
        request.origin = str(message[http::field::origin]);
        request.host = str(message[http::field::host]);
        request.tls = tls_;
        client_ = server_.routes.clientAddress(request);
        if (server_.routes.kind(request) == RouteKind::forward) return forward();
        this->takeBodyLease();  // the pages read no body
        server_.beginJob();
        auto self = this->shared_from_this();
        const bool queued = server_.lane(WorkLane::pages).post([self, request = std::move(request)]() mutable {
            auto& server = self->server_;
            made(std::move(self), server.routes.answer(request));
        });
        if (!queued) {
            server_.endJob();
            close();
        }
    }

    // On a lane's thread: the answer goes to the connection's strand, or its rest to its lane.
    static void made(std::shared_ptr<WebSession> self, WebAnswer answer) {
        auto& server = self->server_;
        if (answer.rest && !server.stopping) {
            auto rest = std::move(answer.rest);
            auto& lane = server.lane(answer.restLane);
            const bool queued = lane.post([self, rest = std::move(rest)]() mutable {
                // Work still queued when the server stops is dropped.
                WebAnswer answer = self->server_.stopping ? WebAnswer{} : rest();
                made(std::move(self), std::move(answer));
            });
            if (queued) return;
        } else if (!answer.rest) {
            auto ready = std::make_shared<WebAnswer>(std::move(answer));
            net::post(self->stream_.get_executor(), [self, ready] { self->sendWhenDue(std::move(*ready)); });
        }
        // The last use of the server by this job; its connection may go with it.
        self.reset();
        server.endJob();
    }

    void sendWhenDue(WebAnswer answer) {
        if (answer.sendAfter <= std::chrono::milliseconds::zero()) return send(std::move(answer));
        const auto due = answer.sendAfter;
        pause_.expires_after(due);
        pause_.async_wait([self = this->shared_from_this(), answer = std::move(answer)](beast::error_code ec) mutable {
            if (ec) return self->close();
            self->send(std::move(answer));
        });
    }

    // ---- answers made here ----

    template <class Message>
    void fillFields(Message& message, const WebAnswer& answer) {
        setServerFields(message);
        message.set(http::field::content_type, answer.contentType);
        for (const auto& [name, value] : answer.headers) message.insert(name, value);
        setPageGuardFields(message);
        message.keep_alive(keep_);
    }

    void send(WebAnswer answer);
    void sendHead(const WebAnswer& answer, std::uint64_t length);
    void sendFile(WebAnswer answer);
    void headSent() { this->answered(keep_); }

    // ---- the relay of POST "/" ----

    void forward();

    void forwardFailed(const std::string& reason) {
        logger().error("Failed to forward POST request:", reason);
        relayLease_ = {};
        upstream_.reset();
        pause_.expires_after(server_.options.forwardFailurePause);
        pause_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->send(textAnswer(500, "Error forwarding request"));
        });
    }

    void relayHead();
    void relayBody();
    void finishRelay();

    // ---- closing ----

    void close() {
        this->cancelBodyRoom();
        relayLease_ = {};
        pause_.cancel();
        if (upstream_) {
            upstream_->close();
            // The upstream's handlers hold this session: let go of it once they have returned.
            net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->upstream_.reset(); });
        }
        this->closeStream();
    }

    WebUiServer::Impl& server_;
    const ConnectionTable::Id id_;
    std::string peer_;
    std::string client_;  // the address the API is told
    bool tls_;
    bool head_ = false;
    bool keep_ = false;  // the connection stays open after the answer being sent
    net::steady_timer pause_;
    std::shared_ptr<ApiUpstream> upstream_;
    std::optional<http::response<http::empty_body>> relayHeader_;
    // The relayed body's room, held until the API has read it.
    ByteBudget::Lease relayLease_;
    std::chrono::steady_clock::time_point requestDeadline_;
};

// The members that run Beast's composed operations (the TLS handshake, answers, the relay),
// where nearly all of the compile time goes; see the unit lists at the end.
template <class Stream>
void WebSession<Stream>::start() {
    limitRequestTime();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        readHeader();
    } else {
        stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->enter(ConnectionTable::Phase::head);
            self->readHeader();
        });
    }
}

template <class Stream>
void WebSession<Stream>::send(WebAnswer answer) {
    if (server_.stopping) return close();
    if (answer.openFile || !answer.file.empty()) return sendFile(std::move(answer));
    if (head_) return sendHead(answer, answer.body.size());
    auto response =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), version_);
    fillFields(*response, answer);
    response->body() = std::move(answer.body);
    response->prepare_payload();
    this->writeMessage(response, server_.options.writeTimeout);
}

template <class Stream>
void WebSession<Stream>::sendHead(const WebAnswer& answer, std::uint64_t length) {
    http::response<http::empty_body> head{static_cast<http::status>(answer.status), version_};
    fillFields(head, answer);
    head.content_length(length);
    this->writeHead(head, &WebSession::headSent, server_.options.writeTimeout);
}

template <class Stream>
void WebSession<Stream>::sendFile(WebAnswer answer) {
    beast::error_code ec;
    http::file_body::value_type body;
    if (answer.openFile) {
        beast::file file;
        file.native_handle(answer.openFile->release());
        body.reset(std::move(file), ec);
    } else {
        body.open(answer.file.c_str(), beast::file_mode::scan, ec);
    }
    if (ec) {
        logger().error("Web UI could not send a file:", ec.message());
        return send(textAnswer(404, "Not Found"));
    }
    if (head_) return sendHead(answer, body.size());
    auto response = std::make_shared<http::response<http::file_body>>(
        std::piecewise_construct, std::make_tuple(std::move(body)),
        std::make_tuple(static_cast<http::status>(answer.status), version_));
    fillFields(*response, answer);
    response->prepare_payload();
    this->writeMessage(response, server_.options.writeTimeout);
}

template <class Stream>
void WebSession<Stream>::forward() {
    auto& message = parser_->get();
    http::request<http::string_body> request{http::verb::post, "/", 11};
    const std::string host = "127.0.0.1:" + std::to_string(server_.options.apiPort);
    for (const auto& field : forwardedRequestFields(message, client_, host)) {
        request.insert(field.name_string(), field.value());
    }
    request.keep_alive(true);
    request.body() = std::move(message.body());
    request.prepare_payload();
    relayLease_ = this->takeBodyLease();
    // One connection to the API serves the browser connection's requests one after another.
    if (!upstream_) {
        upstream_ = std::make_shared<ApiUpstream>(stream_.get_executor(), server_.apiTarget(),
                                                  server_.relayTls ? &*server_.relayTls : nullptr,
                                                  server_.options.forwardTimeout);
    }
    auto self = this->shared_from_this();
    upstream_->start(
        std::move(request), [self] { self->relayHead(); },
        [self](const std::string& reason) { self->forwardFailed(reason); });
}

template <class Stream>
void WebSession<Stream>::relayHead() {
    relayLease_ = {};
    if (server_.stopping) return close();
    const auto& head = upstream_->head();
    relayHeader_.emplace();
    relayHeader_->version(version_);
    relayHeader_->result(head.result_int());
    setServerFields(*relayHeader_);
    copyRelayedFields(head, *relayHeader_);
    setPageGuardFields(*relayHeader_);
    if (const auto length = upstream_->contentLength()) {
        relayHeader_->content_length(*length);
    } else if (version_ >= 11) {
        // The last chunk tells the browser the answer is whole; a cut relay lacks it.
        relayHeader_->chunked(true);
    } else {
        // Its end is the connection's end.
        keep_ = false;
    }
    relayHeader_->keep_alive(keep_);
    this->writeHead(*relayHeader_, &WebSession::relayBody, server_.options.writeTimeout);
}

template <class Stream>
void WebSession<Stream>::relayBody() {
    upstream_->readPiece([self = this->shared_from_this()](std::optional<std::string> failure, std::string_view piece,
                                                           bool finished) {
        if (failure) {
            // Closed short of its end: the browser never takes a cut answer for a whole one.
            logger().error("Failed to forward POST request:", *failure);
            return self->close();
        }
        if (piece.empty()) return finished ? self->finishRelay() : self->relayBody();
        auto next = [self, finished](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            if (finished) return self->finishRelay();
            self->relayBody();
        };
        self->lowest().expires_after(self->server_.options.writeTimeout);
        if (self->relayHeader_->chunked()) {
            net::async_write(self->stream_, http::make_chunk(net::buffer(piece.data(), piece.size())), std::move(next));
        } else {
            net::async_write(self->stream_, net::buffer(piece.data(), piece.size()), std::move(next));
        }
    });
}

template <class Stream>
void WebSession<Stream>::finishRelay() {
    upstream_->finish();
    if (!relayHeader_->chunked()) return this->answered(keep_);
    lowest().expires_after(server_.options.writeTimeout);
    net::async_write(stream_, http::make_chunk_last(),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->answered(self->keep_);
                     });
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainWebSession = WebSession<PlainStream>;
using TlsWebSession = WebSession<TlsStream>;
using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;
using EmptyResponse = http::response<http::empty_body>;

}  // namespace web_ui

// Each group of the session's Beast operations is built per stream in the unit named beside it
// and declared extern for every other unit, from the one list, so the two cannot part. `Prefix`
// is `extern` or nothing.
// Reads: streams/web_session_<stream>_read.cpp.
#define ORVA_WEB_SESSION_READS(Prefix, Session, Stream)                                         \
    Prefix template void web_ui::Session::start();                                              \
    Prefix template void SessionBase<web_ui::Session, web_ui::Stream>::readHeader(std::size_t); \
    Prefix template void SessionBase<web_ui::Session, web_ui::Stream>::continueThenReadBody(    \
        void (SessionBase<web_ui::Session, web_ui::Stream>::*)());                              \
    Prefix template void SessionBase<web_ui::Session, web_ui::Stream>::readBody();              \
    Prefix template void SessionBase<web_ui::Session, web_ui::Stream>::readBodyStep();          \
    Prefix template void SessionBase<web_ui::Session, web_ui::Stream>::awaitNextRequest();
// Answers made here, and the heads of HEAD answers and of the relay: streams/web_session_<stream>_answer.cpp.
#define ORVA_WEB_SESSION_ANSWERS(Prefix, Session, Stream)                                      \
    Prefix template void web_ui::Session::send(WebAnswer);                                     \
    Prefix template void web_ui::Session::sendHead(const WebAnswer&, std::uint64_t);           \
    Prefix template void SessionBase<web_ui::Session, web_ui::Stream>::writeMessage(           \
        const std::shared_ptr<web_ui::StringResponse>&, std::chrono::milliseconds);            \
    Prefix template void SessionBase<web_ui::Session, web_ui::Stream>::writeHead(              \
        const web_ui::EmptyResponse&, void (web_ui::Session::*)(), std::chrono::milliseconds); \
    Prefix template void SessionBase<web_ui::Session, web_ui::Stream>::shutdown();
// Files: streams/web_session_<stream>_file.cpp.
#define ORVA_WEB_SESSION_FILES(Prefix, Session, Stream)                              \
    Prefix template void web_ui::Session::sendFile(WebAnswer);                       \
    Prefix template void SessionBase<web_ui::Session, web_ui::Stream>::writeMessage( \
        const std::shared_ptr<web_ui::FileResponse>&, std::chrono::milliseconds);
// The relay to the API: streams/web_session_<stream>_relay.cpp.
#define ORVA_WEB_SESSION_RELAY(Prefix, Session)        \
    Prefix template void web_ui::Session::forward();   \
    Prefix template void web_ui::Session::relayHead(); \
    Prefix template void web_ui::Session::relayBody(); \
    Prefix template void web_ui::Session::finishRelay();

ORVA_WEB_SESSION_READS(extern, PlainWebSession, PlainStream)
ORVA_WEB_SESSION_READS(extern, TlsWebSession, TlsStream)
ORVA_WEB_SESSION_ANSWERS(extern, PlainWebSession, PlainStream)
ORVA_WEB_SESSION_ANSWERS(extern, TlsWebSession, TlsStream)
ORVA_WEB_SESSION_FILES(extern, PlainWebSession, PlainStream)
ORVA_WEB_SESSION_FILES(extern, TlsWebSession, TlsStream)
ORVA_WEB_SESSION_RELAY(extern, PlainWebSession)
ORVA_WEB_SESSION_RELAY(extern, TlsWebSession)

}  // namespace orva
