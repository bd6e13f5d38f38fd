// The TLS session's reads.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void Session<TlsWsStream>::opened();
template void Session<TlsWsStream>::readPiece();

}  // namespace orva::api_ws
