// The TLS web UI session's handshake and reads.
#include "web/web_session.hpp"

namespace orva {

// Instantiates for TlsStream, in this one translation unit, the session's start, its header and
// body reads, and the wait for the next request on the same connection.
template void web_ui::WebSession<web_ui::TlsStream>::start();
template void http_serving::SessionBase<web_ui::TlsWebSession, web_ui::TlsStream>::readHeader(std::size_t);
template void http_serving::SessionBase<web_ui::TlsWebSession, web_ui::TlsStream>::continueThenReadBody();
template void http_serving::SessionBase<web_ui::TlsWebSession, web_ui::TlsStream>::readBody();
template void http_serving::SessionBase<web_ui::TlsWebSession, web_ui::TlsStream>::awaitNextRequest();

}  // namespace orva
