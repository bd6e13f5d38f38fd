// The WebSocket server's listener and event loop, and the server object's start and stop.

#include <filesystem>
#include <iostream>

#include "api/websocket_listener_session.hpp"
#include "serving/answer_budget.hpp"

namespace orva {

void OrvaSocket::Server::accept() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == net::error::operation_aborted) return;
            logger().error("Websocket accept failed:", ec.message());
        } else {
            try {
                auto remote = socket.remote_endpoint();
                std::string address = remote.address().to_string();
                std::string peer = address + ":" + std::to_string(remote.port());
                const auto& mapper = owner.options().peerAddress;
                std::string clientIp = mapper ? mapper(address) : address;
                if (tls) {
                    admitTls(std::move(peer), std::move(clientIp), std::move(socket));
                } else {
                    admitPlain(std::move(peer), std::move(clientIp), std::move(socket));
                }
            } catch (const std::exception& e) {
                logger().error("Websocket handler error: ", e.what());
            }
        }
        if (acceptor && acceptor->is_open()) accept();
    });
}

OrvaSocket::OrvaSocket(InterpretInterface& manager, WebsocketChannelStore& store, WebsocketServerOptions options)
    : ChannelBroker(manager, nullptr, WorkerPoolSize{options.workers, kDefaultWorkers.bound}),
      store_(store),
      options_(std::move(options)),
      server_(std::make_unique<Server>(*this)),
      messageWorkers_(std::make_unique<WorkerPool>(
          WorkerPoolSize{options_.workers, options_.maxClients + options_.maxPending})) {
    setSendingInterface(&wsSender_);
    if (!options_.answerBudget) options_.answerBudget = makeAnswerBudget();
    if (options_.certFile.empty()) options_.certFile = basePath() / "certificates" / "cert.pem";
    if (options_.keyFile.empty()) options_.keyFile = basePath() / "certificates" / "key.pem";
    std::weak_ptr<Server::Revocation> weak = server_->revocation;
    {
        std::lock_guard lock(server_->revocation->mutex);
        server_->revocation->server = server_.get();
    }
    manager.tokens().addRevocationListener([weak] {
        auto revocation = weak.lock();
        if (!revocation) return;
        std::lock_guard lock(revocation->mutex);
        if (Server* server = revocation->server) {
            net::post(server->ioc, [server] { server->sweepTokens(); });
        }
    });
}

OrvaSocket::~OrvaSocket() {
    stop();
    messageWorkers_.reset();
    stopBroker();
}

void OrvaSocket::start(unsigned short port, const std::function<void()>& registerActions) {
    if (registerActions) registerActions();

    auto& server = *server_;
    std::error_code exists;
    bool useTls = std::filesystem::exists(options_.certFile, exists) &&
                  std::filesystem::exists(options_.keyFile, exists);
    if (useTls) {
        server.tls.emplace(serverTlsContext(CertificateFiles{options_.certFile, options_.keyFile}));
    }
    tcp::endpoint endpoint(net::ip::make_address(options_.address), port);
    server.acceptor.emplace(server.ioc);
    server.acceptor->open(endpoint.protocol());
    server.acceptor->set_option(net::socket_base::reuse_address(true));
    server.acceptor->bind(endpoint);
    server.acceptor->listen(net::socket_base::max_listen_connections);
    server.port = server.acceptor->local_endpoint().port();
    const char* message = useTls ? "Starting WebSocket server with SSL" : "Starting WebSocket server without SSL";
    std::cout << message << std::endl;
    logger().info(message);
    server.accept();
    server.work.emplace(server.ioc.get_executor());
    server.thread = std::jthread([&server] {
        for (;;) {
            try {
                server.ioc.run();
                return;
            } catch (const std::exception& e) {
                logger().error("Websocket handler error: ", e.what());
            }
        }
    });
    restorer_ = std::jthread([this](std::stop_token stop) { restoreStoredChannels(stop); });
}

void OrvaSocket::stop() {
    if (restorer_.joinable()) {
        restorer_.request_stop();
        restorer_.join();
    }
    auto& server = *server_;
    {
        std::lock_guard lock(server.revocation->mutex);
        server.revocation->server = nullptr;
    }
    if (!server.thread.joinable()) return;
    net::post(server.ioc, [&server] {
        beast::error_code ignored;
        if (server.acceptor) server.acceptor->close(ignored);
        auto sessions = server.sessions;
        for (auto& [raw, weak] : sessions) {
            if (auto session = weak.lock()) session->abort();
        }
        server.work.reset();
    });
    // Bounded: handlers only ever post, so the loop drains quickly once every socket is closed.
    for (int i = 0; i < 200 && !server.ioc.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.ioc.stop();
    server.thread.join();
}

unsigned short OrvaSocket::port() const { return server_->port; }

bool OrvaSocket::usesTls() const { return server_->tls.has_value(); }

}  // namespace orva
