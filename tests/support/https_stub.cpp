/*
 * Runs a small TLS server on its own threads, so that HTTPS clients can be tested against scripted
 * answers. The constructor makes the certificates, binds a port and starts the accept thread,
 * which gives each connection a thread that answers one request and closes. Tests change routes
 * and read counters from their own threads while requests run, so the shared state sits behind one
 * mutex, with a condition variable for held answers. Stopping sets a flag, shuts the sockets down
 * to wake blocked threads and joins them before anything they use is destroyed.
 */
#include "support/https_stub.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orva::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before
    // BIO_free.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Without a cipher or passphrase the key is written unencrypted, and the TLS context can load
    // it without a password callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Values such as "hash" and "keyid" are worked out from the certificates in this context, so
    // the subject's public key must already be set, and the issuer's key identifier must exist
    // before a certificate that refers to it is extended.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("cannot make a certificate extension");
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so this one still has to be freed here.
    X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* key, long serial, const char* commonName) {
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from a minute ago, so a slight difference between clocks does not make it "not yet
    // valid", until 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return cert;
}

struct Credentials {
    std::string caPem;
    std::string certificatePem;
    std::string keyPem;
};

// A CA and a server certificate for 127.0.0.1 that it signed.
Credentials makeCredentials() {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    X509* ca = newCertificate(caKey, 1, "OrvaLINK test CA");
    // Issuer and subject are the same name: the CA signs itself.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    // The signature covers all the fields and extensions, so signing comes last; a later change
    // would invalidate it.
    X509_sign(ca, caKey, EVP_sha256());

    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = newCertificate(key, 2, "127.0.0.1");
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    addExtension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, ca, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, ca, NID_ext_key_usage, "serverAuth");
    // A client that connects by address checks it against an IP entry here, which a DNS entry or
    // the common name does not replace.
    addExtension(cert, ca, NID_subject_alt_name, "IP:127.0.0.1");
    addExtension(cert, ca, NID_authority_key_identifier, "keyid:always");
    X509_sign(cert, caKey, EVP_sha256());

    // The CA's private key is not exported: it is freed below, and nothing more can be signed with
    // it.
    Credentials credentials{pemOf(ca), pemOf(cert), pemOf(key)};
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    return credentials;
}

// The body is shared, not copied, when a route is handed to a connection thread; an answer under
// way keeps its body even if the route is replaced or removed meanwhile.
struct Route {
    StubRoute route;
    std::shared_ptr<const std::string> body;
};

}  // namespace

struct HttpsStub::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::filesystem::path folder;
    std::filesystem::path caFile;
    int port = 0;

    // Guards the flags, maps, socket list and connection threads below; the connection counter is
    // atomic and is read without it.
    mutable std::mutex mutex;
    std::condition_variable released;
    bool releasing = false;
    bool stopping = false;
    std::map<std::string, Route> routes;
    std::map<std::string, int> hits;
    // Descriptors of the connections being served. The sockets belong to their threads; stop()
    // only uses these numbers to shut them down.
    std::vector<int> openSockets;
    std::atomic<int> connections{0};
    std::thread acceptThread;
    std::vector<std::thread> connectionThreads;

    void acceptLoop() {
        for (;;) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            std::lock_guard lock(mutex);
            // Checked under the same lock that stop() holds while it sets the flag and walks
            // openSockets. A connection accepted at that moment is therefore either listed in time
            // to be shut down or dropped here.
            if (stopping) return;
            if (ec) continue;
            // Counted before the TLS handshake, so a client that then refuses the certificate
            // still adds one connection, but no hit.
            ++connections;
            openSockets.push_back(socket.native_handle());
            connectionThreads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    std::optional<Route> routeFor(const std::string& target) {
        // The query is no part of the key: "/a?x=1" has its '?' at 2 and gives "/a". Without a '?'
        // the whole target is kept.
        const std::string path = target.substr(0, target.find('?'));
        std::lock_guard lock(mutex);
        // Counted before the lookup, so requests answered with 404 count too.
        ++hits[path];
        const auto found = routes.find(path);
        if (found == routes.end()) return std::nullopt;
        return found->second;
    }

    // False when the stub stopped while the answer was held.
    bool waitForRelease() {
        std::unique_lock lock(mutex);
        // Testing the flags first means an answer that reaches its hold after release() does not
        // wait.
        released.wait(lock, [this] { return releasing || stopping; });
        return !stopping;
    }

    void serve(tcp::socket socket) {
        const int fd = socket.native_handle();
        try {
            // The stream only refers to the socket, which therefore stays open past the try block
            // until the function returns.
            asio::ssl::stream<tcp::socket&> stream(socket, tls);
            stream.handshake(asio::ssl::stream_base::server);
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(stream, buffer, request);
            const std::optional<Route> route = routeFor(std::string(request.target()));
            Route answer =
                route.value_or(Route{StubRoute{404, {}, {}, {}, {}, {}}, std::make_shared<std::string>("not found")});
            http::response<http::empty_body> header{static_cast<http::status>(answer.route.status), 11};
            header.set(http::field::server, "orva-test-stub");
            header.set(http::field::connection, "close");
            // These may replace the two headers set above; the location and length that follow
            // replace any given here.
            for (const auto& [name, value] : answer.route.headers) header.set(name, value);
            if (!answer.route.location.empty()) header.set(http::field::location, answer.route.location);
            header.content_length(answer.route.announcedLength.value_or(answer.body->size()));
            http::response_serializer<http::empty_body> serializer{header};
            // Only the header goes out through the serializer. The body is written by hand below,
            // so that it can pause at an exact byte or end short of the announced length.
            http::write_header(stream, serializer);
            const std::string& body = *answer.body;
            std::size_t sent = 0;
            constexpr std::size_t kSlice = 1 << 20;
            while (sent < body.size()) {
                std::size_t slice = std::min(kSlice, body.size() - sent);
                // Cuts a slice so that one ends exactly at the hold. With a 3 MiB body held after
                // 1,500,000 bytes, the first slice is 1,048,576 and the second 451,424; then the
                // thread waits.
                if (answer.route.holdAfter && sent < *answer.route.holdAfter)
                    slice = std::min(slice, *answer.route.holdAfter - sent);
                asio::write(stream, asio::buffer(body.data() + sent, slice));
                sent += slice;
                if (answer.route.holdAfter && sent == *answer.route.holdAfter && !waitForRelease()) break;
            }
            boost::system::error_code ignored;
            stream.shutdown(ignored);
        } catch (const std::exception&) {
            // A client that went away or refused the certificate.
        }
        std::lock_guard lock(mutex);
        // Runs before the socket parameter is destroyed and its descriptor closed. Otherwise
        // stop() could shut down an unrelated socket that had been given the same number.
        std::erase(openSockets, fd);
    }
};

