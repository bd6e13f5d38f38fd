// The TLS session's writes and closing handshake.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void Session<TlsWsStream>::write();
template void Session<TlsWsStream>::closeNormally(unsigned short code, const std::string& reason);

}  // namespace orva::api_ws
