#pragma once
// What the HTTP servers' connections share, a base over the stream (plain TCP or TLS): reading a
// request's head and body within their limits, "Expect: 100-continue", telling a peer that went
// away from a request that is no HTTP, writing an answer and then waiting for the next request
// on a kept connection (pipelined ones included), and closing. Beast header: servers include it.
//
// The derived session provides onHeader(ec), onRequest(ec), refuse(status) (an answer that ends
// the connection), close() (which calls closeStream()), enter(phase), idleTimeout() and
// startNextRequest() (which sets the next request's time limit and calls readHeader()); and,
// when it reads bodies with readBodyInRoom, noBodyRoom() (the answer when no room came).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/logger.hpp"
#include "serving/beast_names.hpp"
#include "serving/byte_budget.hpp"
#include "serving/connection_table.hpp"
#include "serving/request_limits.hpp"

namespace orva {

constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr const char* kServerName = "OrvaLINK";

inline std::string httpDate() {
    // Formatted once a second per thread.
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        cached = text;
        cachedAt = now;
    }
    return cached;
}

inline std::string str(beast::string_view text) { return std::string(text.data(), text.size()); }

// The fields every answer of these servers carries: who answers, and when.
template <class Message>
void setServerFields(Message& message) {
    message.set(http::field::server, kServerName);
    message.set(http::field::date, httpDate());
}

// A read that ended because the peer went away or took too long: such a connection is closed
// without an answer.
inline bool peerWentAway(beast::error_code ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
           ec == net::error::connection_reset || ec == net::error::eof || ec == ssl::error::stream_truncated;
}

// A body read with its room in its server's budget of bodies in flight taken as it comes.
struct BodyRoom {
    std::shared_ptr<ByteBudget> budget;
    std::string holder;
    std::size_t length = 0;  // the body's, as its head names it
    // All that the request holds once its body is whole (requestHeldBytes for one that is
    // parsed here; the length for one passed on as it is).
    std::size_t whole = 0;
    std::chrono::milliseconds roomWait{10000};       // the longest wait for room, each time
    std::chrono::steady_clock::time_point deadline;  // the request's own time limit
};

template <class Derived, class Stream>
class SessionBase : public std::enable_shared_from_this<Derived> {
protected:
    using Phase = ConnectionTable::Phase;

    template <class... Args>
    explicit SessionBase(Args&&... args) : stream_(std::forward<Args>(args)...) {}

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    Derived& derived() { return static_cast<Derived&>(*this); }

    // The members below that run Beast's composed operations (reads, writes, the TLS goodbye)
    // are defined after the class: each session declares its instantiations `extern` and
    // builds them in units of its own, so no unit compiles them all.

    // A fresh parser, then the request's head; onHeader follows.
    void readHeader(std::size_t maxBodyBytes);

    // A client that waits before it sends its body ("Expect: 100-continue") is told to go on;
    // then the body is read (by `then`, readBody unless said otherwise).
    void continueThenReadBody(void (SessionBase::*then)() = &SessionBase::readBody);

    // The rest of the request; onRequest follows.
    void readBody();

    // The body bytes the head announces: its length, or for a chunked body the most it may hold.
    std::size_t announcedBodyBytes(std::size_t most) const {
        const auto length = parser_->content_length();
        return length ? static_cast<std::size_t>(*length) : (parser_->chunked() ? most : 0);
    }

    // The body of the request whose head was read, its room taken as its bytes come: a small
    // first share (kBodyFirstShare, or what came with the head), and once that is read the room
    // of all the request holds, before a byte more is read. A body that comes slower than
    // kMinBodyBytesPerSecond after kBodyPaceGrace (waits for room aside) is cut; one that waits
    // longer than its room wait is answered noBodyRoom(). onRequest follows.
    void readBodyInRoom(BodyRoom room);
    // The room the body took, for the request's handling; nothing once given.
    ByteBudget::Lease takeBodyLease() { return std::move(bodyLease_); }
    // A closed connection leaves the queue for room.
    void cancelBodyRoom() {
        if (bodyWait_) room_.budget->cancel(bodyWait_);
        bodyWait_.reset();
        if (roomTimer_) roomTimer_->cancel();
    }

    // A request that could not be read: too large, the peer gone or too slow (closed quietly),
    // or no HTTP.
    void onReadError(beast::error_code ec) {
        if (ec == http::error::body_limit) return derived().refuse(http::status::payload_too_large);
        if (peerWentAway(ec)) return derived().close();
        derived().refuse(http::status::bad_request);
    }

    // Writes `message`; then the next request when it keeps the connection, else the end.
    template <class Message>
    void writeMessage(const std::shared_ptr<Message>& message, std::chrono::milliseconds timeout);

