// The TLS session's WebSocket opening handshake, apart from the TLS one: the two together were
// the slowest unit of the sanitizer build.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void Session<TlsWsStream>::acceptWebsocket();

}  // namespace orva::api_ws
