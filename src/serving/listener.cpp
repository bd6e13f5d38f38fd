/*
 * Opens a listening socket and runs a loop with one accept pending at a time. bind() comes first,
 * then start(), whose posted acceptNext() begins the loop; each result lands in onAccept(), which
 * hands the socket on and then either starts the next accept or leaves that to afterEach_. A
 * failed accept takes the way through acceptAgainSoon() and returns to acceptNext() by a timer.
 * The handlers hold a plain this, so the listener has to outlive them.
 */
#include "serving/listener.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/helpers.hpp"
#include "core/logger.hpp"

namespace orva {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

net::any_io_executor acceptorExecutor(net::io_context& ioc, bool strand) {
    if (strand) return net::make_strand(ioc);
    return ioc.get_executor();
}

}  // namespace

// The initialisers read setup_ and executor_, so both must stay declared ahead of the members
// built from them; the parameter has been moved from by then.
Listener::Listener(net::io_context& ioc, ListenerSetup setup, const std::atomic<bool>& stopping)
    : ioc_(ioc),
      setup_(std::move(setup)),
      stopping_(stopping),
      executor_(acceptorExecutor(ioc, setup_.strandPerConnection)),
      acceptor_(executor_),
      retry_(executor_) {}

Listener::~Listener() = default;

void Listener::bind(int port) {
    try {
        const tcp::endpoint endpoint(net::ip::make_address(setup_.bindAddress), static_cast<unsigned short>(port));
        acceptor_.open(endpoint.protocol());
        // Has to come between open and bind to count for this bind.
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
        // Read back from the socket because a bind to port 0 leaves the choice to the system.
        port_ = acceptor_.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        close();
        if (setup_.portTakenIsThrown && e.code() == net::error::address_in_use) {
            logger().warning(setup_.name, "found port", port, "taken meanwhile");
            throw PortTaken(port);
        }
        logger().error(setup_.name, "could not listen on port", port, ":", e.what());
        throw;
    }
}

void Listener::start(Accepted accepted, std::function<void()> afterEach) {
    accepted_ = std::move(accepted);
    afterEach_ = std::move(afterEach);
    net::post(executor_, [this] { acceptNext(); });
}

void Listener::acceptNext() {
    auto handler = [this](const boost::system::error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); };
    if (setup_.strandPerConnection) {
        // This strand becomes the accepted socket's executor; the handler itself still runs on the
        // acceptor's.
        acceptor_.async_accept(net::make_strand(ioc_), std::move(handler));
    } else {
        acceptor_.async_accept(std::move(handler));
    }
}

void Listener::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Between a failed accept and its retry no accept is pending, so the wait has to be ended too.
    retry_.cancel();
}

void Listener::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) return acceptAgainSoon(ec);
    // After a single failure this gives 0; after five within a minute it gives 4, since the first
    // had its own line.
    if (const auto uncounted = acceptFailures_.worked()) {
        if (*uncounted == 0) {
            logger().warning(setup_.name, "accepts connections again");
        } else {
            logger().warning(setup_.name, "accepts connections again; accept failed", *uncounted, "more times before");
        }
    }
    if (setup_.noDelay) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }
    try {
        accepted_(std::move(socket));
    } catch (const std::exception& e) {
        logger().error(setup_.handOffFailure, e.what());
    }
    // The hand-off may have closed the acceptor; then afterEach_ is not called either.
    if (!acceptor_.is_open()) return;
    if (afterEach_) return afterEach_();
    acceptNext();
}

// A closed socket ends the loop; anything else is tried again shortly, rather than the loop
// spinning while it lasts.
void Listener::acceptAgainSoon(const boost::system::error_code& ec) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (const auto uncounted = acceptFailures_.failed()) {
        if (*uncounted == 0) {
            logger().error(setup_.name, "accept failed:", ec.message());
        } else {
            logger().error(setup_.name, "accept failed", *uncounted, "more times in the last minute:", ec.message());
        }
    }
    retry_.expires_after(setup_.acceptRetry);
    retry_.async_wait([this](const boost::system::error_code& e) {
        // A wait that expired just before cancel() still arrives without an error, so the flag is
        // checked as well.
        if (!e && !stopping_) acceptNext();
    });
}

}  // namespace orva
