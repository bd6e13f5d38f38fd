#include "web/web_ui_server.hpp"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "api/connection_table.hpp"
#include "api/http_session_base.hpp"
#include "api/server_parts.hpp"
#include "api/worker_pool.hpp"
#include "core/constants.hpp"
#include "core/logger.hpp"
#include "web/api_upstream.hpp"
#include "web/forward_headers.hpp"

namespace orva {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

using http_serving::httpDate;
using http_serving::kServerName;
using http_serving::str;

}  // namespace

struct WebUiServer::Impl {
    Impl(WebUiRoutes& routes, WebUiServerOptions options)
        : routes(routes),
          options(std::move(options)),
          table(ConnectionTable::Limits{this->options.maxConnections, this->options.maxConnectionsPerAddress}) {
        if (this->options.certificateDir.empty()) this->options.certificateDir = basePath() / "certificates";
        if (this->options.apiCertificate.empty()) this->options.apiCertificate = this->options.certificateDir / "cert.pem";
    }

    WebUiRoutes& routes;
    WebUiServerOptions options;
    std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> acceptRetry;
    int boundPort = 0;
    ConnectionTable table;
    std::atomic<ConnectionTable::Id> nextId{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
    std::optional<ssl::context> tls;
    std::optional<ssl::context> relayTls;
    std::unique_ptr<WorkerPool> workers;
    std::vector<std::thread> threads;
    bool started = false;
    std::atomic<bool> stopping{false};

    // Worker jobs in flight: the io context goes only when none can still post to it.
    std::mutex inFlightMutex;
    std::condition_variable inFlightDone;
    std::size_t inFlight = 0;

    ApiTarget apiTarget() const { return {options.apiPort, options.apiTls, options.apiCertificate}; }

    bool beginJob() {
        std::lock_guard lock(inFlightMutex);
        ++inFlight;
        return true;
    }
    void endJob() {
        {
            std::lock_guard lock(inFlightMutex);
            --inFlight;
        }
        inFlightDone.notify_all();
    }

    void accept();
    void accepted(tcp::socket socket);
    template <class Session>
    void admit(const std::shared_ptr<Session>& session);
    void runThread();
};

namespace {

template <class Stream>
class WebSession : public http_serving::SessionBase<WebSession<Stream>, Stream> {
    using Base = http_serving::SessionBase<WebSession<Stream>, Stream>;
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

    ~WebSession() { server_.table.remove(id_); }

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

    void start() {
        lowest().expires_after(server_.options.requestTimeout);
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
        lowest().expires_after(server_.options.requestTimeout);
        readHeader();
    }

    void onHeader(beast::error_code ec) {
        if (ec) return this->onReadError(ec);
        auto& request = parser_->get();
        version_ = request.version();
        enter(ConnectionTable::Phase::body);
        if (const auto length = parser_->content_length(); length && *length > server_.options.maxBodyBytes) {
            return refuse(http::status::payload_too_large);
        }
        this->continueThenReadBody();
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
        server_.beginJob();
        auto self = this->shared_from_this();
        const bool queued = server_.workers->post([self, request = std::move(request)]() mutable {
            auto& server = self->server_;
            auto answer = std::make_shared<WebAnswer>(server.routes.answer(request));
            net::post(self->stream_.get_executor(), [self, answer] { self->send(std::move(*answer)); });
            self.reset();
            server.endJob();
        });
        if (!queued) {
            server_.endJob();
            close();
        }
    }

    // ---- answers made here ----

    template <class Message>
    void fillFields(Message& message, const WebAnswer& answer) {
        message.set(http::field::server, kServerName);
        message.set(http::field::date, httpDate());
        message.set(http::field::content_type, answer.contentType);
        for (const auto& [name, value] : answer.headers) message.insert(name, value);
        message.keep_alive(keep_);
    }

    void send(WebAnswer answer) {
        if (server_.stopping) return close();
        if (answer.openFile || !answer.file.empty()) return sendFile(std::move(answer));
        if (head_) return sendHead(answer, answer.body.size());
        auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status),
                                                                             version_);
        fillFields(*response, answer);
        response->body() = std::move(answer.body);
        response->prepare_payload();
        this->writeMessage(response, server_.options.writeTimeout);
    }

    void sendHead(const WebAnswer& answer, std::uint64_t length) {
        auto response = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(answer.status),
                                                                           version_);
        fillFields(*response, answer);
        response->content_length(length);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
        lowest().expires_after(server_.options.writeTimeout);
        http::async_write_header(stream_, *serializer,
                                 [self = this->shared_from_this(), response, serializer](beast::error_code ec,
                                                                                          std::size_t) {
                                     if (ec) return self->close();
                                     self->answered(response->keep_alive());
                                 });
    }

    void sendFile(WebAnswer answer) {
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

    // ---- the relay of POST "/" ----

    void forward() {
        auto& message = parser_->get();
        http::request<http::string_body> request{http::verb::post, "/", 11};
        const std::string host = "127.0.0.1:" + std::to_string(server_.options.apiPort);
        for (const auto& field : forwardedRequestFields(message, client_, host)) {
            request.insert(field.name_string(), field.value());
        }
        request.keep_alive(true);
        request.body() = std::move(message.body());
        request.prepare_payload();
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

    void forwardFailed(const std::string& reason) {
        logger().error("Failed to forward POST request:", reason);
        upstream_.reset();
        pause_.expires_after(server_.options.forwardFailurePause);
        pause_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->send(textAnswer(500, "Error forwarding request"));
        });
    }

    void relayHead() {
        if (server_.stopping) return close();
        const auto& head = upstream_->head();
        relayHeader_.emplace();
        relayHeader_->version(version_);
        relayHeader_->result(head.result_int());
        relayHeader_->set(http::field::server, kServerName);
        relayHeader_->set(http::field::date, httpDate());
        copyRelayedFields(head, *relayHeader_);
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
        serializer_.emplace(*relayHeader_);
        lowest().expires_after(server_.options.writeTimeout);
        http::async_write_header(stream_, *serializer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->relayBody();
        });
    }

    void relayBody() {
        upstream_->readPiece([self = this->shared_from_this()](std::optional<std::string> failure,
                                                               std::string_view piece, bool finished) {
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
                net::async_write(self->stream_, http::make_chunk(net::buffer(piece.data(), piece.size())),
                                 std::move(next));
            } else {
                net::async_write(self->stream_, net::buffer(piece.data(), piece.size()), std::move(next));
            }
        });
    }

    void finishRelay() {
        upstream_->finish();
        serializer_.reset();
        if (!relayHeader_->chunked()) return this->answered(keep_);
        lowest().expires_after(server_.options.writeTimeout);
        net::async_write(stream_, http::make_chunk_last(), [self = this->shared_from_this()](beast::error_code ec,
                                                                                               std::size_t) {
            if (ec) return self->close();
            self->answered(self->keep_);
        });
    }

    // ---- closing ----

    void close() {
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
    std::optional<http::response_serializer<http::empty_body>> serializer_;
};

}  // namespace

