/*
 * Keeps a TLS link to one host open on a background thread and reconnects with growing pauses
 * until it is closed. Each round of the loop connects, shakes hands, lends the encrypted stream to
 * the handler and tears everything down when the handler returns. OpenSSL works on memory buffers
 * while this code moves the bytes to and from a non-blocking socket, so a socket wait can also
 * watch an eventfd. Closing clears the running flag, signals that eventfd and shuts the socket
 * down. The thread shares ownership of the manager and reports its end through a separate signal
 * object.
 */
#include "remote/cloud_connection_manager.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "remote/host_addresses.hpp"

namespace orva {

// Outside the anonymous namespace: the link's TLS class below, which has linkage, holds them.
struct CloudTlsContextFree {
    // The context is reference-counted: this drops our reference, while a session made from it
    // holds its own.
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct CloudTlsFree {
    // Frees the two memory buffers as well, once SSL_set_bio has handed them over.
    void operator()(SSL* s) const { SSL_free(s); }
};

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int error) { return std::strerror(error); }

// Drains the thread's TLS error queue into one line.
std::string tlsErrors() {
    // Emptying the queue matters as much as the text: a code left behind would be blamed on a
    // later call of this thread. Several codes are joined with "; ".
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? "unknown TLS error" : text;
}

int millisecondsUntil(Clock::time_point deadline) {
    // Rounded up, so 0.4 ms left gives 1 and not 0, which would make poll() spin until the
    // deadline. A deadline already past gives 0, because a negative value would make poll() wait
    // without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// `closed` is our own close signal; the peer ending its stream shows as `ready`.
enum class Ready { ready, timeout, closed };

// Waits for `events` on `fd` (none: only the close signal) until the deadline.
Ready waitFor(int fd, short events, int wakeFd, Clock::time_point deadline) {
    for (;;) {
        // The close signal comes first so that a count of 1 watches it alone when there is no
        // socket.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, events, 0}};
        const int n = ::poll(fds, fd >= 0 ? 2 : 1, millisecondsUntil(deadline));
        if (n < 0) {
            // The next round works out the remaining time anew, so signals do not stretch the
            // wait.
            if (errno == EINTR) continue;
            throw CloudLinkError("poll failed: " + errnoText(errno));
        }
        // Tested before the socket, so closing wins when both are ready. The eventfd is not read
        // back, which leaves it readable: later waits of this link also return at once.
        if (fds[0].revents != 0) return Ready::closed;
        // poll() reports errors and hang-ups unasked. They count as ready, and the socket call
        // that follows brings out the actual error.
        if (n > 0 && fd >= 0 && fds[1].revents != 0) return Ready::ready;
        if (Clock::now() >= deadline) return Ready::timeout;
    }
}

bool isAddressLiteral(const std::string& host) {
    in6_addr any{};
    // inet_pton accepts only numeric addresses and looks nothing up. The IPv6 structure is large
    // enough for both families, and its content is not used.
    return ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

// A connected non-blocking TCP socket to one address, within `timeout`.
int connectTo(const HostAddress& address, int wakeFd, std::chrono::milliseconds timeout) {
    // Non-blocking, so that connect() returns at once and the wait stays under our time limit;
    // close-on-exec keeps the descriptor out of programs started meanwhile.
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw CloudLinkError(errnoText(errno));
    int error = 0;
    if (::connect(fd, address.get(), address.length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // The socket becomes writable when the attempt ends, whether it succeeded or not;
            // SO_ERROR below tells which.
            const Ready ready = waitFor(fd, POLLOUT, wakeFd, Clock::now() + timeout);
            if (ready != Ready::ready) {
                ::close(fd);
                if (ready == Ready::closed) throw CloudClosed("the link was closed");
                throw CloudTimeout("timed out");
            }
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
    }
    // The descriptor is a plain number here, so each failing path closes it before throwing.
    if (error != 0) {
        ::close(fd);
        throw CloudLinkError(errnoText(error));
    }
    // Small records go out at once instead of waiting to be joined with later ones. The result is
    // ignored because the link works without this setting.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The first resolved address that connects, each within a time-out of its own: one that drops
// packets must not use up the time of those after it.
int connectTcp(const std::string& host, int port, const AddressLookup& lookup, int wakeFd,
               std::chrono::milliseconds timeout) {
    const auto addresses = resolveHost(host, std::to_string(port), SOCK_STREAM, lookup);
    // The loop has no end test: it leaves with the first success or with the last address's error,
    // so the list must not be empty.
    for (std::size_t i = 0;; ++i) {
        try {
            return connectTo(addresses[i], wakeFd, timeout);
        } catch (const CloudClosed&) {
            // Closing ends the whole attempt; it is no reason to try the next address.
            throw;
        } catch (const CloudLinkError& e) {
            if (i + 1 == addresses.size()) throw;
            logger().info("Could not connect to " + addresses[i].text() + " (" + e.what() +
                          "), trying the next address");
        }
    }
}

// The system's authorities. Their hashed folder is read only for the issuers a chain names,
// where the bundle file would be parsed whole into every link's context at every attempt; so
// the folder serves unless the machine names only a file (SSL_CERT_FILE) or has no folder.
void useSystemAuthorities(SSL_CTX* ctx) {
    const char* folderSetting = std::getenv(X509_get_default_cert_dir_env());
    const char* fileSetting = std::getenv(X509_get_default_cert_file_env());
    std::error_code ec;
    const bool folder = folderSetting != nullptr ||
                        (fileSetting == nullptr && std::filesystem::is_directory(X509_get_default_cert_dir(), ec));
    // A folder named in the environment is taken without checking that it exists. If OpenSSL
    // refuses the folder, the default paths below are tried instead.
    if (folder &&
        SSL_CTX_load_verify_dir(ctx, folderSetting != nullptr ? folderSetting : X509_get_default_cert_dir()) == 1)
        return;
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        throw CloudLinkError("the system's authorities cannot be read: " + tlsErrors());
}

// A client context of its own for one attempt: the system's authorities and the service's own.
std::unique_ptr<SSL_CTX, CloudTlsContextFree> makeContext(const std::filesystem::path& caFile) {
    std::unique_ptr<SSL_CTX, CloudTlsContextFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) throw CloudLinkError("no TLS context: " + tlsErrors());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Without this a client finishes the handshake whatever the certificate check says.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A service that ends the TCP connection without a closing alert has still closed it.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    useSystemAuthorities(ctx.get());
    std::error_code ec;
    // Checked first so that a missing file is named plainly, not through an OpenSSL error text.
    if (!std::filesystem::is_regular_file(caFile, ec)) throw CloudLinkError("No such file: '" + caFile.string() + "'");
    // This adds to the system's authorities and does not replace them: a chain ending at either is
    // accepted.
    if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1)
        throw CloudLinkError("cannot read the authorities in '" + caFile.string() + "': " + tlsErrors());
    return ctx;
}

}  // namespace

// The TLS engine over the socket through memory buffers: every socket read and write is ours,
// non-blocking with MSG_NOSIGNAL, and every wait also watches the close signal.
class ConnectionManager::Tls final : public CloudStream {
public:
    Tls(int fd, std::unique_ptr<SSL_CTX, CloudTlsContextFree> ctx, const ConnectionManager& owner)
        : fd_(fd), ctx_(std::move(ctx)), owner_(owner) {
        ssl_.reset(SSL_new(ctx_.get()));
        if (!ssl_) throw CloudLinkError("no TLS session: " + tlsErrors());
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // Until SSL_set_bio the buffers belong to nobody else, so both are freed here; BIO_free
        // accepts null.
        if (in_ == nullptr || out_ == nullptr) {
            BIO_free(in_);
            BIO_free(out_);
            throw CloudLinkError("no TLS buffers");
        }
        SSL_set_bio(ssl_.get(), in_, out_);
        const std::string& host = owner_.host_;
        if (isAddressLiteral(host)) {
            // An address is matched against the certificate's IP entries; SNI carries names only.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
        } else {
            // SNI only tells the server which name is wanted; SSL_set1_host is what has the
            // certificate checked against it.
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        SSL_set_connect_state(ssl_.get());
    }

    void handshake() {
        // One deadline covers all rounds of the handshake, so a server that answers in small
        // pieces cannot extend it.
        const auto deadline = Clock::now() + owner_.settings_.ioTimeout;
        try {
            if (drive([this] { return SSL_do_handshake(ssl_.get()); }, deadline) <= 0)
                throw CloudTlsError("the server closed the connection during the handshake");
        } catch (const CloudTimeout&) {
            // Reported as a failed link, so that a handshake running out of time is not taken for
            // a quiet read.
            throw CloudLinkError("the handshake timed out");
        }
    }

    // Returns at least one byte, or 0 when the service has closed the connection. An empty buffer
    // gives 0 too, so a caller that wants to notice the end must offer room. Without a deadline of
    // the caller's, ioTimeout counts from this call.
    std::size_t receive(std::span<std::uint8_t> buffer, std::optional<Deadline> deadline) override {
        if (buffer.empty()) return 0;
        const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
        const int n =
            drive([&] { return SSL_read(ssl_.get(), buffer.data(), size); },
                  deadline.value_or(Clock::now() + owner_.settings_.ioTimeout), "The read operation timed out");
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    void send(std::span<const std::uint8_t> data) override {
        // The deadline is for the whole of `data`, not for each piece.
        const auto deadline = Clock::now() + owner_.settings_.ioTimeout;
        while (!data.empty()) {
            const int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
            // Pointer and size stay the same while drive() repeats the call, as OpenSSL demands of
            // a retried SSL_write.
            const int n = drive([&] { return SSL_write(ssl_.get(), data.data(), size); }, deadline,
                                "The write operation timed out");
            if (n <= 0) throw CloudResetError("the connection was closed while sending");
            data = data.subspan(static_cast<std::size_t>(n));
        }
        flush(deadline, "The write operation timed out");
    }

    bool running() const override { return owner_.running(); }

private:
    // Runs one TLS call until it completes, feeding it from the socket and sending what it made.
    // 0: the connection was closed by the service.
    template <class Op>
    int drive(Op op, Clock::time_point deadline, const char* timeoutText = "timed out") {
        for (;;) {
            // SSL_get_error also looks at this thread's error queue, so an old entry would turn a
            // harmless result into a failure.
            ERR_clear_error();
            const int r = op();
            const int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
            // Flushed before any reading: the peer answers only what it has received, so waiting
            // with our bytes still in the buffer would stall both sides. On a failure this also
            // sends the alert the engine has produced.
            flush(deadline, timeoutText);
            switch (error) {
                case SSL_ERROR_NONE:
                    return r;
                case SSL_ERROR_WANT_READ:
                    // No more bytes can come after the end of the stream, so asking again would
                    // loop for nothing.
                    if (peerClosed_) return 0;
                    fill(deadline, timeoutText);
                    break;
                // The flush above has emptied the output buffer, so the call can simply be
                // repeated.
                case SSL_ERROR_WANT_WRITE:
                    break;
                case SSL_ERROR_ZERO_RETURN:
                    return 0;
                case SSL_ERROR_SYSCALL:
                    if (peerClosed_) return 0;
                    throw CloudTlsError(tlsErrors());
                default: {
                    // A rejected certificate has a reason of its own, which says more than the
                    // general text from the error queue.
                    const long verify = SSL_get_verify_result(ssl_.get());
                    if (verify != X509_V_OK)
                        throw CloudTlsError(std::string("certificate verify failed: ") +
                                            X509_verify_cert_error_string(verify));
                    throw CloudTlsError(tlsErrors());
                }
            }
        }
    }

    // Moves what the socket has into the engine, waiting for it when there is nothing yet.
    void fill(Clock::time_point deadline, const char* timeoutText) {
        // The chunk need not hold a whole record. One with 16384 bytes of content can take five
        // rounds, with drive() asking again after each.
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                BIO_write(in_, chunk, static_cast<int>(n));
                return;
            }
            if (n == 0) {
                // Our own shutdown of a closed link also reads as an end of the stream.
                if (!owner_.running()) throw CloudClosed("the link was closed");
                // From now on the empty input buffer reads as the end of the stream; by default it
                // would ask for a retry, and the engine would not learn that the peer has gone.
                peerClosed_ = true;
                BIO_set_mem_eof_return(in_, 0);
                return;
            }
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                // After a close, a socket error is the effect of our own shutdown and is reported
                // as such.
                if (!owner_.running()) throw CloudClosed("the link was closed");
                if (error == ECONNRESET) throw CloudResetError(errnoText(error));
                throw CloudLinkError(errnoText(error));
            }
            wait(POLLIN, deadline, timeoutText);
        }
    }

    // Sends everything the engine has produced.
    void flush(Clock::time_point deadline, const char* timeoutText) {
        for (;;) {
            // `pending_` holds encrypted bytes already taken from the engine and `sent_` how far
            // they have gone. Both outlive a time-out thrown by wait(), so the next flush resumes
            // at the same byte; a gap would break the record stream.
            if (sent_ == pending_.size()) {
                pending_.clear();
                // One large message should not keep its memory for the life of the link; up to 64
                // KB is kept for reuse.
                if (pending_.capacity() > 65536) pending_.shrink_to_fit();
                sent_ = 0;
                const std::size_t available = BIO_ctrl_pending(out_);
                if (available == 0) return;
                pending_.resize(available);
                BIO_read(out_, pending_.data(), static_cast<int>(available));
            }
            const ssize_t n =
                ::send(fd_, pending_.data() + sent_, pending_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                // The socket may take only part: with 5000 bytes pending and 3000 accepted, the
                // next round sends the last 2000.
                sent_ += static_cast<std::size_t>(n);
                continue;
            }
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                if (!owner_.running()) throw CloudClosed("the link was closed");
                // MSG_NOSIGNAL makes a write to a closed connection return EPIPE here instead of
                // raising SIGPIPE, which by default ends the process.
                if (error == ECONNRESET || error == EPIPE) throw CloudResetError(errnoText(error));
                throw CloudLinkError(errnoText(error));
            }
            wait(POLLOUT, deadline, timeoutText);
        }
    }

