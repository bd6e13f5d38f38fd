// The plain web UI session's reads.
#include "web/web_session.hpp"

namespace orva {

// Instantiates for PlainStream, in this one translation unit, the session's start, its header and
// body reads, and the wait for the next request on the same connection.
template void web_ui::WebSession<web_ui::PlainStream>::start();
template void http_serving::SessionBase<web_ui::PlainWebSession, web_ui::PlainStream>::readHeader(std::size_t);
template void http_serving::SessionBase<web_ui::PlainWebSession, web_ui::PlainStream>::continueThenReadBody();
template void http_serving::SessionBase<web_ui::PlainWebSession, web_ui::PlainStream>::readBody();
template void http_serving::SessionBase<web_ui::PlainWebSession, web_ui::PlainStream>::awaitNextRequest();

}  // namespace orva
