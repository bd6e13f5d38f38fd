/*
 * Finds and loads the certificate pair for TLS, and turns a socket's peer into address text.
 * certificateFilesIn() checks only that both files exist; whether they can be used shows when
 * serverTlsContext() loads them.
 */
#include "serving/server_parts.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/logger.hpp"

namespace orva {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

std::optional<CertificateFiles> certificateFilesIn(const std::filesystem::path& folder) {
    CertificateFiles files{folder / "cert.pem", folder / "key.pem"};
    std::error_code ec;
    // With the error_code overload, a lookup that fails counts as a missing file instead of
    // throwing.
    if (!std::filesystem::exists(files.certificate, ec) || !std::filesystem::exists(files.key, ec)) return std::nullopt;
    return files;
}

net::ssl::context serverTlsContext(const CertificateFiles& files) {
    net::ssl::context tls(net::ssl::context::tls_server);
    tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3);
    tls.use_certificate_chain_file(files.certificate.string());
    tls.use_private_key_file(files.key.string(), net::ssl::context::pem);
    return tls;
}

net::ssl::context loadServerTls(const CertificateFiles& files, const char* name) {
    try {
        return serverTlsContext(files);
    } catch (const std::exception& e) {
        logger().error(name, "could not load its certificate:", e.what());
        throw;
    }
}

std::string socketPeerAddress(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = endpoint.address();
    // On a dual-stack socket an IPv4 client appears in mapped form; unwrapping it gives the same
    // text as an IPv4 socket would.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

}  // namespace orva
