/*
 * Plays back prepared replies in order; read and read_single share current_response_index, but
 * read consumes the stored bytes while read_single returns a copy of the current entry.
 */
#include "link/fake_connection.hpp"

#include <stdexcept>

namespace orva {

Bytes FakeConnection::read(int /*timeout*/) {
    if (current_response_index >= returnValues.size()) return {};
    Bytes& current = returnValues[current_response_index];
    // A 100-byte reply comes as 64 and then 36 bytes, and the second read moves the index on.
    const std::size_t n = std::min<std::size_t>(64, current.size());
    Bytes taken(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(n));
    current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(n));
    if (current.empty()) ++current_response_index;
    return taken;
}

Bytes FakeConnection::read_single(std::string_view command, bool add_to_Log, int timeout) {
    write(command, timeout, add_to_Log);
    if (current_response_index >= returnValues.size()) throw std::out_of_range("list index out of range");
    return returnValues[current_response_index++];
}

}  // namespace orva
