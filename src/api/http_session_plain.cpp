// The plain API session's admission and reads.
#include "api/http_session.hpp"

namespace orva {

// Both arguments are moved into the session, and admit receives it as a shared pointer, the same
// route admitTls takes.
void ClientCommunication::Impl::admitPlain(std::string peer, tcp::socket socket) {
    admit(std::make_shared<api_http::PlainHttpSession>(*this, std::move(peer), std::move(socket)));
}

// Explicit instantiation emits these template members in this object file; each may be
// instantiated this way only once in the program.
template void api_http::HttpSession<api_http::PlainStream>::firstByte(beast::error_code);
template void http_serving::SessionBase<api_http::PlainHttpSession, api_http::PlainStream>::readHeader(std::size_t);
template void http_serving::SessionBase<api_http::PlainHttpSession, api_http::PlainStream>::continueThenReadBody();
template void http_serving::SessionBase<api_http::PlainHttpSession, api_http::PlainStream>::readBody();
template void http_serving::SessionBase<api_http::PlainHttpSession, api_http::PlainStream>::awaitNextRequest();

}  // namespace orva
