#pragma once
// The relay's connection to the JSON API on the loopback address, for the exchanges of one
// browser connection: connect (TLS when the API speaks it, trusting exactly the API's own
// certificate), send a request, read the answer's head, then its body piece by piece, each wait
// bounded. The connection is used again while the API keeps it; one the API has closed meanwhile
// (idle, before it read the request) is replaced once. Beast header: servers include it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace orva {

struct ApiTarget {
    int port = 0;
    bool tls = false;
    // The API's own certificate, the one trust anchor of the relay over TLS.
    std::filesystem::path certificate;
};

// The client context of the relay: the peer must present `certificate` (or a chain ending in it);
// no host name check, the certificate itself is pinned. Throws when it cannot be read.
boost::asio::ssl::context relayTlsContext(const std::filesystem::path& certificate);

class ApiUpstream : public std::enable_shared_from_this<ApiUpstream> {
public:
    using Failed = std::function<void(const std::string& reason)>;
    using Piece = std::function<void(std::optional<std::string> failure, std::string_view piece, bool finished)>;
    using Response = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

    // `tls` must outlive the exchange when the target speaks TLS.
    ApiUpstream(boost::asio::any_io_executor executor, ApiTarget target, boost::asio::ssl::context* tls,
                std::chrono::milliseconds timeout);

    // Sends `request` (connecting first unless the last exchange left the connection open) and
    // reads the answer's head; then `headRead` or `failed`, each of which is let go of once called.
    void start(boost::beast::http::request<boost::beast::http::string_body> request, std::function<void()> headRead,
               Failed failed);
    // The answer's head (after start succeeded).
    const Response::value_type& head() const { return parser_->get(); }
    std::optional<std::uint64_t> contentLength() const {
        const auto length = parser_->content_length();
        return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    }
    // The next piece of the body; `finished` once the body is complete.
    void readPiece(Piece piece);
    // Ends the exchange: the connection stays for the next one when the answer was read whole
    // and the API keeps it, else it is closed.
    void finish();
    void close();

private:
    template <class F>
    void withStream(F&& f);
    void connect();
    void connected(boost::beast::error_code ec);
    void sendRequest();
    void fail(const std::string& reason);
    // A kept connection the API closed before reading the request: a fresh one takes it.
    bool retriesAfter(boost::beast::error_code ec);
    boost::beast::tcp_stream& lowest();

    boost::asio::any_io_executor executor_;
    ApiTarget target_;
    boost::asio::ssl::context* tls_;
    std::chrono::milliseconds timeout_;
    std::optional<boost::beast::tcp_stream> plain_;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> secure_;
    bool open_ = false;    // connected, and kept by the API after the last answer
    bool reused_ = false;  // this exchange went out on a kept connection
    boost::beast::http::request<boost::beast::http::string_body> request_;
    boost::beast::flat_buffer buffer_;
    std::optional<Response> parser_;
    std::function<void()> headRead_;
    Failed failed_;
    char piece_[64 * 1024];
};

}  // namespace orva