void WebUiServer::Impl::accept() {
    acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (ec) return http_serving::acceptAgainSoon(ec, *acceptRetry, "Web UI server", stopping, [this] { accept(); });
        try {
            accepted(std::move(socket));
        } catch (const std::exception& e) {
            logger().error("Web UI server could not serve a connection:", e.what());
        }
        accept();
    });
}

void WebUiServer::Impl::accepted(tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peer = socketPeerAddress(socket);
    if (tls) {
        admit(std::make_shared<WebSession<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(peer), true,
                                                                                std::move(socket), *tls));
    } else {
        admit(std::make_shared<WebSession<beast::tcp_stream>>(*this, std::move(peer), false, std::move(socket)));
    }
}

// Idle and slow browsers give their place to new ones; one address holds only so many.
template <class Session>
void WebUiServer::Impl::admit(const std::shared_ptr<Session>& session) {
    auto admission = table.admit(session->id(), session->peer(), session->firstPhase(), session->closer());
    if (!admission.admitted) {
        if (admission.reportRefusal) {
            logger().warning("Web UI connections from", session->peer(), "refused: it holds",
                             options.maxConnectionsPerAddress, "already");
        }
        return;
    }
    if (admission.evict) admission.evict();
    session->start();
}

void WebUiServer::Impl::runThread() {
    try {
        ioc->run();
    } catch (const std::exception& e) {
        // The rest of the service runs on without the web UI.
        logger().error("Web UI server thread failed:", e.what());
    }
}

WebUiServer::WebUiServer(WebUiRoutes& routes, WebUiServerOptions options)
    : impl_(std::make_unique<Impl>(routes, std::move(options))) {}

WebUiServer::~WebUiServer() { stop(); }

void WebUiServer::start(int port) {
    auto& s = *impl_;
    if (s.started) return;
    if (const auto files = certificateFilesIn(s.options.certificateDir)) {
        try {
            s.tls.emplace(serverTlsContext(*files));
        } catch (const std::exception& e) {
            logger().error("Web UI server could not load its certificate:", e.what());
            throw;
        }
    }
    if (s.options.apiTls) {
        try {
            s.relayTls.emplace(relayTlsContext(s.options.apiCertificate));
        } catch (const std::exception& e) {
            // Every relayed request then fails and is answered as such.
            logger().error("Web UI server could not read the API's certificate:", e.what());
        }
    }
    try {
        tcp::endpoint endpoint(net::ip::make_address(s.options.bindAddress), static_cast<unsigned short>(port));
        s.acceptor.emplace(net::make_strand(*s.ioc));
        s.acceptor->open(endpoint.protocol());
        s.acceptor->set_option(net::socket_base::reuse_address(true));
        s.acceptor->bind(endpoint);
        s.acceptor->listen(net::socket_base::max_listen_connections);
        s.boundPort = s.acceptor->local_endpoint().port();
        s.acceptRetry.emplace(s.acceptor->get_executor());
    } catch (const std::exception& e) {
        logger().error("Web UI server could not listen on port", port, ":", e.what());
        s.acceptor.reset();
        throw;
    }
    s.workers = std::make_unique<WorkerPool>(s.options.workers ? s.options.workers : 1);
    s.keepRunning.emplace(s.ioc->get_executor());
    s.started = true;
    net::post(s.acceptor->get_executor(), [&s] { s.accept(); });
    for (int i = 0; i < 2; ++i) s.threads.emplace_back([&s] { s.runThread(); });
}

void WebUiServer::stop() {
    auto& s = *impl_;
    if (!s.started || s.stopping.exchange(true)) return;
    s.keepRunning.reset();
    s.ioc->stop();
    for (auto& thread : s.threads) {
        if (thread.joinable()) thread.join();
    }
    // Pages still being built post to the stopped context; the pool finishes them first.
    s.workers.reset();
    {
        std::unique_lock lock(s.inFlightMutex);
        s.inFlightDone.wait(lock, [&s] { return s.inFlight == 0; });
    }
    s.acceptRetry.reset();
    s.acceptor.reset();
    s.ioc.reset();
}

int WebUiServer::port() const { return impl_->boundPort; }

bool WebUiServer::usesTls() const { return impl_->tls.has_value(); }

}  // namespace orva
