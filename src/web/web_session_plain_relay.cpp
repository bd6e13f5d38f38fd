// The plain web UI session's relay of POST "/" to the API.
#include "web/web_session.hpp"

namespace orva {

template void web_ui::WebSession<web_ui::PlainStream>::forward();
template void web_ui::WebSession<web_ui::PlainStream>::relayHead();
template void web_ui::WebSession<web_ui::PlainStream>::relayBody();
template void web_ui::WebSession<web_ui::PlainStream>::finishRelay();

}  // namespace orva
