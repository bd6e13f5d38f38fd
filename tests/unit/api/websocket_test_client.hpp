#pragma once
// A WebSocket client for tests on loopback: its own io thread reads every frame into a queue, so
// a test waits for the next frame with a time-out, and learns how the server closed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace orva::test {

struct Frame {
    std::string data;
    bool binary = false;
};

class WsTestClient {
public:
    using tcp = boost::asio::ip::tcp;

    // Connects and completes the opening handshake; `receiveBuffer` > 0 shrinks the socket's
    // receive buffer and `autoRead` false never reads (a client that stops reading).
    explicit WsTestClient(unsigned short port, bool autoRead = true, int receiveBuffer = 0)
        : ws_(ioc_) {
        namespace beast = boost::beast;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.open(tcp::v4());
        if (receiveBuffer > 0) socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1", "/");
        beast::get_lowest_layer(ws_).expires_never();
        work_.emplace(ioc_.get_executor());
        thread_ = std::thread([this] { ioc_.run(); });
        if (autoRead) boost::asio::post(ioc_, [this] { readNext(); });
    }

    ~WsTestClient() {
        boost::asio::post(ioc_, [this] {
            boost::beast::error_code ignored;
            boost::beast::get_lowest_layer(ws_).socket().close(ignored);
            work_.reset();
        });
        thread_.join();
    }

    bool send(const std::string& text, bool binary = false) {
        std::promise<bool> done;
        auto result = done.get_future();
        boost::asio::post(ioc_, [this, &text, binary, &done] {
            ws_.binary(binary);
            ws_.async_write(boost::asio::buffer(text), [&done](boost::beast::error_code ec, std::size_t) {
                done.set_value(!ec);
            });
        });
        return result.get();
    }

    // Closes with a close code, as a well-behaved client does.
    void closeWith(unsigned short code, const std::string& reason = {}) {
        std::promise<void> done;
        boost::asio::post(ioc_, [this, code, reason, &done] {
            ws_.async_close(boost::beast::websocket::close_reason(
                                static_cast<boost::beast::websocket::close_code>(code), reason),
                            [&done](boost::beast::error_code) { done.set_value(); });
        });
        done.get_future().wait_for(std::chrono::seconds(5));
    }

    std::optional<Frame> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return !frames_.empty() || closed_; })) return std::nullopt;
        if (frames_.empty()) return std::nullopt;
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }

    // Waits until the server ended the connection; true when it did within `timeout`.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return closed_; });
    }
    // The close code and reason the server sent (0 when it sent none).
    std::pair<unsigned short, std::string> closeReason() {
        std::lock_guard lock(mutex_);
        return {closeCode_, closeText_};
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    void readNext() {
        ws_.async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
            std::lock_guard lock(mutex_);
            if (ec) {
                closed_ = true;
                if (ec == boost::beast::websocket::error::closed) {
                    closeCode_ = ws_.reason().code;
                    closeText_ = std::string(ws_.reason().reason.c_str());
                }
                cv_.notify_all();
                return;
            }
            frames_.push_back({boost::beast::buffers_to_string(buffer_.data()), ws_.got_binary()});
            buffer_.consume(buffer_.size());
            cv_.notify_all();
            readNext();
        });
    }

    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Frame> frames_;
    bool closed_ = false;
    unsigned short closeCode_ = 0;
    std::string closeText_;
};

}  // namespace orva::test
