// The TLS web UI session's file answers (pages' assets, the diagnostic bundle, logs).
#include "web/web_session.hpp"

namespace orva {

template void web_ui::WebSession<web_ui::TlsStream>::sendFile(WebAnswer);
template void http_serving::SessionBase<web_ui::TlsWebSession, web_ui::TlsStream>::writeMessage(
    const std::shared_ptr<web_ui::FileResponse>&, std::chrono::milliseconds);

}  // namespace orva
