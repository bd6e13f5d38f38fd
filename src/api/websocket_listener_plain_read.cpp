// The plain session's reads.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void PlainSession::opened();
template void PlainSession::read();

}  // namespace orva::api_ws
