// The TLS API session's admission, handshake and reads.
#include "api/http_session.hpp"

namespace orva {

// The session also takes what tls points to, so tls must be set before a socket comes here.
void ClientCommunication::Impl::admitTls(std::string peer, tcp::socket socket) {
    admit(std::make_shared<api_http::TlsHttpSession>(*this, std::move(peer), std::move(socket), *tls));
}

// These emit the TLS stream's counterparts of the members the plain unit instantiates, so the two
// lists change together.
template void api_http::HttpSession<api_http::TlsStream>::firstByte(beast::error_code);
template void http_serving::SessionBase<api_http::TlsHttpSession, api_http::TlsStream>::readHeader(std::size_t);
template void http_serving::SessionBase<api_http::TlsHttpSession, api_http::TlsStream>::continueThenReadBody();
template void http_serving::SessionBase<api_http::TlsHttpSession, api_http::TlsStream>::readBody();
template void http_serving::SessionBase<api_http::TlsHttpSession, api_http::TlsStream>::awaitNextRequest();

}  // namespace orva
