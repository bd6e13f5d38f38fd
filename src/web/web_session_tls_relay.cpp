// The TLS web UI session's relay of POST "/" to the API.
#include "web/web_session.hpp"

namespace orva {

template void web_ui::WebSession<web_ui::TlsStream>::forward();
template void web_ui::WebSession<web_ui::TlsStream>::relayHead();
template void web_ui::WebSession<web_ui::TlsStream>::relayBody();
template void web_ui::WebSession<web_ui::TlsStream>::finishRelay();

}  // namespace orva
