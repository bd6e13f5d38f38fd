// TLS on the WebSocket listener: used when both certificate files exist, plain otherwise.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "unit/api/self_signed_certificate.hpp"
#include "unit/api/websocket_test_fixture.hpp"

namespace orva::test {
namespace {

class WebsocketTlsTest : public WebsocketFixture {
protected:
    // The folder sits beside the WebSocket settings file. Creating it again is harmless, so a test
    // may call this once for each path.
    std::filesystem::path certDir() {
        auto dir = websocketFile().parent_path() / "certificates";
        std::filesystem::create_directories(dir);
        return dir;
    }
};

TEST_F(WebsocketTlsTest, BothFilesGiveTlsAndPlainClientsFail) {
    options.certFile = certDir() / "cert.pem";
    options.keyFile = certDir() / "key.pem";
    writeSelfSignedCertificate(options.certFile, options.keyFile);
    startServer(false);
    ASSERT_TRUE(socket->usesTls());

    namespace net = boost::asio;
    namespace beast = boost::beast;
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    // The certificate is self-signed, so no authority vouches for it and checking it would end the
    // handshake.
    ctx.set_verify_mode(net::ssl::verify_none);
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
    beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // The layers come up from the inside out: TCP is connected, TLS is agreed on top of it, and
    // only then does the WebSocket upgrade travel, already encrypted.
    ws.next_layer().handshake(net::ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/");
    beast::flat_buffer buffer;
    ws.read(buffer);
    // The client has sent no message yet, so this first frame is one the server sends on its own.
    EXPECT_EQ(parseFrame(Frame{beast::buffers_to_string(buffer.data()), false}).value("Request", ""), "checkUpdate");
    ws.close(beast::websocket::close_code::normal);

    // The same port is now approached without TLS, which has to fail while the client is being
    // constructed.
    EXPECT_THROW(WsTestClient plain(port), std::exception);
}

TEST_F(WebsocketTlsTest, OneFileMissingGivesPlain) {
    options.certFile = certDir() / "cert.pem";
    options.keyFile = certDir() / "key.pem";
    writeSelfSignedCertificate(options.certFile, options.keyFile);
    // The certificate that stays behind is a good one, so only the missing key can be the reason
    // for plain mode.
    std::filesystem::remove(options.keyFile);
    startServer(false);
    EXPECT_FALSE(socket->usesTls());
    // A plain listener must also answer, not merely report that it has no TLS.
    auto client = admittedClient();
    client->send(R"({"Request": "getVersion"})");
    EXPECT_TRUE(client->next());
}

}  // namespace
}  // namespace orva::test
