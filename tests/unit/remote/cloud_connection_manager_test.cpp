// The cloud link's transport over loopback TLS: who it trusts, its failed attempts and their
// waits, short and long connections, and close() at every stage.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "remote/cloud_connection_manager.hpp"
#include "support/blackhole.hpp"
#include "support/loopback.hpp"
#include "unit/remote/cloud_fixture.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::logShows;

// Holds each connection until the service ends it, the link closes or a read fails.
struct HoldingHandler {
    // Atomic, because the handler raises it on the link's own thread while a test reads it. It is
    // never lowered, so it counts the connections ever handed over, not the ones open now.
    std::atomic<int> connections{0};
    ConnectionManager::Handler get() {
        // The lambda keeps a bare `this`, so the holder has to outlive every link that was given
        // it.
        return [this](CloudStream& stream) {
            ++connections;
            std::uint8_t buffer[256];
            while (stream.running()) {
                try {
                    // The bytes are dropped. Zero means the service ended the connection, and
                    // returning hands it back to the link. A timeout is no end: the loop just
                    // looks at `running()` again.
                    if (stream.receive(buffer) == 0) return;
                } catch (const CloudTimeout&) {
                } catch (const CloudLinkError&) {
                    return;
                }
            }
        };
    }
};

// Each test adjusts its settings, passes them to `make()` and drives the link from the test's
// thread. TearDown then stops whatever link was made, even after a failed ASSERT.
class Transport : public ::testing::Test {
protected:
    // Changes to the settings belong before this call. Only the latest link is remembered, so a
    // second call in one test would leave the first without a close in TearDown.
    std::shared_ptr<ConnectionManager> make(CloudLinkSettings s) {
        link_ = ConnectionManager::create(handler_.get(), s.host, s);
        return link_;
    }
    // Servers local to a test body are already gone here, so the link may be retrying when it is
    // closed. Tests that closed it themselves close it a second time, and `waitStopped` has to
    // succeed again.
    void TearDown() override {
        if (link_) {
            link_->close_connection();
            EXPECT_TRUE(link_->waitStopped(2s));
        }
    }

    test::CloudFiles files_;
    HoldingHandler handler_;
    sim::LogCapture log_;
    test::RecordedWaits waits_;
    // Declared last so that it is released first: the link's thread uses `handler_`, and `waits_`
    // too where a test installs the sleeper.
    std::shared_ptr<ConnectionManager> link_;
};

TEST_F(Transport, ServerOfTheServicesOwnAuthorityIsTrusted) {
    test::TlsTestServer server(files_.cert, files_.key);
    auto link = make(test::fastSettings(server.port(), files_.caFile));
    EXPECT_FALSE(link->isConnected());
    link->start_connection();
    const auto session = server.waitSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->serverName(), "localhost");
    // Polled, since the server can finish its side of the handshake before the link has marked
    // itself connected.
    EXPECT_TRUE(eventually([&] { return link->isConnected(); }));
    EXPECT_TRUE(log_.contains("Basic socket connection established successfully"));
    EXPECT_TRUE(log_.contains("Using SSL/TLS for production OrvaNET"));
    // Nothing is sent before the service speaks.
    EXPECT_EQ(session->receiveFor(200ms), "");
}

TEST_F(Transport, AnAddressIsMatchedAgainstTheIpEntryAndSendsNoServerName) {
    test::TlsTestServer server(files_.cert, files_.key);
    auto s = test::fastSettings(server.port(), files_.caFile);
    s.host = "127.0.0.1";
    make(s)->start_connection();
    const auto session = server.waitSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->serverName(), "");
}

