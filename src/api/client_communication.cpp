/*
 * Starts and stops the API's TCP server, using TLS when certificate files are found, and tracks
 * the connections being handled. Accepted sockets are counted in active and go on to the TLS or
 * the plain path; releaseSlot takes them off the count and tells parking that a place is free.
 * Stopping goes in stages: refuse new handling, notify the running ones, wait briefly, stop the
 * I/O threads, and free the context once no job is in flight.
 */
#include "api/client_communication.hpp"

#include "api/http_session.hpp"
#include "serving/server_parts.hpp"

namespace orva {

void ClientCommunication::Impl::accepted(tcp::socket socket) {
    std::string peer = judgePeer(socket);
    ++active;
    if (tls) {
        admitTls(std::move(peer), std::move(socket));
    } else {
        admitPlain(std::move(peer), std::move(socket));
    }
}

namespace {

// How long the stop lets the connections write their answers: they are short.
constexpr std::chrono::milliseconds kStopAnswersWait{500};

}  // namespace

// Checks stopping under the mutex that stopHandled sets it under, so a connection is either
// refused here or already in handled to be told.
bool ClientCommunication::Impl::beginHandling(ConnectionTable::Id id, std::function<void()> tellStopping) {
    std::lock_guard lock(handledMutex);
    if (stopping) return false;
    handled.insert_or_assign(id, std::move(tellStopping));
    return true;
}

void ClientCommunication::Impl::endHandling(ConnectionTable::Id id) {
    std::lock_guard lock(handledMutex);
    if (handled.erase(id) > 0 && handled.empty()) handledDone.notify_all();
}

bool ClientCommunication::Impl::stopHandled(std::chrono::milliseconds bound) {
    std::vector<std::function<void()>> notices;
    {
        std::lock_guard lock(handledMutex);
        // Only the first caller goes on; later ones get false and skip the shutdown steps that
        // must run once.
        if (stopping.exchange(true)) return false;
        for (const auto& [id, notice] : handled) notices.push_back(notice);
    }
    // Called without the lock, since endHandling takes it and a notice may lead there. A
    // connection can end between the copy and this call, so a notice must bear coming late.
    for (const auto& notice : notices) notice();
    std::unique_lock lock(handledMutex);
    handledDone.wait_for(lock, bound, [this] { return handled.empty(); });
    return true;
}

void ClientCommunication::Impl::releaseSlot() {
    --active;
    if (stopping || !parking) return;
    parking->placeFreed();
}

ClientCommunication::ClientCommunication(int port, InterpretInterface& dispatcher, WorkerPool& workers,
                                         ClientCommunicationOptions options)
    : impl_(std::make_unique<Impl>(port, dispatcher, workers, std::move(options))) {}

ClientCommunication::~ClientCommunication() { stop(); }

void ClientCommunication::initialize() {
    auto& s = *impl_;
    if (s.started) return;
    ListenerSetup setup;
    setup.name = "API server";
    setup.bindAddress = s.options.bindAddress;
    setup.handOffFailure = "Error handling request:";
    s.listener.emplace(*s.ioc, setup, s.stopping);
    s.listener->bind(s.requestedPort);
    s.boundPort = s.listener->port();
    // Built after the listener, whose executor and accept call it uses, and therefore torn down
    // before it.
    s.parking.emplace(
        s.table, s.listener->executor(), [&s] { s.listener->acceptNext(); }, s.stopping);

    if (const auto files = certificateFilesIn(s.options.certificateDir)) {
        std::cout << "Starting TCP server with SSL" << std::endl;
        logger().info("Starting TCP server with SSL");
        try {
            s.tls.emplace(loadServerTls(*files, "API server"));
        } catch (const std::exception&) {
            // Undoes the set-up so far; started is still false, so a later initialize begins again
            // from the top.
            s.tls.reset();
            s.parking.reset();
            s.listener.reset();
            throw;
        }
    } else {
        std::cout << "Starting TCP server without SSL" << std::endl;
        logger().info("Starting TCP server without SSL");
    }

    // stopWithin leaves this set, so an initialize after a stop returns at once.
    s.started = true;
    s.listener->start([&s](tcp::socket socket) { s.accepted(std::move(socket)); }, [&s] { s.parking->accepted(); });
    s.threads.emplace(*s.ioc, s.options.ioThreads ? s.options.ioThreads : 1,
                      "API server thread failed:", LoopThreads::OnFailure::endProcess, s.options.onFatal);
}

// False means jobs are still in flight and the context is kept for them; call again to finish. The
// bound covers only the wait for those jobs: the first call may also spend up to 500 ms on
// answers.
bool ClientCommunication::stopWithin(std::chrono::milliseconds bound) {
    auto& s = *impl_;
    if (!s.started) return true;
    if (s.stopHandled(kStopAnswersWait)) {
        {
            std::lock_guard lock(s.wakeMutex);
            s.wakeOpen = false;
        }
        s.ioc->stop();
        s.threads.reset();
    }
    if (!s.ioc) return true;
    // Jobs still on the workers post to the stopped context; it goes only once none is left.
    if (!s.inFlight.waitForNone(bound)) return false;
    s.parking.reset();
    s.listener.reset();
    s.ioc.reset();
    return true;
}

void ClientCommunication::stop() {
    if (stopWithin(std::chrono::milliseconds(0))) return;
    impl_->inFlight.waitForNone();
    // Frees what the first call had to leave while jobs were in flight.
    stopWithin(std::chrono::milliseconds(0));
}

int ClientCommunication::port() const { return impl_->boundPort; }

bool ClientCommunication::usesTls() const { return impl_->tls.has_value(); }

std::size_t ClientCommunication::activeConnections() const { return impl_->active; }

}  // namespace orva
