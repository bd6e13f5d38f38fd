// The TLS web UI session's relay of POST "/" to the API.
#include "web/web_session.hpp"

namespace orva {

ORVA_WEB_SESSION_RELAY(, TlsWebSession)

}  // namespace orva
