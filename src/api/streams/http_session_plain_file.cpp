// The plain API session's file answers.
#include "api/http_session.hpp"

namespace orva {

ORVA_API_SESSION_FILES(, PlainHttpSession)

}  // namespace orva
