#include "api/http_session.hpp"

namespace orva {

void ClientCommunication::Impl::admitTls(std::string peer, tcp::socket socket) {
    admit(std::make_shared<api_http::HttpSession<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(peer),
                                                                                        std::move(socket), *tls));
}

}  // namespace orva
