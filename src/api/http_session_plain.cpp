#include "api/http_session.hpp"

namespace orva {

void ClientCommunication::Impl::admitPlain(std::string peer, tcp::socket socket) {
    admit(std::make_shared<api_http::HttpSession<beast::tcp_stream>>(*this, std::move(peer), std::move(socket)));
}

}  // namespace orva
