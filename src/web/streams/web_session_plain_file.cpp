// The plain web UI session's file answers (pages' assets, the diagnostic bundle, logs).
#include "web/web_session.hpp"

namespace orva {

ORVA_WEB_SESSION_FILES(, PlainWebSession, PlainStream)

}  // namespace orva
