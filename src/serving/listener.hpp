#pragma once
// A server's listening socket: bind, the accept loop, and its end. A failed accept (out of
// descriptors and the like) is tried again after a pause, so the loop never spins while the
// failure lasts, and logged once, then as a count a minute. What differs between the servers is set in ListenerSetup;
// what each does with an accepted socket is its own. Asio header: included by server sources only.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "serving/repeated_failure.hpp"

namespace orva {

struct ListenerSetup {
    // Leads the listener's log lines: "<name> accept failed:", "<name> could not listen on port".
    const char* name = "";
    std::string bindAddress;
    std::chrono::milliseconds acceptRetry{100};
    // Small answers go out at once rather than waiting to be joined.
    bool noDelay = true;
    // Each accepted socket runs on a strand of its own (and the acceptor on one too): for a
    // context run by several threads.
    bool strandPerConnection = true;
    // A port another program holds is thrown as PortTaken (logged as a warning), so the caller
    // may search on; otherwise it is a failure like any other.
    bool portTakenIsThrown = false;
    // Leads the log line of an exception thrown while an accepted socket was handed on.
    const char* handOffFailure = "";
};

class Listener {
public:
    using Accepted = std::function<void(boost::asio::ip::tcp::socket)>;

    // `stopping` is the server's own flag: once set, no accept is started or handed on.
    Listener(boost::asio::io_context& ioc, ListenerSetup setup, const std::atomic<bool>& stopping);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Opens, binds and listens; logs a failure once and throws, leaving the socket closed so
    // that bind may be called again.
    void bind(int port);
    unsigned short port() const { return port_; }

    // Starts accepting (from the acceptor's executor): each socket goes to `accepted`, then
    // `afterEach` decides when the next accept starts; without it the next starts at once.
    void start(Accepted accepted, std::function<void()> afterEach = {});
    // The next accept; what a server that pauses accepting calls to go on.
    void acceptNext();
    // Closes the socket: the pending accept ends (operation_aborted) and none follows. On the
    // acceptor's executor, or once its threads are gone.
    void close();

    const boost::asio::any_io_executor& executor() const { return executor_; }

private:
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void acceptAgainSoon(const boost::system::error_code& ec);

    boost::asio::io_context& ioc_;
    const ListenerSetup setup_;
    const std::atomic<bool>& stopping_;
    boost::asio::any_io_executor executor_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    Accepted accepted_;
    std::function<void()> afterEach_;
    RepeatedFailure acceptFailures_;
    unsigned short port_ = 0;
};

}  // namespace orva
