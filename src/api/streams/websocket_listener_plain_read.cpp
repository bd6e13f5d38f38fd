// The plain session's reads.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void Session<PlainWsStream>::opened();
template void Session<PlainWsStream>::readPiece();

}  // namespace orva::api_ws
