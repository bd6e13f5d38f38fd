#pragma once
// Newcomers to a server whose connection table has no place free, and none that may be freed
// yet, wait here as they would in the listen backlog: the server stops accepting until they are
// in, and they are let in once a place frees or a connection's grace time has passed. Asio
// header: included by server sources only. Used on the acceptor's strand, except placeFreed().

#include <atomic>
#include <deque>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "serving/connection_table.hpp"

namespace orva {

class ParkedAdmissions {
public:
    // `acceptNext` starts the server's next accept; `stopping` is the server's own flag.
    ParkedAdmissions(ConnectionTable& table, const boost::asio::any_io_executor& acceptorStrand,
                     std::function<void()> acceptNext, const std::atomic<bool>& stopping);

    // Keeps `admit` to run later when no place can be had now; false when it may run now.
    bool park(std::function<void()> admit);
    // After an accepted connection was handed on: accepts the next, or pauses until a place can
    // be had.
    void accepted();
    // A connection ended; from any thread.
    void placeFreed();
    // Parked connections use the server's context: they go before it.
    void clear();

private:
    void serve();
    void lookAgainAfterGrace();

    ConnectionTable& table_;
    boost::asio::any_io_executor strand_;
    std::function<void()> acceptNext_;
    const std::atomic<bool>& stopping_;
    boost::asio::steady_timer retry_;
    std::deque<std::function<void()>> parked_;
    bool acceptPaused_ = false;
};

}  // namespace orva
