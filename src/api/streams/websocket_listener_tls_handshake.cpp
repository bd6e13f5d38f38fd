// The TLS session's TLS handshake.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void Session<TlsWsStream>::start();

}  // namespace orva::api_ws
