/*
 * Starts a real server and talks to it over sockets, to check how the certificate folder decides
 * between TLS and plain HTTP. The fixture gives each test its own folder and a dispatcher that
 * knows one command. A test fills the folder first, builds the server with make() and then calls
 * initialize(), where the choice takes effect. With both PEM files the server speaks TLS, with the
 * key absent it speaks plain HTTP, and with an unusable key initialize() throws.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "api/api_settings.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "serving/worker_pool.hpp"
#include "sim/log_capture.hpp"
#include "unit/api/http_test_client.hpp"
#include "unit/api/self_signed_certificate.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;
using Json = Request::Json;

// Answers with a fixed text and needs no token, so a reply depends on transport and dispatch alone
// and its body can be compared whole.
class Version : public Action {
public:
    Version() {
        setName("getVersion");
        setTokenRequire(EtokenRequireLevel::NeverRequire);
    }
    void execute(Request& r, const ActionExtras&) override { r.add_to_Response(Json{{"Response", "1.2.3"}}); }
};

void writeCertificate(const fs::path& dir) { test::writeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem"); }

class HttpsServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Only "echo" is overridden; other keys get the default the caller passed. An echo in the
        // answers would break the exact body comparisons.
        setApiSettingReader([](const std::string& key, const Json& def) { return key == "echo" ? Json(false) : def; });
        dir = fs::temp_directory_path() / ("orva-tls-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left over under the same process id and test name could hold a certificate pair
        // and change the mode the server picks.
        fs::remove_all(dir);
        fs::create_directories(dir);
        dispatcher =
            std::make_unique<InterpretInterface>(std::vector<std::shared_ptr<Action>>{std::make_shared<Version>()});
    }
    void TearDown() override {
        // The reader is shared by the whole process, so the override must not outlive the test.
        setApiSettingReader({});
        fs::remove_all(dir);
    }
    // Leaves initialize() to the test, so that the files and the log capture can be in place
    // first. Port 0 lets the system choose a free port, which the tests read back with port(). The
    // server is a local of the test body and so is gone before the dispatcher and the workers it
    // was given.
    std::unique_ptr<ClientCommunication> make() {
        ClientCommunicationOptions options;
        options.certificateDir = dir;
        options.requestTimeout = std::chrono::milliseconds(500);
        return std::make_unique<ClientCommunication>(0, *dispatcher, workers, options);
    }

    fs::path dir;
    WorkerPool workers{2};
    std::unique_ptr<InterpretInterface> dispatcher;
};

TEST_F(HttpsServer, CertificatePairInTheFolderMeansTls) {
    writeCertificate(dir);
    auto server = make();
    sim::LogCapture log;
    server->initialize();
    EXPECT_TRUE(server->usesTls());
    EXPECT_TRUE(log.contains("Starting TCP server with SSL"));

    // A client that never starts its handshake does not hold up the others.
    test::RawConnection stalled(server->port());

    test::RawConnection raw(server->port());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, raw.fd());
    // The client context keeps OpenSSL's default of not verifying the peer, so the self-signed
    // certificate does not stop the handshake.
    ASSERT_EQ(SSL_connect(ssl), 1);
    // Two requests on one connection: the first keeps it, the second closes it.
    const std::string request = test::postText(R"({"Request": "getVersion"})");
    const std::string last = test::postText(R"({"Request": "getVersion"})", "Connection: close\r\n");
    std::string answer;
    char buffer[4096];
    const auto expected = std::string(R"({"Request": "getVersion", "Status": "ok", "Response": "1.2.3"})");
    ASSERT_GT(SSL_write(ssl, request.data(), static_cast<int>(request.size())), 0);
    // An answer may arrive in pieces, and the connection stays open after it, so the expected body
    // itself marks the end of reading.
    while (answer.find(expected) == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        ASSERT_GT(n, 0) << "the first answer ended its connection";
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_GT(SSL_write(ssl, last.data(), static_cast<int>(last.size())), 0);
    std::string second;
    // Here the end of the stream is the end mark: SSL_read() gives 0 or less once the server has
    // closed, as the second request asked.
    for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) second.append(buffer, static_cast<std::size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    const auto parsed = test::parseAnswer(answer, false);
    EXPECT_EQ(parsed.status, 200);
    EXPECT_EQ(parsed.body, expected);
    const auto closing = test::parseAnswer(second, true);
    EXPECT_EQ(closing.status, 200);
    EXPECT_EQ(closing.body, expected);
    EXPECT_EQ(closing.header("Connection"), "close");

    // Plain HTTP to the TLS port gets no answer.
    EXPECT_EQ(
        test::roundTrip(server->port(), test::postText(R"({"Request": "getVersion"})"), std::chrono::seconds(2)).status,
        0);
}

TEST_F(HttpsServer, OneFileMissingMeansPlainHttpAndABrokenPairIsAnError) {
    writeCertificate(dir);
    fs::remove(dir / "key.pem");
    {
        auto server = make();
        sim::LogCapture log;
        server->initialize();
        EXPECT_FALSE(server->usesTls());
        EXPECT_TRUE(log.contains("Starting TCP server without SSL"));
        EXPECT_EQ(test::post(server->port(), R"({"Request": "getVersion"})").status, 200);
    }
    // cert.pem is still there from the start of the test, so the folder again holds both names,
    // now with a key that is no PEM text.
    std::FILE* k = std::fopen((dir / "key.pem").c_str(), "w");
    std::fputs("not a key", k);
    std::fclose(k);
    auto server = make();
    EXPECT_ANY_THROW(server->initialize());  // no silent fallback to plain text
}

}  // namespace
}  // namespace orva
