// The plain session's opening handshakes.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void Session<PlainWsStream>::start();
template void Session<PlainWsStream>::acceptWebsocket();

}  // namespace orva::api_ws
