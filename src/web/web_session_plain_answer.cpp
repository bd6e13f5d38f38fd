// The plain web UI session's answers made here (files apart), answer heads, and the connection's end.
#include "web/web_session.hpp"

namespace orva {

template void web_ui::WebSession<web_ui::PlainStream>::send(WebAnswer);
template void web_ui::WebSession<web_ui::PlainStream>::sendHead(const WebAnswer&, std::uint64_t);
template void http_serving::SessionBase<web_ui::PlainWebSession, web_ui::PlainStream>::writeMessage(
    const std::shared_ptr<web_ui::StringResponse>&, std::chrono::milliseconds);
template void http_serving::SessionBase<web_ui::PlainWebSession, web_ui::PlainStream>::writeHead(
    const web_ui::EmptyResponse&, void (web_ui::PlainWebSession::*)(), std::chrono::milliseconds);
template void http_serving::SessionBase<web_ui::PlainWebSession, web_ui::PlainStream>::shutdown();

}  // namespace orva
