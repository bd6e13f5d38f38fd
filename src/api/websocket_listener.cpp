// The WebSocket server's listener and event loop, and the server object's start and stop.

#include <filesystem>
#include <iostream>

#include "api/websocket_listener_session.hpp"
#include "serving/answer_budget.hpp"

namespace orva {

// A peer gone before it was looked at drops its connection (the error is logged).
void OrvaSocket::Server::accepted(tcp::socket socket) {
    auto remote = socket.remote_endpoint();
    std::string address = remote.address().to_string();
    std::string peer = address + ":" + std::to_string(remote.port());
    // The mapped address is what the login check and the per-address limits see; `peer` keeps the
    // socket's own address for the log.
    const auto& mapper = owner.options().peerAddress;
    std::string clientIp = mapper ? mapper(address) : address;
    if (tls) {
        admitTls(std::move(peer), std::move(clientIp), std::move(socket));
    } else {
        admitPlain(std::move(peer), std::move(clientIp), std::move(socket));
    }
}

// The base is built first, while `options` is still whole; once options_ has taken it over, later
// members read options_ instead.
OrvaSocket::OrvaSocket(InterpretInterface& manager, WebsocketChannelStore& store, WebsocketServerOptions options)
    : ChannelBroker(manager, nullptr, WorkerPoolSize{options.workers, kDefaultWorkers.bound}),
      store_(store),
      options_(std::move(options)),
      server_(std::make_unique<Server>(*this)),
      messageWorkers_(
          std::make_unique<WorkerPool>(WorkerPoolSize{options_.workers, options_.maxClients + options_.maxPending})) {
    // The base got a null sender because wsSender_, a member, did not exist yet when it was built.
    setSendingInterface(&wsSender_);
    if (!options_.answerBudget) options_.answerBudget = makeAnswerBudget();
    if (options_.certFile.empty()) options_.certFile = basePath() / "certificates" / "cert.pem";
    if (options_.keyFile.empty()) options_.keyFile = basePath() / "certificates" / "key.pem";
    std::weak_ptr<Server::Revocation> weak = server_->revocation;
    {
        std::lock_guard lock(server_->revocation->mutex);
        server_->revocation->server = server_.get();
    }
    // The listener may outlive this server: the weak pointer covers a destroyed one, the null
    // `server` a stopped one. The lock is held across the post, so stop() cannot clear the pointer
    // between the check and its use.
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
    // Jobs on these workers post their answers to server_'s io_context, so they are released while
    // server_ still exists.
    messageWorkers_.reset();
    stopBroker();
}

void OrvaSocket::start(unsigned short port, const std::function<void()>& registerActions) {
    if (registerActions) registerActions();

    auto& server = *server_;
    std::error_code exists;
    bool useTls =
        std::filesystem::exists(options_.certFile, exists) && std::filesystem::exists(options_.keyFile, exists);
    // Both files are needed: with a certificate but no key the server speaks plain WebSocket. A
    // failed lookup counts as a missing file.
    if (useTls) {
        server.tls.emplace(loadServerTls(CertificateFiles{options_.certFile, options_.keyFile}, "Websocket"));
    }
    server.listener.bind(port);
    // Set before the listener starts, because its callbacks and admit() dereference `parking`.
    server.parking.emplace(
        server.pending, server.listener.executor(), [&server] { server.listener.acceptNext(); }, server.stopping);
    const char* message = useTls ? "Starting WebSocket server with SSL" : "Starting WebSocket server without SSL";
    std::cout << message << std::endl;
    logger().info(message);
    server.listener.start([&server](tcp::socket socket) { server.accepted(std::move(socket)); },
                          [&server] { server.parking->accepted(); });
    // Keeps the loop running while no connection or timer gives it work.
    server.work.emplace(server.ioc.get_executor());
    server.thread.emplace(server.ioc, 1, "Websocket handler error: ", LoopThreads::OnFailure::runAgain);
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
        // From here on a token revocation posts nothing more to the loop.
        server.revocation->server = nullptr;
    }
    // Never started, or stopped already: the destructor calls stop() again after an explicit one.
    if (!server.thread) return;
    // Set before the sessions are aborted, so the places they free in leavePending() are not given
    // to parked connections.
    server.stopping = true;
    net::post(server.ioc, [&server] {
        server.listener.close();
        server.parking->clear();
        // A copy, because abort() reaches end(), which erases the session from the original map.
        auto sessions = server.sessions;
        for (auto& [raw, weak] : sessions) {
            if (auto session = weak.lock()) session->abort();
        }
        server.work.reset();
    });
    // Bounded: handlers only ever post, so the loop drains quickly once every socket is closed.
    for (int i = 0; i < 200 && !server.ioc.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached after at most 200 waits of 10 ms, about two seconds; handlers still queued then are
    // not run.
    server.ioc.stop();
    server.thread.reset();
    // Loop handlers use `parking`, so it goes after the thread.
    server.parking.reset();
}

unsigned short OrvaSocket::port() const { return server_->listener.port(); }

// Decided in start() and left as it is by stop(); false before the first start.
bool OrvaSocket::usesTls() const { return server_->tls.has_value(); }

}  // namespace orva
