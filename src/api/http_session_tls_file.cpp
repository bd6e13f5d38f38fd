// The TLS API session's file answers.
#include "api/http_session.hpp"

namespace orva {

template void api_http::HttpSession<api_http::TlsStream>::startFile(api_http::Outcome&);
template void api_http::HttpSession<api_http::TlsStream>::pump();
template void api_http::HttpSession<api_http::TlsStream>::finishFile();

}  // namespace orva