    // Writes an answer made as its text elsewhere (on a worker, off the io thread); then the next
    // request when `keep`, else the end.
    void writeText(std::shared_ptr<const std::string> text, bool keep, std::chrono::milliseconds timeout);

    // Writes an answer's head alone (its body, if any, follows in pieces), then calls `then`. The
    // head goes out as its text, so all such writes share one write of bytes.
    void writeHead(const http::response<http::empty_body>& head, void (Derived::*then)(),
                   std::chrono::milliseconds timeout);

    void answered(bool keep) {
        if (!keep) return shutdown();
        awaitNextRequest();
    }

    // Back to the idle phase: an idle connection is the first to give its place to a new one.
    void awaitNextRequest();

    // The end of an answered connection: TLS says goodbye first (bounded), plain TCP half-closes.
    void shutdown();

    void closeStream() {
        beast::error_code ignored;
        closed_ = true;
        lowest().socket().close(ignored);
    }

    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    std::size_t served_ = 0;  // requests answered on this connection
    bool closed_ = false;

private:
    using Then = void (SessionBase::*)();
    // Room for `bytes` more, then `then`; noBodyRoom() when none came in time.
    void takeRoom(std::size_t bytes, Then then);
    void roomCame(ByteBudget::Lease lease, Then then);
    void continueBodyInRoom() { continueThenReadBody(&SessionBase::readBodyStep); }
    // One read of the body (Beast: built with the reads); bodyStepRead follows.
    void readBodyStep();
    void bodyStepRead(beast::error_code ec);
    // Room for all the request holds, then `then`.
    void takeWholeRoom(Then then) {
        takeRoom(room_.whole > bodyLease_.bytes() ? room_.whole - bodyLease_.bytes() : 0, then);
    }
    void bodyInRoom() { derived().onRequest({}); }
    std::size_t bodyReceived() const { return parser_->get().body().size() + buffer_.size(); }

