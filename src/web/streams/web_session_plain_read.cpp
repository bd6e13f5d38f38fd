// The plain web UI session's reads.
#include "web/web_session.hpp"

namespace orva {

ORVA_WEB_SESSION_READS(, PlainWebSession, PlainStream)

}  // namespace orva