    void wait(short events, Clock::time_point deadline, const char* timeoutText) {
        // Returns only when the socket is ready, so fill() and flush() can simply repeat their
        // call.
        switch (waitFor(fd_, events, owner_.wakeFd_, deadline)) {
            case Ready::ready:
                return;
            case Ready::closed:
                throw CloudClosed("the link was closed");
            case Ready::timeout:
                throw CloudTimeout(timeoutText);
        }
    }

    // Borrowed: closeSocket() of the owner closes it, after this object has been destroyed.
    const int fd_;
    std::unique_ptr<SSL_CTX, CloudTlsContextFree> ctx_;
    std::unique_ptr<SSL, CloudTlsFree> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    const ConnectionManager& owner_;
    std::vector<std::uint8_t> pending_;
    std::size_t sent_ = 0;
    bool peerClosed_ = false;
};

std::shared_ptr<ConnectionManager> ConnectionManager::create(Handler connection_success, std::string host,
                                                             CloudLinkSettings settings) {
    // startThread() calls shared_from_this(), which works only for an object already held by a
    // shared_ptr.
    return std::shared_ptr<ConnectionManager>(
        new ConnectionManager(std::move(connection_success), std::move(host), std::move(settings)));
}

ConnectionManager::ConnectionManager(Handler handler, std::string host, CloudLinkSettings settings)
    : handler_(std::move(handler)),
      host_(std::move(host)),
      settings_(std::move(settings)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) throw CloudLinkError("no close signal: " + errnoText(errno));
}