    BodyRoom room_;
    ByteBudget::Lease bodyLease_;
    std::shared_ptr<ByteBudget::Wait> bodyWait_;
    std::optional<net::steady_timer> roomTimer_;
    std::chrono::steady_clock::duration bodyReading_{};  // reading the body so far, waits aside
    std::chrono::steady_clock::time_point stepStart_;
    std::size_t bodyAllowed_ = 0;  // the bytes of body that may be read with the room taken
};

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::readHeader(std::size_t maxBodyBytes) {
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(maxBodyBytes);
    // A head's read brings no more of the body than a first share: the rest comes with room.
    buffer_.max_size(std::max(kMaxHeadBytes, buffer_.size()));
    // A head already read (with the wait for the next request, or pipelined) is parsed at once.
    if (buffer_.size() > 0) {
        beast::error_code ec;
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (ec || parser_->is_header_done()) return derived().onHeader(ec);
    }
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::continueThenReadBody(void (SessionBase::*then)()) {
    auto& request = parser_->get();
    // An HTTP/1.0 client's expectation is ignored: it gets no interim answer.
    if (request.version() < 11 || !beast::iequals(request[http::field::expect], "100-continue")) return (this->*then)();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = this->shared_from_this(), then](beast::error_code e, std::size_t) {
                         if (e) return self->close();
                         ((*self).*then)();
                     });
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::readBodyInRoom(BodyRoom room) {
    room_ = std::move(room);
    bodyLease_ = {};
    bodyReading_ = {};
    bodyAllowed_ = std::min(room_.length, std::max(kBodyFirstShare, bodyReceived()));
    takeRoom(bodyAllowed_, &SessionBase::continueBodyInRoom);
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::takeRoom(std::size_t bytes, Then then) {
    // A request larger than the whole budget takes all of it.
    const std::size_t capacity = room_.budget->capacity();
    bytes = bodyLease_.bytes() >= capacity ? 0 : std::min(bytes, capacity - bodyLease_.bytes());
    if (bytes == 0) return (this->*then)();
    const bool grow = bodyLease_.bytes() > 0;
    if (auto lease = room_.budget->tryAcquire(bytes, room_.holder, grow)) {
        bodyLease_.absorb(std::move(*lease));
        return (this->*then)();
    }
    derived().enter(ConnectionTable::Phase::waiting);
    // The wait has a time of its own; the request's limit counts the reading alone.
    lowest().expires_never();
    auto executor = stream_.get_executor();
    // The queued request keeps the session; closing the session takes it out of the queue.
    auto granted = [self = this->shared_from_this(), executor, then](ByteBudget::Lease lease) {
        auto shared = std::make_shared<ByteBudget::Lease>(std::move(lease));
        net::post(executor, [self, shared, then] { self->roomCame(std::move(*shared), then); });
    };
    bodyWait_ = room_.budget->acquire(bytes, std::move(granted), room_.holder, grow);
    if (!bodyWait_) return;  // granted at once; roomCame is on its way
    if (!roomTimer_) roomTimer_.emplace(stream_.get_executor());
    roomTimer_->expires_after(room_.roomWait);
    roomTimer_->async_wait([self = this->shared_from_this()](beast::error_code e) {
        if (e || !self->bodyWait_) return;
        if (!self->room_.budget->cancel(self->bodyWait_)) return;  // granted meanwhile
        self->bodyWait_.reset();
        self->derived().noBodyRoom();
    });
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::roomCame(ByteBudget::Lease lease, Then then) {
    bodyWait_.reset();
    if (roomTimer_) roomTimer_->cancel();
    if (closed_) return;
    bodyLease_.absorb(std::move(lease));
    derived().enter(ConnectionTable::Phase::body);
    (this->*then)();
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::readBodyStep() {
    // What came with the head, or with the last read, is parsed at once.
    if (buffer_.size() > 0 && !parser_->is_done()) {
        beast::error_code ec;
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (ec) return onReadError(ec);
    }
    if (parser_->is_done()) return takeWholeRoom(&SessionBase::bodyInRoom);
    const std::size_t received = bodyReceived();
    if (received >= bodyAllowed_) {
        // The first share is read: the rest comes once there is room for all of it.
        bodyAllowed_ = room_.length;
        return takeWholeRoom(&SessionBase::readBodyStep);
    }
    const auto now = std::chrono::steady_clock::now();
    const auto paced = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        kBodyPaceGrace + std::chrono::milliseconds(parser_->get().body().size() * 1000 / kMinBodyBytesPerSecond));
    // Too slow already: cut, as when a read outlasts its time.
    if (paced <= bodyReading_) return onReadError(beast::error::timeout);
    lowest().expires_at(std::min(room_.deadline, now + (paced - bodyReading_)));
    stepStart_ = now;
    // Never more than the room taken covers.
    const std::size_t want = std::min(kBodyReadStep, bodyAllowed_ - received);
    buffer_.max_size(std::numeric_limits<std::size_t>::max());
    stream_.async_read_some(buffer_.prepare(want),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->buffer_.commit(n);
                                self->bodyStepRead(ec);
                            });
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::bodyStepRead(beast::error_code ec) {
    bodyReading_ += std::chrono::steady_clock::now() - stepStart_;
    // A body cut short by the peer's end is no request.
    if (ec == net::error::eof) ec = http::error::partial_message;
    if (ec) return onReadError(ec);
    readBodyStep();
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::readBody() {
    // A body that came with its head (a small request, as a rule), or none, is parsed at once
    // rather than by one more round through the io loop.
    if (parser_->is_done()) return derived().onRequest({});
    if (buffer_.size() > 0) {
        beast::error_code ec;
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (ec || parser_->is_done()) return derived().onRequest(ec);
    }
    buffer_.max_size(std::numeric_limits<std::size_t>::max());
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
}

template <class Derived, class Stream>
template <class Message>
void SessionBase<Derived, Stream>::writeMessage(const std::shared_ptr<Message>& message,
                                                std::chrono::milliseconds timeout) {
    lowest().expires_after(timeout);
    http::async_write(stream_, *message, [self = this->shared_from_this(), message](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->answered(message->keep_alive());
    });
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::writeText(std::shared_ptr<const std::string> text, bool keep,
                                             std::chrono::milliseconds timeout) {
    lowest().expires_after(timeout);
    net::async_write(stream_, net::buffer(*text),
                     [self = this->shared_from_this(), text, keep](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->answered(keep);
                     });
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::writeHead(const http::response<http::empty_body>& head, void (Derived::*then)(),
                                             std::chrono::milliseconds timeout) {
    std::ostringstream text;
    text << head.base();
    auto bytes = std::make_shared<std::string>(std::move(text).str());
    lowest().expires_after(timeout);
    net::async_write(stream_, net::buffer(*bytes),
                     [self = this->shared_from_this(), bytes, then](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         ((*self).*then)();
                     });
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::awaitNextRequest() {
    ++served_;
    parser_.reset();
    // A large request's read buffer is not held through the idle time.
    if (buffer_.size() == 0 && buffer_.capacity() > kMaxHeadBytes) buffer_.shrink_to_fit();
    derived().enter(Phase::idle);
    if (buffer_.size() > 0) return derived().startNextRequest();  // pipelined behind the last one
    lowest().expires_after(derived().idleTimeout());
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                if (ec || self->closed_) return self->close();
                                self->buffer_.commit(bytes);
                                self->startNextRequest();
                            });
}

template <class Derived, class Stream>
void SessionBase<Derived, Stream>::shutdown() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        derived().close();
    } else {
        lowest().expires_after(std::chrono::seconds(2));
        stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close(); });
    }
}

}  // namespace orva
