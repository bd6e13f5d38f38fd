#include "web/api_upstream.hpp"

#include <limits>

#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace orva {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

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
    : target_(std::move(target)), timeout_(timeout) {
    if (target_.tls && tls != nullptr) {
        secure_.emplace(executor, *tls);
    } else {
        plain_.emplace(executor);
    }
    // Answers are streamed: any length passes. (Beast 1.74 takes "none" here for a limit of 0.)
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
}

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
    request_ = std::move(request);
    headRead_ = std::move(headRead);
    failed_ = std::move(failed);
    if (target_.tls && !secure_) return failed_("the API's certificate could not be read");
    lowest().expires_after(timeout_);
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(target_.port));
    lowest().async_connect(endpoint,
                           [self = shared_from_this()](beast::error_code ec) { self->connected(ec); });
}

void ApiUpstream::connected(beast::error_code ec) {
    if (ec) return failed_(ec.message());
    if (!secure_) return sendRequest();
    lowest().expires_after(timeout_);
    secure_->async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code e) {
        if (e) return self->failed_("TLS: " + e.message());
        self->sendRequest();
    });
}

void ApiUpstream::sendRequest() {
    lowest().expires_after(timeout_);
    withStream([this](auto& stream) {
        http::async_write(stream, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->failed_(ec.message());
            self->lowest().expires_after(self->timeout_);
            self->withStream([&self](auto& s) {
                http::async_read_header(s, self->buffer_, self->parser_,
                                        [self](beast::error_code e, std::size_t) {
                                            if (e) return self->failed_(e.message());
                                            self->headRead_();
                                        });
            });
        });
    });
}

void ApiUpstream::readPiece(Piece piece) {
    if (parser_.is_done()) return piece(std::nullopt, {}, true);
    parser_.get().body().data = piece_;
    parser_.get().body().size = sizeof piece_;
    lowest().expires_after(timeout_);
    withStream([this, &piece](auto& stream) {
        http::async_read(stream, buffer_, parser_,
                         [self = shared_from_this(), piece = std::move(piece)](beast::error_code ec, std::size_t) {
                             // A full buffer is no failure: the piece goes out and reading goes on.
                             if (ec == http::error::need_buffer) ec = {};
                             if (ec) return piece(ec.message(), {}, false);
                             const std::size_t bytes = sizeof self->piece_ - self->parser_.get().body().size;
                             piece(std::nullopt, std::string_view(self->piece_, bytes), self->parser_.is_done());
                         });
    });
}

void ApiUpstream::close() {
    beast::error_code ignored;
    lowest().socket().close(ignored);
}

}  // namespace orva
