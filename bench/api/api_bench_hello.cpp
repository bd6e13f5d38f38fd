// The least HTTP server Beast makes: reads a request, answers "hello". With "close" it ends
// every connection after one answer, as the JSON API does; with "keep" it keeps them open.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// main sets this before it starts a thread or accepts a connection; afterwards the sessions only
// read it, so it needs no lock.
bool keepAlive = false;

// One connection. Nothing keeps a list of sessions: each pending handler holds a shared_ptr to its
// session, so the object lives while a read or write is outstanding and closes its socket when a
// handler returns without starting another.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}
    void read() {
        // The parser fills this same object on every round, so the previous request is cleared
        // first. buffer_ is kept, because it may already hold bytes of the client's next request.
        request_ = {};
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->write();
        });
    }

private:
    void write() {
        // async_write only refers to the message, so it lives on the heap and the handler's copy
        // of the pointer keeps it until the write has ended.
        auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, request_.version());
        response->set(http::field::content_type, "text/plain");
        response->body() = "hello";
        // Both sides must agree: even in "keep" mode a client that asks to close gets its
        // connection closed.
        response->keep_alive(keepAlive && request_.keep_alive());
        // Sets Content-Length from the body (5 for "hello"), so it has to follow the body's
        // assignment.
        response->prepare_payload();
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (response->keep_alive()) return self->read();
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
};

void accept(tcp::acceptor& acceptor, net::io_context& ioc) {
    // Each accepted socket gets a strand of its own, so one session's handlers never overlap,
    // however many threads run the context.
    acceptor.async_accept(net::make_strand(ioc), [&](beast::error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<Session>(std::move(socket))->read();
        // Accepts again after an error too. One accept is thus always pending, which keeps
        // ioc.run() from returning.
        accept(acceptor, ioc);
    });
}

}  // namespace

int main(int argc, char** argv) {
    keepAlive = argc > 1 && std::string(argv[1]) == "keep";
    const std::size_t threads = argc > 2 ? std::stoul(argv[2]) : 1;
    net::io_context ioc;
    tcp::acceptor acceptor(ioc);
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    std::cout << "PORT " << acceptor.local_endpoint().port() << std::endl;
    accept(acceptor, ioc);
    std::vector<std::thread> pool;
    // Counts from 1 because the main thread also runs the context: 4 threads means 3 here and one
    // below.
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
}
