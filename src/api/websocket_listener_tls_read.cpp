// The TLS session's reads.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void TlsSession::opened();
template void TlsSession::read();

}  // namespace orva::api_ws