// The thread holds a reference while it runs the loop, so no wait can still be using the
// descriptor here.
ConnectionManager::~ConnectionManager() { ::close(wakeFd_); }

void ConnectionManager::EndSignal::set(bool value) {
    {
        // Changed under the lock, so a waiter between its test and its sleep cannot miss it. The
        // notification comes after the lock is released, sparing the woken thread a second wait.
        std::lock_guard lock(mutex);
        ended = value;
    }
    cv.notify_all();
}

void ConnectionManager::start_connection() {
    // A link closed before its start stays unstarted, and exchange() lets just one of several
    // simultaneous callers through.
    if (!running_.load() || started_.exchange(true)) return;
    // Must come before the thread exists: set later, it could overwrite the end a short-lived
    // thread has already reported.
    end_->set(false);
    try {
        startThread();
    } catch (const std::exception& e) {
        logger().error("cloud link to", host_, "not started:", e.what());
        // No thread will report the end, so it is done here; otherwise waiters would sit out their
        // whole limit.
        end_->set(true);
    }
}

void ConnectionManager::startThread() {
    // The thread shares this object, so a link let go of meanwhile stays valid until it ends.
    std::thread([self = shared_from_this(), end = end_]() mutable {
        try {
            self->_connection_loop();
        } catch (...) {
            // Logging can throw as well, and an exception leaving a thread's function terminates
            // the process.
            try {
                logger().error("cloud link to", self->host_, "ended by an unexpected error");
            } catch (...) {
            }
        }
        // Needed again here because an exception not derived from std::exception leaves the loop
        // before its own clean-up.
        self->isConnected_.store(false);
        self->closeSocket();
        // Once it has said so, the thread holds nothing: not the link, not the TLS library's
        // state of this thread.
        self.reset();
        OPENSSL_thread_stop();
        end->set(true);
    }).detach();
}

