// The cloud link and the trusted time of the running service: loopback TLS servers stand for
// the cloud's two hosts and a loopback UDP server for the time servers ("sim-remote.json").
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/constants.hpp"
#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "support/ntp_test_responder.hpp"
#include "support/test_ca.hpp"
#include "support/tls_test_server.hpp"

namespace orva::e2e {
namespace {

class CloudLink : public ::testing::Test {
protected:
    void SetUp() override {
        authority_.issue("localhost", "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2", certs_ / "server.crt",
                         certs_ / "server.key");
        authority_.writeCertificate(certs_ / "stationsCA.crt");
        first_ = std::make_unique<test::TlsTestServer>(certs_ / "server.crt", certs_ / "server.key");
        // The second host: the same port on another loopback address.
        second_ = std::make_unique<test::TlsTestServer>(certs_ / "server.crt", certs_ / "server.key",
                                                        test::TlsTestServer::Mode::tls, "127.0.0.2", first_->port());
        ServiceOptions options;
        options.simDevices = Json::array({{{"type", "617"}, {"subtype", "1"}, {"serial", "50001"}},
                                          {{"type", "620"}, {"subtype", "1"}, {"serial", "50020"}}});
        const Json remote{{"orvanetHost", "localhost"},
                          {"orvanetHost2", "127.0.0.2"},
                          {"orvanetPort", first_->port()},
                          {"ntpServers", {ntp_.server()}}};
        options.files = {{"sim-remote.json", remote.dump()},
                         {"stationsCA.crt", test::readAll(certs_ / "stationsCA.crt")}};
        client_ = std::make_unique<LoggedInService>(options);
        service_ = &client_->service();
        ASSERT_TRUE(client_->start());
    }
    void TearDown() override {
        if (service_) {
            EXPECT_EQ(service_->terminate(), 0);
        }
    }

    Json status() { return client_->request("getStatus"); }

    test::TempDir certs_{"orva-e2e-cloud"};
    test::TestCa authority_{"OrvaLINK e2e CA"};
    // Ten minutes ahead: within what one server may move the time.
    test::NtpTestResponder ntp_{test::NtpAnswer{.offsetSeconds = 600}};
    std::unique_ptr<test::TlsTestServer> first_;
    std::unique_ptr<test::TlsTestServer> second_;
    std::unique_ptr<LoggedInService> client_;
    Service* service_ = nullptr;
};

TEST_F(CloudLink, MetersReachTheirHostsAndRequestsAreRelayed) {
    const auto link617 = first_->waitSession(20s);
    ASSERT_TRUE(link617) << service_->log();
    const auto link620 = second_->waitSession(20s);
    ASSERT_TRUE(link620) << service_->log();

    link617->send("XAB;#1,N?;");
    EXPECT_EQ(link617->receive(13, 10s), ">AB#1,N50001;");
    link620->send("#1,N?;#7,SN,0;");
    const std::string identity = "#7,SN,orvalink_linux,0," + versionTextFrom(service_->folder()) + ",0;";
    EXPECT_EQ(link620->receive(10 + identity.size(), 10s), "#1,N50020;" + identity);
    EXPECT_EQ(link620->serverName(), "");  // an address: no server name sent

    EXPECT_TRUE(waitFor([&] {
        const Json reply = status();
        if (reply["Response"].size() != 2) return false;
        for (const auto& meter : reply["Response"])
            if (meter["orvanet"] != true) return false;
        return true;
    })) << status().dump();
    EXPECT_GE(ntp_.requests(), 1u);
}

TEST_F(CloudLink, AnUnpluggedMeterEndsItsLink) {
    const auto link617 = first_->waitSession(20s);
    ASSERT_TRUE(link617) << service_->log();
    service_->writeSimDevices(Json::array({{{"type", "620"}, {"subtype", "1"}, {"serial", "50020"}}}));
    EXPECT_TRUE(link617->waitClosedByClient(15s));
    EXPECT_EQ(first_->waitSession(1s), nullptr);  // never made again
    EXPECT_TRUE(waitFor([&] { return status()["Response"].size() == 1; }));
    EXPECT_EQ(status()["Response"][0]["serial"], "50020");
}

// The newest history time of `serial` in "buffer.db" minus the machine's clock, in seconds.
std::optional<double> historyLead(const std::filesystem::path& folder, const std::string& serial) {
    try {
        SQLite::Database db((folder / "buffer.db").string(), SQLite::OPEN_READONLY, 2000);
        SQLite::Statement newest(db, "SELECT MAX(timestamp) FROM buffer WHERE serial = ?");
        newest.bind(1, serial);
        if (!newest.executeStep() || newest.getColumn(0).isNull()) return std::nullopt;
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return newest.getColumn(0).getDouble() - now;
    } catch (const SQLite::Exception&) {
        return std::nullopt;  // not made yet, or busy
    }
}

TEST_F(CloudLink, TheHistoryIsKeptInTheTrustedTime) {
    // The offset is read off a real socket, so it can come out a millisecond short of 600 s;
    // the history's lead below checks its size.
    ASSERT_TRUE(service_->waitForLog("Trusted time offset +")) << service_->log();
    std::optional<double> lead;
    EXPECT_TRUE(waitFor([&] {
        lead = historyLead(service_->folder(), "50001");
        return lead && *lead > 590;
    })) << (lead ? std::to_string(*lead) : "no history")
        << "\n"
        << service_->log();
    if (lead) {
        EXPECT_LT(*lead, 610);
    }
}

}  // namespace
}  // namespace orva::e2e
