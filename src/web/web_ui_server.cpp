// The web UI server: its listener, admission of browser connections, and start and stop.
#include "web/web_ui_server.hpp"

#include <boost/asio/strand.hpp>

#include "api/server_parts.hpp"
#include "core/helpers.hpp"
#include "web/web_session.hpp"

namespace orva {

void WebUiServer::Impl::accept() {
    acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (ec) return http_serving::acceptAgainSoon(ec, *acceptRetry, "Web UI server", stopping, [this] { accept(); });
        try {
            accepted(std::move(socket));
        } catch (const std::exception& e) {
            logger().error("Web UI server could not serve a connection:", e.what());
        }
        parking->accepted();
    });
}

void WebUiServer::Impl::accepted(tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peer = socketPeerAddress(socket);
    if (tls) {
        admit(std::make_shared<web_ui::TlsWebSession>(*this, std::move(peer), true, std::move(socket), *tls));
    } else {
        admit(std::make_shared<web_ui::PlainWebSession>(*this, std::move(peer), false, std::move(socket)));
    }
}

// Idle and slow browsers give their place to new ones; one address holds only so many.
template <class Session>
void WebUiServer::Impl::admit(const std::shared_ptr<Session>& session) {
    if (parking->park([this, session] { admit(session); })) return;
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
        s.parking.emplace(
            s.table, s.acceptor->get_executor(), [&s] { s.accept(); }, s.stopping);
    } catch (const boost::system::system_error& e) {
        s.acceptor.reset();
        if (e.code() == net::error::address_in_use) {
            logger().warning("Web UI server found port", port, "taken meanwhile");
            throw PortTaken(port);
        }
        logger().error("Web UI server could not listen on port", port, ":", e.what());
        throw;
    }
    s.workers = std::make_unique<WorkerPool>(s.options.workers ? s.options.workers : 1);
    s.lookups = std::make_unique<WorkerPool>(WorkerPoolSize{1, s.options.lookupWorkers});
    // The bundle's working files are shared: one is built at a time.
    s.bundles = std::make_unique<WorkerPool>(1);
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
    // Pages still being built post to the stopped context; the pools finish them first, the
    // pages' first since they hand work on to the others.
    s.workers.reset();
    s.lookups.reset();
    s.bundles.reset();
    {
        std::unique_lock lock(s.inFlightMutex);
        s.inFlightDone.wait(lock, [&s] { return s.inFlight == 0; });
    }
    s.parking.reset();
    s.acceptRetry.reset();
    s.acceptor.reset();
    s.ioc.reset();
}

int WebUiServer::port() const { return impl_->boundPort; }

bool WebUiServer::usesTls() const { return impl_->tls.has_value(); }

}  // namespace orva
