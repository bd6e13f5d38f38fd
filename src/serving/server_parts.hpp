#pragma once
// What the HTTP servers of the service share: TLS from the certificates folder and the socket
// peer's address. Asio header: included by server sources only.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace orva {

struct CertificateFiles {
    std::filesystem::path certificate;  // "cert.pem": the certificate chain
    std::filesystem::path key;          // "key.pem"
};

// Both files of `folder`, or none when either is missing: then the server speaks plain HTTP.
std::optional<CertificateFiles> certificateFilesIn(const std::filesystem::path& folder);

// A server context of the two files; throws when they cannot be loaded.
boost::asio::ssl::context serverTlsContext(const CertificateFiles& files);
// The same for the server `name`, which logs a failure once ("<name> could not load its
// certificate:") before it throws.
boost::asio::ssl::context loadServerTls(const CertificateFiles& files, const char* name);

// The socket peer's address as text (an IPv4-mapped IPv6 peer as IPv4), "" when unknown.
std::string socketPeerAddress(const boost::asio::ip::tcp::socket& socket);

}  // namespace orva
