// The plain API session's file answers.
#include "api/http_session.hpp"

namespace orva {

template void api_http::HttpSession<api_http::PlainStream>::startFile(api_http::Outcome&);
template void api_http::HttpSession<api_http::PlainStream>::pump();
template void api_http::HttpSession<api_http::PlainStream>::finishFile();

}  // namespace orva
