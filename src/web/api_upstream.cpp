#include "web/api_upstream.hpp"

#include <limits>
#include <utility>

#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "serving/beast_names.hpp"

namespace orva {

ssl::context relayTlsContext(const std::filesystem::path& certificate) {
    ssl::context tls(ssl::context::tls_client);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    tls.load_verify_file(certificate.string());
    // The API's own certificate is trusted as it stands, also when it is no authority's.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(tls.native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
    tls.set_verify_mode(ssl::verify_peer);
    return tls;
}

ApiUpstream::ApiUpstream(net::any_io_executor executor, ApiTarget target, ssl::context* tls,
                         std::chrono::milliseconds timeout)
    : executor_(std::move(executor)), target_(std::move(target)), tls_(tls), timeout_(timeout) {}

beast::tcp_stream& ApiUpstream::lowest() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }

template <class F>
void ApiUpstream::withStream(F&& f) {
    if (secure_) {
        f(*secure_);
    } else {
        f(*plain_);
    }
}

void ApiUpstream::start(http::request<http::string_body> request, std::function<void()> headRead, Failed failed) {
    // A failure answered at once may make the caller let go of this exchange.
    auto self = shared_from_this();
    request_ = std::move(request);
    headRead_ = std::move(headRead);
    failed_ = std::move(failed);
    if (target_.tls && tls_ == nullptr) return fail("the API's certificate could not be read");
    if (open_) {
        reused_ = true;
        return sendRequest();
    }
    connect();
}

void ApiUpstream::connect() {
    reused_ = false;
    open_ = false;
    buffer_.clear();
    // A stream once closed (a TLS one above all) is not opened again: each connection is new.
    plain_.reset();
    secure_.reset();
    if (target_.tls) {
        secure_.emplace(executor_, *tls_);
    } else {
        plain_.emplace(executor_);
    }
    lowest().expires_after(timeout_);
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(target_.port));
    lowest().async_connect(endpoint, [self = shared_from_this()](beast::error_code ec) { self->connected(ec); });
}

void ApiUpstream::connected(beast::error_code ec) {
    if (ec) return fail(ec.message());
    if (!secure_) return sendRequest();
    lowest().expires_after(timeout_);
    secure_->async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code e) {
        if (e) return self->fail("TLS: " + e.message());
        self->sendRequest();
    });
}

void ApiUpstream::sendRequest() {
    open_ = false;
    parser_.emplace();
    // Answers are streamed: any length passes. (Beast 1.74 takes "none" here for a limit of 0.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest().expires_after(timeout_);
    withStream([this](auto& stream) {
        http::async_write(stream, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                if (self->retriesAfter(ec)) return;
                return self->fail(ec.message());
            }
            self->lowest().expires_after(self->timeout_);
            self->withStream([&self](auto& s) {
                http::async_read_header(s, self->buffer_, *self->parser_, [self](beast::error_code e, std::size_t) {
                    if (e) {
                        if (self->retriesAfter(e)) return;
                        return self->fail(e.message());
                    }
                    self->failed_ = {};
                    // Read by the API: it is not sent again, and not held through the answer.
                    std::string().swap(self->request_.body());
                    std::exchange(self->headRead_, {})();
                });
            });
        });
    });
}

bool ApiUpstream::retriesAfter(beast::error_code ec) {
    if (!reused_) return false;
    // Only a connection that ended before a byte of the answer came: the API closed it while
    // idle, so it never saw the request. A slow or broken answer is never sent twice.
    const bool endedUnanswered = ec == http::error::end_of_stream || ec == net::error::eof ||
                                 ec == net::error::connection_reset || ec == net::error::broken_pipe ||
                                 ec == ssl::error::stream_truncated;
    if (!endedUnanswered || parser_->got_some()) return false;
    close();
    connect();
    return true;
}

void ApiUpstream::fail(const std::string& reason) {
    close();
    headRead_ = {};
    std::exchange(failed_, {})(reason);
}

void ApiUpstream::readPiece(Piece piece) {
    if (parser_->is_done()) return piece(std::nullopt, {}, true);
    parser_->get().body().data = piece_;
    parser_->get().body().size = sizeof piece_;
    lowest().expires_after(timeout_);
    withStream([this, &piece](auto& stream) {
        http::async_read(stream, buffer_, *parser_,
                         [self = shared_from_this(), piece = std::move(piece)](beast::error_code ec, std::size_t) {
                             // A full buffer is no failure: the piece goes out and reading goes on.
                             if (ec == http::error::need_buffer) ec = {};
                             if (ec) return piece(ec.message(), {}, false);
                             const std::size_t bytes = sizeof self->piece_ - self->parser_->get().body().size;
                             piece(std::nullopt, std::string_view(self->piece_, bytes), self->parser_->is_done());
                         });
    });
}

void ApiUpstream::finish() {
    // Bytes behind the answer were never asked for: such a connection is not trusted again.
    if (parser_ && parser_->is_done() && parser_->get().keep_alive() && buffer_.size() == 0) {
        open_ = true;
        lowest().expires_never();
        return;
    }
    close();
}

void ApiUpstream::close() {
    open_ = false;
    if (!plain_ && !secure_) return;
    beast::error_code ignored;
    lowest().socket().close(ignored);
}

}  // namespace orva
