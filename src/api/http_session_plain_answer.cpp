// The plain API session's answers, the heads of file answers, and the connection's end.
#include "api/http_session.hpp"

namespace orva {

template void http_serving::SessionBase<api_http::PlainHttpSession, api_http::PlainStream>::writeMessage(
    const std::shared_ptr<api_http::StringResponse>&, std::chrono::milliseconds);
template void http_serving::SessionBase<api_http::PlainHttpSession, api_http::PlainStream>::writeHead(
    const api_http::EmptyResponse&, void (api_http::PlainHttpSession::*)(), std::chrono::milliseconds);
template void http_serving::SessionBase<api_http::PlainHttpSession, api_http::PlainStream>::shutdown();

}  // namespace orva
