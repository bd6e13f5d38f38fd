// The TLS session's closing handshake, apart from its writes: the two together came near a
// minute in the sanitizer build.
#include "api/websocket_listener_session.hpp"

namespace orva::api_ws {

template void Session<TlsWsStream>::sendClose(unsigned short code, const std::string& reason);

}  // namespace orva::api_ws
