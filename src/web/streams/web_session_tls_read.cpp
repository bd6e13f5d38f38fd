// The TLS web UI session's handshake and reads.
#include "web/web_session.hpp"

namespace orva {

ORVA_WEB_SESSION_READS(, TlsWebSession, TlsStream)

}  // namespace orva