TEST_F(Transport, TheSystemsAuthoritiesAreTrustedToo) {
    // The test authority as the machine's own, in a hashed folder; the service's file names another.
    test::TempDir system("orva-system-ca");
    FILE* in = std::fopen(files_.caFile.c_str(), "r");
    ASSERT_NE(in, nullptr);
    X509* ca = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    ASSERT_NE(ca, nullptr);
    char name[32];
    // OpenSSL finds an authority in a certificate folder by file name: the subject's hash as eight
    // hex digits, then a dot and a counter. The first certificate with a given hash is number 0.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::filesystem::copy_file(files_.caFile, system / name);
    // The text is copied before `setenv`, which may invalidate the pointer. Afterwards `saved`
    // only tells whether the variable was set at all.
    const char* saved = std::getenv("SSL_CERT_DIR");
    const std::string old = saved != nullptr ? saved : "";
    ::setenv("SSL_CERT_DIR", system.path().c_str(), 1);

    test::TlsTestServer server(files_.cert, files_.key);
    // This file names an authority that did not sign the server's certificate, so a session can
    // only come from the folder set above.
    auto s = test::fastSettings(server.port(), files_.otherCaFile);
    make(s)->start_connection();
    EXPECT_TRUE(server.waitSession());
    // The link has to stop before the environment is put back, because changing it while another
    // thread reads it is a data race. Only EXPECTs follow the `setenv`, so a failed check cannot
    // skip the restore.
    link_->close_connection();
    EXPECT_TRUE(link_->waitStopped(2s));
    if (saved != nullptr) {
        ::setenv("SSL_CERT_DIR", old.c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_DIR");
    }
}

// One way for an attempt to fail. `arrange` runs inside the test body, so each case gets its own
// files and server, and a null result means that no server runs.
struct Refusal {
    const char* name;
    // Makes the server (or none) and adjusts the settings.
    std::function<std::unique_ptr<test::TlsTestServer>(test::CloudFiles&, CloudLinkSettings&)> arrange;
    // Searched for as part of the log text, so it may stop early: the missing-file case ends at
    // the opening quote because the temporary path differs on each run.
    std::string line;
};

std::vector<Refusal> refusals() {
    return {
        {"OtherAuthority",
         [](test::CloudFiles& f, CloudLinkSettings& s) {
             auto server = std::make_unique<test::TlsTestServer>(f.cert, f.key);
             s.port = server->port();
             // The certificate itself is good for "localhost". Only the authority the link is
             // given differs, which leaves the chain without a known issuer.
             s.caFile = f.otherCaFile;
             return server;
         },
         "SSL connection failed: certificate verify failed: unable to get local issuer certificate."},
        {"WrongName",
         [](test::CloudFiles& f, CloudLinkSettings& s) {
             // Signed by the authority the link does trust, so the chain passes and the name alone
             // causes the refusal.
             auto server = std::make_unique<test::TlsTestServer>(f.wrongNameCert, f.wrongNameKey);
             s.port = server->port();
             return server;
         },
         "SSL connection failed: certificate verify failed: hostname mismatch."},
        {"NoAuthorityFile",
         [](test::CloudFiles& f, CloudLinkSettings& s) {
             auto server = std::make_unique<test::TlsTestServer>(f.cert, f.key);
             s.port = server->port();
             s.caFile = f.dir / "missing" / "stationsCA.crt";
             return server;
         },
         "Unexpected error during SSL setup: No such file: '"},
        {"RefusedPort",
         [](test::CloudFiles&, CloudLinkSettings& s) {
             s.port = test::freeLoopbackPort();
             return std::unique_ptr<test::TlsTestServer>();
         },
         "Failed to establish connection: Connection refused"},
        {"SilentServer",
         [](test::CloudFiles& f, CloudLinkSettings& s) {
             auto server = std::make_unique<test::TlsTestServer>(f.cert, f.key, test::TlsTestServer::Mode::silent);
             s.port = server->port();
             // Bounds the handshake that this server never answers. The 5 s of the fast settings
             // would only slow the test down.
             s.ioTimeout = 300ms;
             return server;
         },
         "Unexpected error during SSL setup: the handshake timed out."},
    };
}

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, IsAFailedAttemptFollowedByAWait) {
    test::CloudFiles files;
    sim::LogCapture log;
    // Port 0 is a placeholder that each `arrange` replaces.
    CloudLinkSettings s = test::fastSettings(0, files.caFile);
    auto server = GetParam().arrange(files, s);
    // The 50 ms of real sleep keep the link from retrying in a tight loop while the checks run.
    // Declared before the link, so it outlives the thread that calls it.
    test::RecordedWaits waits(50ms);
    s.sleeper = waits.sleeper();
    auto link = ConnectionManager::create([](CloudStream&) { ADD_FAILURE() << "connected"; }, s.host, s);
    link->start_connection();
    // The count rises as soon as the sleeper is called. The log is then read without polling, so
    // the link has to write both lines before it starts to wait.
    EXPECT_TRUE(waits.waitForCount(1));
    EXPECT_TRUE(log.contains(GetParam().line)) << log.text();
    EXPECT_TRUE(log.contains("Connection failed, retrying in 5 seconds..."));
    EXPECT_FALSE(link->isConnected());
    link->close_connection();
    EXPECT_TRUE(link->waitStopped(2s));
    if (server) {
        // With the link stopped no session can still arrive, so a wait of zero is enough to show
        // that no handshake was completed.
        EXPECT_EQ(server->waitSession(0ms), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transport, AnAddressThatDropsPacketsGivesTheNextItsOwnTime) {
    test::TlsTestServer server(files_.cert, files_.key);
    test::BlackholeListener dropping("127.0.0.2", server.port());
    auto s = test::fastSettings(server.port(), files_.caFile);
    // Applies to each address separately: the first uses up its 300 ms, and the second must still
    // get a full allowance.
    s.connectTimeout = 300ms;
    s.addressLookup = [](const std::string&) { return std::vector<std::string>{"127.0.0.2", "127.0.0.1"}; };
    s.sleeper = waits_.sleeper();
    make(s)->start_connection();
    ASSERT_TRUE(server.waitSession());
    EXPECT_TRUE(eventually([&] { return link_->isConnected(); }));
    EXPECT_TRUE(log_.contains("Could not connect to 127.0.0.2:" + std::to_string(server.port()) +
                              " (timed out), trying the next address"));
    // Moving on to the next address is part of the same attempt, so no back-off may be recorded.
    EXPECT_TRUE(waits_.all().empty());
}

TEST_F(Transport, FailuresWaitFiveTenTwentyFortySixtySixty) {
    auto s = test::fastSettings(test::freeLoopbackPort(), files_.caFile);
    // Records without sleeping, so waits that add up to 195 s pass at once.
    s.sleeper = waits_.sleeper();
    make(s)->start_connection();
    ASSERT_TRUE(waits_.waitForCount(6));
    link_->close_connection();
    ASSERT_TRUE(link_->waitStopped(2s));
    const auto all = waits_.all();
    const std::vector<std::chrono::milliseconds> expected{5s, 10s, 20s, 40s, 60s, 60s};
    // The link keeps failing until it is closed and may have recorded more than six waits, so only
    // the first six are compared. Doubling 40 s would give 80 s, which is capped at 60 s.
    EXPECT_EQ(std::vector(all.begin(), all.begin() + 6), expected);
    std::size_t at = 0;
    const auto messages = log_.messages();
    for (const int seconds : {5, 10, 20, 40, 60, 60}) {
        const std::string line = "Connection failed, retrying in " + std::to_string(seconds) + " seconds...";
        // Each search starts just after the previous hit, so the lines must come in order and the
        // two 60-second lines must be separate entries.
        const auto it = std::find(messages.begin() + static_cast<std::ptrdiff_t>(at), messages.end(), line);
        ASSERT_NE(it, messages.end()) << line;
        at = static_cast<std::size_t>(it - messages.begin()) + 1;
    }
}

TEST_F(Transport, OnlyALongConnectionResetsTheWaitAndIsReplacedAtOnce) {
    test::TlsTestServer server(files_.cert, files_.key);
    auto s = test::fastSettings(server.port(), files_.caFile);
    s.healthyConnection = 400ms;
    s.sleeper = waits_.sleeper();
    make(s)->start_connection();
    // Two short connections, one that lasts, one short again.
    for (const auto hold : {0ms, 0ms, 700ms, 0ms}) {
        const auto session = server.waitSession();
        ASSERT_TRUE(session);
        std::this_thread::sleep_for(hold);
        session->close();
    }
    ASSERT_TRUE(server.waitSession());
    // Traced through: the first short connection waits 5 s, the second 10 s. The 700 ms one passes
    // the 400 ms limit and is replaced without a wait, and the next short one starts again at 5 s
    // instead of 20 s.
    EXPECT_EQ(waits_.all(), (std::vector<std::chrono::milliseconds>{5s, 10s, 5s}));
    EXPECT_TRUE(eventually([&] { return handler_.connections.load() == 5; }));
}

TEST_F(Transport, CloseBeforeStartOpensNothing) {
    test::TlsTestServer server(files_.cert, files_.key);
    auto link = make(test::fastSettings(server.port(), files_.caFile));
    link->close_connection();
    link->start_connection();
    // Zero is enough because a link closed before its start must not begin any work.
    EXPECT_TRUE(link->waitStopped(0ms));
    // Gives a link that started wrongly the time to reach the server before the count is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.accepted(), 0u);
    EXPECT_FALSE(link->isConnected());
}

TEST_F(Transport, CloseWhileWaitingEndsTheWaitAtOnce) {
    auto s = test::fastSettings(test::freeLoopbackPort(), files_.caFile);
    // No sleeper is installed, so this is a real wait, and stopping within 2 s shows that closing
    // interrupts it.
    s.firstDelay = 30s;
    make(s)->start_connection();
    ASSERT_TRUE(logShows(log_, "Connection failed, retrying in 30 seconds..."));
    const auto start = std::chrono::steady_clock::now();
    link_->close_connection();
    EXPECT_TRUE(link_->waitStopped(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(log_.count("Failed to establish connection"), 1u);
}

TEST_F(Transport, CloseDuringTheHandshakeEndsItQuietly) {
    test::TlsTestServer server(files_.cert, files_.key, test::TlsTestServer::Mode::silent);
    auto s = test::fastSettings(server.port(), files_.caFile);
    // Far longer than the 2 s allowed below, so only the close can end the handshake in time.
    s.ioTimeout = 30s;
    make(s)->start_connection();
    ASSERT_TRUE(eventually([&] { return server.accepted() == 1; }));
    // The accept shows just the TCP connection. The pause lets the link get into the TLS
    // handshake.
    std::this_thread::sleep_for(50ms);
    link_->close_connection();
    EXPECT_TRUE(link_->waitStopped(2s));
    EXPECT_FALSE(log_.contains("Unexpected error during SSL setup"));
    EXPECT_FALSE(log_.contains("Connection failed, retrying"));
    EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(Transport, CloseDuringAReceiveEndsTheConnection) {
    test::TlsTestServer server(files_.cert, files_.key);
    auto s = test::fastSettings(server.port(), files_.caFile);
    s.ioTimeout = 30s;
    make(s)->start_connection();
    const auto session = server.waitSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return link_->isConnected(); }));
    link_->close_connection();
    EXPECT_TRUE(link_->waitStopped(2s));
    EXPECT_FALSE(link_->isConnected());
    EXPECT_TRUE(session->waitClosedByClient());
    // Leaves time for an unwanted reconnection to show up in the accepted count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(Transport, IsConnectedOnlyWhileAConnectionIsOpen) {
    test::TlsTestServer server(files_.cert, files_.key);
    auto s = test::fastSettings(server.port(), files_.caFile);
    // Holds the link in its back-off for 300 ms. Without a real sleep it could be connected again
    // before the last check reads its state.
    waits_.setRealSleep(300ms);
    s.sleeper = waits_.sleeper();
    auto link = make(s);
    EXPECT_FALSE(link->isConnected());
    link->start_connection();
    const auto session = server.waitSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return link->isConnected(); }));
    session->close();
    ASSERT_TRUE(waits_.waitForCount(1));
    EXPECT_FALSE(link->isConnected());
}

}  // namespace
}  // namespace orva
