// The TLS session's opening handshakes.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void TlsSession::start();
template void TlsSession::acceptWebsocket();

}  // namespace orva::api_ws
