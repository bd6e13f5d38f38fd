/*
 * Blocking access to the weather station's line through a Boost.Asio port. Opening and setup
 * happen in the constructor, so a caller of the factory gets a ready line or an exception. Writes
 * go through Asio, while reads wait in poll() on the native handle, which gives them a time limit
 * that a plain blocking read lacks. After close() a read throws and discardInput() does nothing.
 */
#include "discovery/meteo_serial_port.hpp"

#include <poll.h>
#include <termios.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <system_error>

namespace orva {

namespace {

class MeteoSerialPort : public MeteoLine {
public:
    explicit MeteoSerialPort(const std::string& device) : port_(io_) {
        boost::system::error_code ec;
        port_.open(device, ec);
        if (ec) throw std::system_error(ec.value(), std::generic_category(), "open " + device);
        using boost::asio::serial_port_base;
        // Each option is set only while ec is clear; a later success would otherwise overwrite the
        // error of an earlier failure.
        port_.set_option(serial_port_base::baud_rate(19200), ec);
        if (!ec) port_.set_option(serial_port_base::character_size(8), ec);
        if (!ec) port_.set_option(serial_port_base::parity(serial_port_base::parity::none), ec);
        if (!ec) port_.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one), ec);
        if (!ec) port_.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none), ec);
        if (ec) throw std::system_error(ec.value(), std::generic_category(), "set up " + device);
    }

    void write(std::string_view bytes) override {
        boost::system::error_code ec;
        boost::asio::write(port_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) throw std::system_error(ec.value(), std::generic_category(), "meteo write");
    }

    std::string read(std::size_t maxBytes, std::chrono::milliseconds timeout) override {
        if (!port_.is_open()) throw std::system_error(EBADF, std::generic_category(), "meteo port closed");
        std::string data;
        // One deadline covers the whole call, so bytes trickling in do not extend it. A timeout of
        // 0 returns an empty string without polling.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (data.size() < maxBytes) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{port_.native_handle(), POLLIN, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0) {
                // A signal cut the wait short; the loop works out the remaining time again before
                // it polls.
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "meteo read");
            }
            if (ready == 0) break;
            if (pfd.revents & (POLLERR | POLLNVAL)) throw std::system_error(EIO, std::generic_category(), "meteo read");
            // poll() can report a hang-up together with POLLIN, so bytes still waiting are read
            // first and the hang-up counts only once no input is left.
            if (!(pfd.revents & POLLIN)) throw std::system_error(EIO, std::generic_category(), "meteo line hung up");
            char buffer[128];
            boost::system::error_code ec;
            // The request is capped by what the caller still wants: with maxBytes 200 and 128
            // bytes already read, it asks for at most 72.
            const std::size_t n =
                port_.read_some(boost::asio::buffer(buffer, std::min(sizeof buffer, maxBytes - data.size())), ec);
            if (ec) throw std::system_error(ec.value(), std::generic_category(), "meteo read");
            data.append(buffer, n);
        }
        return data;
    }

    void discardInput() override {
        if (port_.is_open()) ::tcflush(port_.native_handle(), TCIFLUSH);
    }

    bool isOpen() const override { return port_.is_open(); }

    void close() override {
        boost::system::error_code ec;
        port_.close(ec);
    }

private:
    // Declared before port_, which is built on it and has to be destroyed first. All calls are
    // synchronous, so the context is not run.
    boost::asio::io_context io_;
    boost::asio::serial_port port_;
};

}  // namespace

std::unique_ptr<MeteoLine> openMeteoSerialPort(const std::string& device) {
    return std::make_unique<MeteoSerialPort>(device);
}

}  // namespace orva
