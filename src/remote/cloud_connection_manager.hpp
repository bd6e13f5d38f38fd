#pragma once
// Keeps one verified TLS connection to the cloud service alive for one owner: connects, verifies
// the server, hands the connection to the owner's handler for as long as the handler runs, and
// connects again when it returns; failed attempts (and connections that ended quickly) are
// followed by waits that double up to a cap. Works on a thread of its own that shares this
// object, so the owner may let go of it before the thread has ended.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "remote/cloud_link_settings.hpp"
#include "remote/cloud_stream.hpp"

namespace orva {

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
public:
    using Handler = std::function<void(CloudStream&)>;

    // Opens nothing yet. `settings` are used as given (see CloudLinkSettings::resolved()).
    static std::shared_ptr<ConnectionManager> create(Handler connection_success, std::string host,
                                                     CloudLinkSettings settings);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Starts the transport's thread; only the first call does anything, and none after close.
    void start_connection();
    // From any thread: stops for good. Every wait of the thread ends at once and the open
    // socket is shut down; the thread alone closes it.
    void close_connection();

    bool running() const { return running_.load(); }
    // True from a verified handshake until the handler has returned.
    bool isConnected() const { return isConnected_.load(); }
    // Waits up to `limit` for the thread to end; true when it has (or never started).
    bool waitStopped(std::chrono::milliseconds limit) const { return end_->wait(limit); }
    // The same wait, for one who lets go of this object before its thread has ended.
    std::function<bool(std::chrono::milliseconds)> stopWaiter() const {
        return [end = end_](std::chrono::milliseconds limit) { return end->wait(limit); };
    }

    const std::string& host() const { return host_; }
    int port() const { return settings_.port; }

private:
    ConnectionManager(Handler handler, std::string host, CloudLinkSettings settings);

    class Tls;
    void startThread();
    void _connection_loop();
    std::unique_ptr<Tls> _establish_connection();
    void backOff(std::chrono::milliseconds delay);
    void publishSocket(int fd);
    void closeSocket();

    const Handler handler_;
    const std::string host_;
    const CloudLinkSettings settings_;
    const int wakeFd_;  // an eventfd, readable once the link is closed

    std::atomic<bool> running_{true};
    std::atomic<bool> isConnected_{false};
    std::atomic<bool> started_{false};

    std::mutex socketMutex_;
    int socket_ = -1;

    // Shared with the thread, which lets go of everything else before it says it has ended.
    struct EndSignal {
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = true;
        void set(bool value);
        bool wait(std::chrono::milliseconds limit);
    };
    const std::shared_ptr<EndSignal> end_ = std::make_shared<EndSignal>();
};

}  // namespace orva
