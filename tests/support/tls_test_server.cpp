/*
 * Runs one io_context on a background thread that accepts connections, performs handshakes, reads
 * and writes, while the test calls in from its own thread. A finished handshake turns the stream
 * into a Session, which starts reading at once and waits in a queue until waitSession() hands it
 * out. Sending and closing are posted to the io thread; bytes from the client gather in a buffer
 * under a mutex, and a condition variable wakes the waiting test.
 */
#include "support/tls_test_server.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orva::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class Session final : public TlsTestSession, public std::enable_shared_from_this<Session> {
public:
    Session(asio::io_context& io, std::shared_ptr<asio::ssl::stream<tcp::socket>> stream)
        : io_(io), stream_(std::move(stream)) {
        const char* name = SSL_get_servername(stream_->native_handle(), TLSEXT_NAMETYPE_host_name);
        serverName_ = name != nullptr ? name : "";
    }

    // Keeps one read outstanding at a time, so chunk_ can be reused. It is not called from the
    // constructor, because shared_from_this() needs an owning shared_ptr. The handler keeps the
    // session alive until a read fails.
    void startReading() {
        stream_->async_read_some(asio::buffer(chunk_),
                                 [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                     {
                                         std::lock_guard lock(self->mutex_);
                                         self->received_.append(self->chunk_.data(), n);
                                         if (ec) self->closed_ = true;
                                     }
                                     self->cv_.notify_all();
                                     if (!ec) self->startReading();
                                 });
    }

    void send(const std::string& bytes) override {
        asio::post(io_, [self = shared_from_this(), bytes] {
            self->queue_.push_back(bytes);
            // A size of 1 means no write was running; otherwise the running write's handler takes
            // up the new entry.
            if (self->queue_.size() == 1) self->writeNext();
        });
    }

    std::string receive(std::size_t count, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return received_.size() >= count || closed_; });
        // Takes the whole buffer, which may exceed count: with 8 bytes there and a count of 5, all
        // 8 are returned. After a time-out or a close there may be fewer.
        return std::exchange(received_, {});
    }

    std::string receiveFor(std::chrono::milliseconds wait) override {
        // Sleeps without the lock so that the io thread can go on adding; bytes from before the
        // call are returned too.
        std::this_thread::sleep_for(wait);
        std::lock_guard lock(mutex_);
        return std::exchange(received_, {});
    }

    bool waitClosedByClient(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        // Any failed read sets closed_, so it also becomes true after this side's own close().
        return cv_.wait_for(lock, timeout, [&] { return closed_; });
    }

    void close() override {
        asio::post(io_, [self = shared_from_this()] {
            boost::system::error_code ec;
            // Acts on the TCP socket below TLS, so no closing alert goes out. Errors are ignored,
            // as the connection may already be gone.
            self->stream_->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
            self->stream_->lowest_layer().close(ec);
        });
    }

    std::string serverName() const override { return serverName_; }

private:
    // The front entry stays queued until its write ends, since the buffer only points into it. An
    // error ends the chain.
    void writeNext() {
        asio::async_write(*stream_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->queue_.pop_front();
                              if (!ec && !self->queue_.empty()) self->writeNext();
                          });
    }

    // Owned by the server, so a session must not be used after the server is destroyed.
    asio::io_context& io_;
    std::shared_ptr<asio::ssl::stream<tcp::socket>> stream_;
    std::string serverName_;
    std::array<char, 16384> chunk_{};
    std::deque<std::string> queue_;  // io thread only
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string received_;
    bool closed_ = false;
};

}  // namespace

struct TlsTestServer::Impl {
    Impl(const std::filesystem::path& certFile, const std::filesystem::path& keyFile, Mode mode,
         const std::string& address, int port)
        : context(asio::ssl::context::tls_server),
          acceptor(io, tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port))),
          mode(mode) {
        context.use_certificate_chain_file(certFile.string());
        context.use_private_key_file(keyFile.string(), asio::ssl::context::pem);
        // Comes before the thread starts, because run() returns at once when it has no work.
        accept();
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        // Pending handlers are abandoned, and the join makes sure none is still running when the
        // members are destroyed.
        io.stop();
        thread.join();
    }

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            ++acceptedCount;
            if (mode == Mode::silent) {
                // Holding the socket keeps the connection open; if it were dropped, the client
                // would see a close and not silence.
                silent.push_back(std::move(socket));
            } else {
                auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), context);
                stream->async_handshake(asio::ssl::stream_base::server, [this, stream](boost::system::error_code hec) {
                    if (hec) {
                        ++failedCount;
                        return;
                    }
                    auto session = std::make_shared<Session>(io, stream);
                    session->startReading();
                    {
                        std::lock_guard lock(mutex);
                        sessions.push_back(session);
                    }
                    cv.notify_all();
                });
            }
            // Accepts the next client while this one's handshake may still be running.
            accept();
        });
    }

    // Declared first and so destroyed last: the acceptor, sockets and sessions below depend on it.
    asio::io_context io;
    asio::ssl::context context;
    tcp::acceptor acceptor;
    Mode mode;
    std::vector<tcp::socket> silent;
    std::atomic<std::size_t> acceptedCount{0};
    std::atomic<std::size_t> failedCount{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Session>> sessions;
    std::thread thread;
};

TlsTestServer::TlsTestServer(const std::filesystem::path& certFile, const std::filesystem::path& keyFile, Mode mode,
                             const std::string& address, int port)
    : impl_(std::make_unique<Impl>(certFile, keyFile, mode, address, port)) {}

TlsTestServer::~TlsTestServer() = default;

int TlsTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::size_t TlsTestServer::accepted() const { return impl_->acceptedCount.load(); }
std::size_t TlsTestServer::failedHandshakes() const { return impl_->failedCount.load(); }

std::shared_ptr<TlsTestSession> TlsTestServer::waitSession(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // Each session is handed out once, in the order in which the handshakes finished.
    if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->sessions.empty(); })) return nullptr;
    auto s = impl_->sessions.front();
    impl_->sessions.pop_front();
    return s;
}

}  // namespace orva::test
