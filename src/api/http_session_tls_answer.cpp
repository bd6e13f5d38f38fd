// The TLS API session's answers, the heads of file answers, and the connection's end.
#include "api/http_session.hpp"

namespace orva {

template void http_serving::SessionBase<api_http::TlsHttpSession, api_http::TlsStream>::writeMessage(
    const std::shared_ptr<api_http::StringResponse>&, std::chrono::milliseconds);
template void http_serving::SessionBase<api_http::TlsHttpSession, api_http::TlsStream>::writeHead(
    const api_http::EmptyResponse&, void (api_http::TlsHttpSession::*)(), std::chrono::milliseconds);
template void http_serving::SessionBase<api_http::TlsHttpSession, api_http::TlsStream>::shutdown();

}  // namespace orva
