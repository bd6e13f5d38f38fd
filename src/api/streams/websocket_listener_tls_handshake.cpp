// The TLS session's opening handshakes.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void Session<TlsWsStream>::start();
template void Session<TlsWsStream>::acceptWebsocket();

}  // namespace orva::api_ws
