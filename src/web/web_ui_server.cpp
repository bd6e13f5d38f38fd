// The web UI server: its listener, admission of browser connections, and start and stop.
#include "web/web_ui_server.hpp"

#include "serving/admission.hpp"
#include "serving/server_parts.hpp"
#include "web/web_session.hpp"

namespace orva {

void WebUiServer::Impl::accepted(tcp::socket socket) {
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
    admitOrPark(*parking, table, session, session->peer(), session->firstPhase(),
                [peer = session->peer(), most = options.maxConnectionsPerAddress] {
                    logger().warning("Web UI connections from", peer, "refused: it holds", most, "already");
                });
}

WebUiServer::WebUiServer(WebUiRoutes& routes, WebUiServerOptions options)
    : impl_(std::make_unique<Impl>(routes, std::move(options))) {}

WebUiServer::~WebUiServer() { stop(); }

void WebUiServer::start(int port) {
    auto& s = *impl_;
    if (s.started) return;
    if (const auto files = certificateFilesIn(s.options.certificateDir)) {
        s.tls.emplace(loadServerTls(*files, "Web UI server"));
    }
    if (s.options.apiTls) {
        try {
            s.relayTls.emplace(relayTlsContext(s.options.apiCertificate));
        } catch (const std::exception& e) {
            // Every relayed request then fails and is answered as such.
            logger().error("Web UI server could not read the API's certificate:", e.what());
        }
    }
    ListenerSetup setup;
    setup.name = "Web UI server";
    setup.bindAddress = s.options.bindAddress;
    setup.portTakenIsThrown = true;
    setup.handOffFailure = "Web UI server could not serve a connection:";
    s.listener.emplace(*s.ioc, setup, s.stopping);
    s.listener->bind(port);
    s.boundPort = s.listener->port();
    s.parking.emplace(
        s.table, s.listener->executor(), [&s] { s.listener->acceptNext(); }, s.stopping);
    s.workers = std::make_unique<WorkerPool>(s.options.workers ? s.options.workers : 1);
    s.lookups = std::make_unique<WorkerPool>(WorkerPoolSize{1, s.options.lookupWorkers});
    // The bundle's working files are shared: one is built at a time.
    s.bundles = std::make_unique<WorkerPool>(1);
    s.keepRunning.emplace(s.ioc->get_executor());
    s.started = true;
    s.listener->start([&s](tcp::socket socket) { s.accepted(std::move(socket)); }, [&s] { s.parking->accepted(); });
    // The rest of the service runs on without the web UI.
    s.threads.emplace(*s.ioc, 2, "Web UI server thread failed:", LoopThreads::OnFailure::endThread);
}

void WebUiServer::stop() {
    auto& s = *impl_;
    if (!s.started || s.stopping.exchange(true)) return;
    s.keepRunning.reset();
    s.ioc->stop();
    s.threads.reset();
    // Pages still being built post to the stopped context; the pools finish them first, the
    // pages' first since they hand work on to the others.
    s.workers.reset();
    s.lookups.reset();
    s.bundles.reset();
    s.inFlight.waitForNone();
    s.parking.reset();
    s.listener.reset();
    s.ioc.reset();
}

int WebUiServer::port() const { return impl_->boundPort; }

bool WebUiServer::usesTls() const { return impl_->tls.has_value(); }

}  // namespace orva
