#pragma once
// A connection that answers from prepared replies, for command-set tests without a meter.

#include <string>
#include <vector>

#include "link/connection_interface.hpp"

namespace orva {

class FakeConnection : public ConnectionInterface {
public:
    explicit FakeConnection(std::vector<Bytes> returnValues) : returnValues(std::move(returnValues)) {}
    explicit FakeConnection(Bytes single) : returnValues{std::move(single)} {}

    using ConnectionInterface::write;
    void write(std::span<const std::uint8_t> command, int = 4000, bool = true) override {
        written_commands.push_back(latin1(command));
    }
    Bytes read(int timeout = 1000) override;
    void begin_transaction() override {}
    void end_transaction() override {}
    void clear_queue() override {}
    // The whole current reply; std::out_of_range once every reply is used.
    Bytes read_single(std::string_view command, bool add_to_Log = true, int timeout = 10000) override;

    std::vector<Bytes> returnValues;
    std::size_t current_response_index = 0;
    std::vector<std::string> written_commands;
};

}  // namespace orva
