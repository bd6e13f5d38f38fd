// The plain web UI session's answers made here (files apart), answer heads, and the connection's end.
#include "web/web_session.hpp"

namespace orva {

ORVA_WEB_SESSION_ANSWERS(, PlainWebSession, PlainStream)

}  // namespace orva
