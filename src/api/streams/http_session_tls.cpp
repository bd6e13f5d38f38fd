// The TLS API session's admission, handshake and reads.
#include "api/http_session.hpp"

namespace orva {

void ClientCommunication::Impl::admitTls(std::string peer, tcp::socket socket) {
    admit(std::make_shared<api_http::TlsHttpSession>(*this, std::move(peer), std::move(socket), *tls));
}

ORVA_API_SESSION_READS(, TlsHttpSession, TlsStream)

}  // namespace orva