void ConnectionManager::close_connection() {
    // Cleared before the signal, so that a thread woken by it already sees the link as closed.
    running_.store(false);
    const std::uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full means the signal is
    // already set.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    std::lock_guard lock(socketMutex_);
    // Shut down, not closed: the thread may still be using the number, and a closed one could be
    // given to another file at once. The lock keeps closeSocket() from closing it in between.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool ConnectionManager::EndSignal::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The condition is tested first, so an end reported earlier returns true at once; false means
    // the limit ran out.
    return cv.wait_for(lock, limit, [this] { return ended; });
}

void ConnectionManager::publishSocket(int fd) {
    std::lock_guard lock(socketMutex_);
    socket_ = fd;
}

void ConnectionManager::closeSocket() {
    std::lock_guard lock(socketMutex_);
    // The -1 makes a repeated call harmless, as happens when the thread cleans up after a loop
    // that already did.
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

void ConnectionManager::backOff(std::chrono::milliseconds delay) {
    if (settings_.sleeper) {
        settings_.sleeper(delay);
        return;
    }
    // With no socket this is a pause that the close signal cuts short. The outcome is not needed,
    // since the loop tests running() next.
    waitFor(-1, 0, wakeFd_, Clock::now() + delay);
}

std::unique_ptr<ConnectionManager::Tls> ConnectionManager::_establish_connection() {
    int fd = -1;
    try {
        fd = connectTcp(host_, settings_.port, settings_.addressLookup, wakeFd_, settings_.connectTimeout);
    } catch (const CloudClosed&) {
        return nullptr;
    } catch (const std::exception& e) {
        // Errors that arrive after a close are expected and stay out of the log.
        if (running()) logger().error("Failed to establish connection: " + std::string(e.what()));
        return nullptr;
    }
    publishSocket(fd);
    // close_connection() may have run before the socket was published and found nothing to shut
    // down. Testing after publishing covers that gap: either it sees the socket, or this sees the
    // cleared flag.
    if (!running()) {
        closeSocket();
        return nullptr;
    }
    logger().info("Basic socket connection established successfully");
    try {
        logger().info("Using SSL/TLS for production OrvaNET");
        // The socket stays with the manager. If the context or the handshake fails, the session is
        // destroyed on leaving this block, before the socket is closed below.
        auto tls = std::make_unique<Tls>(fd, makeContext(settings_.caFile), *this);
        tls->handshake();
        return tls;
    } catch (const CloudClosed&) {
    } catch (const CloudTlsError& e) {
        if (running()) logger().warning("SSL connection failed: " + std::string(e.what()) + ".");
    } catch (const std::exception& e) {
        if (running()) logger().warning("Unexpected error during SSL setup: " + std::string(e.what()) + ".");
    }
    closeSocket();
    return nullptr;
}

void ConnectionManager::_connection_loop() {
    auto delay = settings_.firstDelay;
    while (running()) {
        auto tls = _establish_connection();
        if (!running()) break;
        if (tls) {
            const auto opened = Clock::now();
            isConnected_.store(true);
            try {
                // The handler runs on this thread and owns the connection's time: its return ends
                // the connection. An exception costs this connection but not the loop.
                if (handler_) handler_(*tls);
            } catch (const std::exception& e) {
                logger().error("Error in connection handler: " + std::string(e.what()));
            }
            isConnected_.store(false);
            // The session goes before the socket, because it still holds the descriptor's number.
            tls.reset();
            closeSocket();
            if (!running()) break;
            // Only a connection that lasted is replaced at once; one the service ends straight
            // away is a failed attempt, so it cannot make us reconnect as fast as we can.
            if (Clock::now() - opened >= settings_.healthyConnection) {
                delay = settings_.firstDelay;
                continue;
            }
        }
        logger().warning("Connection failed, retrying in " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
                         " seconds...");
        backOff(delay);
        // Doubles up to the limit: a first delay of 1 s and a maximum of 60 s would give 1, 2, 4,
        // 8, 16, 32, 60, 60. Only a connection that lasted long enough sets it back.
        delay = std::min(delay * 2, settings_.maxDelay);
    }
}

}  // namespace orva
