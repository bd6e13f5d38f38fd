// The plain session's opening handshakes.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void PlainSession::start();
template void PlainSession::acceptWebsocket();

}  // namespace orva::api_ws
