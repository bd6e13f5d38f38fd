#include "api/websocket_listener_session.hpp"

namespace orva {

// Wraps the socket in a TLS session for admit(); `tls` must be set beforehand.
void OrvaSocket::Server::admitTls(std::string peer, std::string clientIp, tcp::socket socket) {
    admit(std::make_shared<api_ws::TlsSession>(*this, std::move(peer), std::move(clientIp), std::move(socket), *tls));
}

}  // namespace orva
