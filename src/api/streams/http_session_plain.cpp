// The plain API session's admission and reads.
#include "api/http_session.hpp"

namespace orva {

void ClientCommunication::Impl::admitPlain(std::string peer, tcp::socket socket) {
    admit(std::make_shared<api_http::PlainHttpSession>(*this, std::move(peer), std::move(socket)));
}

ORVA_API_SESSION_READS(, PlainHttpSession, PlainStream)

}  // namespace orva
