/*
 * The constructor connects and performs the opening handshake on the calling thread, then starts
 * an io thread that works the stream from there on. Later operations are posted to that thread,
 * while received frames and the closing state are shared with the test under a mutex and announced
 * by a condition variable. The destructor closes the socket on the io thread, lets the loop run
 * out and joins it.
 */
#include "support/websocket_test_client.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace orva::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WsTestClient::Impl {
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    // Keeps run() going while nothing is pending, as with autoRead off; the destructor releases
    // it.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Frame> frames;
    bool closed = false;
    unsigned short closeCode = 0;
    std::string closeText;

    void readNext() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lock(mutex);
            // Any error ends the reading and counts as closed. Only a WebSocket close supplies a
            // code, so a dropped connection leaves it at 0.
            if (ec) {
                closed = true;
                if (ec == websocket::error::closed) {
                    closeCode = ws.reason().code;
                    closeText = std::string(ws.reason().reason.c_str());
                }
                cv.notify_all();
                return;
            }
            frames.push_back({beast::buffers_to_string(buffer.data()), ws.got_binary()});
            // Without this the next message would be appended to the one just queued.
            buffer.consume(buffer.size());
            cv.notify_all();
            readNext();
        });
    }
};

WsTestClient::WsTestClient(unsigned short port, const Options& options) : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    auto& socket = beast::get_lowest_layer(s.ws).socket();
    // Opened by hand so that the receive buffer can be set before connecting, when TCP settles how
    // its window scales.
    socket.open(tcp::v4());
    if (options.receiveBuffer > 0) socket.set_option(net::socket_base::receive_buffer_size(options.receiveBuffer));
    if (options.largestMessage > 0) s.ws.read_message_max(options.largestMessage);
    beast::get_lowest_layer(s.ws).expires_after(std::chrono::seconds(5));
    beast::get_lowest_layer(s.ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    if (options.beforeHandshake) options.beforeHandshake();
    s.ws.handshake("127.0.0.1", "/");
    // The limit would otherwise carry over to the asynchronous reads and writes and end a
    // connection that lives longer.
    beast::get_lowest_layer(s.ws).expires_never();
    s.work.emplace(s.ioc.get_executor());
    s.thread = std::thread([&s] { s.ioc.run(); });
    if (options.autoRead) net::post(s.ioc, [&s] { s.readNext(); });
}

WsTestClient::~WsTestClient() {
    auto& s = *impl_;
    net::post(s.ioc, [&s] {
        beast::error_code ignored;
        beast::get_lowest_layer(s.ws).socket().close(ignored);
        // With the guard gone and a pending read aborted by the close, run() has nothing left and
        // returns, which lets the join finish.
        s.work.reset();
    });
    s.thread.join();
}

bool WsTestClient::send(const std::string& text, bool binary) {
    auto& s = *impl_;
    std::promise<bool> done;
    auto result = done.get_future();
    // The references stay valid because get() below waits for the write's handler. Call this from
    // one thread at a time: Beast allows one write in progress per stream.
    net::post(s.ioc, [&s, &text, binary, &done] {
        s.ws.binary(binary);
        s.ws.async_write(net::buffer(text), [&done](beast::error_code ec, std::size_t) { done.set_value(!ec); });
    });
    return result.get();
}

void WsTestClient::closeWith(unsigned short code, const std::string& reason) {
    auto& s = *impl_;
    std::promise<void> done;
    net::post(s.ioc, [&s, code, reason, &done] {
        s.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                         [&done](beast::error_code) { done.set_value(); });
    });
    done.get_future().wait_for(std::chrono::seconds(5));
}

std::optional<Frame> WsTestClient::next(std::chrono::milliseconds timeout) {
    auto& s = *impl_;
    std::unique_lock lock(s.mutex);
    if (!s.cv.wait_for(lock, timeout, [&s] { return !s.frames.empty() || s.closed; })) return std::nullopt;
    // Frames that came before the close are still handed out; only then does a closed connection
    // give nullopt, as a time-out does above.
    if (s.frames.empty()) return std::nullopt;
    Frame frame = std::move(s.frames.front());
    s.frames.pop_front();
    return frame;
}

bool WsTestClient::waitClosed(std::chrono::milliseconds timeout) {
    auto& s = *impl_;
    std::unique_lock lock(s.mutex);
    // Only a failed read sets closed, so with autoRead off this waits out the whole time and
    // returns false.
    return s.cv.wait_for(lock, timeout, [&s] { return s.closed; });
}

std::pair<unsigned short, std::string> WsTestClient::closeReason() {
    std::lock_guard lock(impl_->mutex);
    return {impl_->closeCode, impl_->closeText};
}

std::size_t WsTestClient::pending() {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames.size();
}

}  // namespace orva::test
