#include "api/client_communication.hpp"

#include "api/http_session.hpp"
#include "serving/server_parts.hpp"

namespace orva {

void ClientCommunication::Impl::doAccept() {
    acceptor->async_accept(net::make_strand(*ioc),
                           [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void ClientCommunication::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) return http_serving::acceptAgainSoon(ec, *acceptRetry, "API server", stopping, [this] { doAccept(); });
    beast::error_code nodelayError;
    socket.set_option(tcp::no_delay(true), nodelayError);
    std::string peer = judgePeer(socket);
    ++active;
    try {
        if (tls) {
            admitTls(std::move(peer), std::move(socket));
        } else {
            admitPlain(std::move(peer), std::move(socket));
        }
    } catch (const std::exception& e) {
        logger().error("Error handling request:", e.what());
    }
    parking->accepted();
}

void ClientCommunication::Impl::releaseSlot() {
    --active;
    if (stopping || !parking) return;
    parking->placeFreed();
}

void ClientCommunication::Impl::runThread() {
    for (;;) {
        try {
            ioc->run();
            return;
        } catch (const std::exception& e) {
            logger().error("API server thread failed:", e.what());
            options.onFatal(e.what());
            return;
        } catch (...) {
            logger().error("API server thread failed");
            options.onFatal("unknown error");
            return;
        }
    }
}

ClientCommunication::ClientCommunication(int port, InterpretInterface& dispatcher, WorkerPool& workers,
                                         ClientCommunicationOptions options)
    : impl_(std::make_unique<Impl>(port, dispatcher, workers, std::move(options))) {}

ClientCommunication::~ClientCommunication() { stop(); }

void ClientCommunication::initialize() {
    auto& s = *impl_;
    if (s.started) return;
    try {
        auto address = net::ip::make_address(s.options.bindAddress);
        tcp::endpoint endpoint(address, static_cast<unsigned short>(s.requestedPort));
        s.acceptor.emplace(net::make_strand(*s.ioc));
        s.acceptor->open(endpoint.protocol());
        s.acceptor->set_option(net::socket_base::reuse_address(true));
        s.acceptor->bind(endpoint);
        s.acceptor->listen(net::socket_base::max_listen_connections);
        s.boundPort = s.acceptor->local_endpoint().port();
        s.acceptRetry.emplace(s.acceptor->get_executor());
        s.parking.emplace(
            s.table, s.acceptor->get_executor(), [&s] { s.doAccept(); }, s.stopping);
    } catch (const std::exception& e) {
        logger().error("API server could not listen on port", s.requestedPort, ":", e.what());
        s.acceptor.reset();
        throw;
    }

    if (const auto files = certificateFilesIn(s.options.certificateDir)) {
        std::cout << "Starting TCP server with SSL" << std::endl;
        logger().info("Starting TCP server with SSL");
        try {
            s.tls.emplace(serverTlsContext(*files));
        } catch (const std::exception& e) {
            logger().error("API server could not load its certificate:", e.what());
            s.tls.reset();
            s.acceptor.reset();
            throw;
        }
    } else {
        std::cout << "Starting TCP server without SSL" << std::endl;
        logger().info("Starting TCP server without SSL");
    }

    s.started = true;
    net::post(s.acceptor->get_executor(), [&s] { s.doAccept(); });
    const std::size_t count = s.options.ioThreads ? s.options.ioThreads : 1;
    for (std::size_t i = 0; i < count; ++i) s.threads.emplace_back([&s] { s.runThread(); });
}

void ClientCommunication::stop() {
    auto& s = *impl_;
    if (!s.started || s.stopping.exchange(true)) return;
    {
        std::lock_guard lock(s.wakeMutex);
        s.wakeOpen = false;
    }
    s.ioc->stop();
    for (auto& thread : s.threads) {
        if (thread.joinable()) thread.join();
    }
    // Jobs still on the workers post to the stopped context; wait for them before it goes.
    {
        std::unique_lock lock(s.inFlightMutex);
        s.inFlightDone.wait(lock, [&s] { return s.inFlight == 0; });
    }
    s.parking.reset();
    s.acceptRetry.reset();
    s.acceptor.reset();
    s.ioc.reset();
}

int ClientCommunication::port() const { return impl_->boundPort; }

bool ClientCommunication::usesTls() const { return impl_->tls.has_value(); }

std::size_t ClientCommunication::activeConnections() const { return impl_->active; }

}  // namespace orva
