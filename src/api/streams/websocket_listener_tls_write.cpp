// The TLS session's writes.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void Session<TlsWsStream>::write();

}  // namespace orva::api_ws
