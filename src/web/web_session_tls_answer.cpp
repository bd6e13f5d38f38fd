// The TLS web UI session's answers made here (files apart), answer heads, and the connection's end.
#include "web/web_session.hpp"

namespace orva {

template void web_ui::WebSession<web_ui::TlsStream>::send(WebAnswer);
template void web_ui::WebSession<web_ui::TlsStream>::sendHead(const WebAnswer&, std::uint64_t);
template void http_serving::SessionBase<web_ui::TlsWebSession, web_ui::TlsStream>::writeMessage(
    const std::shared_ptr<web_ui::StringResponse>&, std::chrono::milliseconds);
template void http_serving::SessionBase<web_ui::TlsWebSession, web_ui::TlsStream>::writeHead(
    const web_ui::EmptyResponse&, void (web_ui::TlsWebSession::*)(), std::chrono::milliseconds);
template void http_serving::SessionBase<web_ui::TlsWebSession, web_ui::TlsStream>::shutdown();

}  // namespace orva
