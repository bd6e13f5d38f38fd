// The plain session's writes and closing handshake.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void Session<PlainWsStream>::write();
template void Session<PlainWsStream>::sendClose(unsigned short code, const std::string& reason);

}  // namespace orva::api_ws