HttpsStub::HttpsStub() : impl_(std::make_unique<Impl>()) {
    const Credentials credentials = makeCredentials();
    std::string pattern = (std::filesystem::temp_directory_path() / "orva-https-stub-XXXXXX").string();
    impl_->folder = ::mkdtemp(pattern.data());
    impl_->caFile = impl_->folder / "test-ca.pem";
    std::ofstream(impl_->caFile) << credentials.caPem;
    impl_->tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    impl_->tls.use_certificate_chain(asio::buffer(credentials.certificatePem));
    impl_->tls.use_private_key(asio::buffer(credentials.keyPem), asio::ssl::context::pem);
    // Port 0 lets the kernel choose a free port, which is read back once the socket is bound.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Started last, since the loop uses the acceptor and the TLS context at once.
    impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

HttpsStub::~HttpsStub() {
    // Joins the threads, which use impl_, before it is destroyed.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(impl_->folder, ec);
}

int HttpsStub::port() const { return impl_->port; }
std::string HttpsStub::baseUrl() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const std::filesystem::path& HttpsStub::caFile() const { return impl_->caFile; }

void HttpsStub::set(const std::string& path, StubRoute route) {
    // The body moves into shared storage before the lock is taken, and the route keeps an empty
    // one.
    auto body = std::make_shared<const std::string>(std::move(route.body));
    route.body.clear();
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = Route{std::move(route), std::move(body)};
}

void HttpsStub::remove(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.erase(path);
}

int HttpsStub::hits(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->hits.find(path);
    return found == impl_->hits.end() ? 0 : found->second;
}

int HttpsStub::connections() const { return impl_->connections.load(); }

void HttpsStub::release() {
    {
        // Changing the flag under the mutex keeps a waiter from missing the notification between
        // its check and its sleep. Nothing sets the flag back.
        std::lock_guard lock(impl_->mutex);
        impl_->releasing = true;
    }
    impl_->released.notify_all();
}

void HttpsStub::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        // A second call returns at once, so the destructor may follow an explicit stop().
        if (impl_->stopping) return;
        impl_->stopping = true;
        // Wakes the blocking accept and reads.
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (const int fd : impl_->openSockets) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->released.notify_all();
    // The accept thread is the only one that adds connection threads; once it has ended, the list
    // is final.
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    {
        std::lock_guard lock(impl_->mutex);
        threads = std::move(impl_->connectionThreads);
    }
    // Joined without the mutex, because each connection thread takes it at its end and would
    // otherwise deadlock with this one.
    for (auto& thread : threads) thread.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

}  // namespace orva::test
