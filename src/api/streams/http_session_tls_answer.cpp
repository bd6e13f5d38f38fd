// The TLS API session's answers, the heads of file answers, and the connection's end.
#include "api/http_session.hpp"

namespace orva {

ORVA_API_SESSION_ANSWERS(, TlsHttpSession, TlsStream)

}  // namespace orva
