// The publisher over TLS against real brokers with certificates of test authorities: the
// broker's certificate and name are checked, TLS 1.3 is accepted, client certificates follow the
// credential files.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/mqtt_files.hpp"
#include "remote/mqtt_broker_settings.hpp"
#include "remote/mqtt_publisher.hpp"
#include "support/files.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_subscriber.hpp"
#include "support/test_ca.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// Each test has its own folder and two fresh authorities. The constructor writes the trusted
// authority's certificate to "trusted.pem", but the publisher looks only at the paths in files, so
// it knows that authority only once a test copies the certificate to files.caCert.
class MqttTlsTest : public ::testing::Test {
protected:
    MqttTlsTest() : files(mqttCredentialFilesIn(dir.path())), trusted("Trusted test CA"), other("Other test CA") {
        trusted.writeCertificate(dir / "trusted.pem");
    }

    // A broker whose certificate `issuer` signed for `altNames`.
    std::unique_ptr<test::MosquittoBroker> broker(const test::TestCa& issuer, const std::string& altNames,
                                                  bool requireClientCertificate = false,
                                                  const std::string& tlsVersion = "") {
        // Each call overwrites "broker.pem" and "broker.key" with a newly issued pair.
        issuer.issue("broker", altNames, dir / "broker.pem", dir / "broker.key");
        // The broker is given "trusted.pem" whichever authority issued its own certificate, so
        // client certificates in these tests come from the trusted one.
        test::BrokerTls tls{dir / "trusted.pem", dir / "broker.pem", dir / "broker.key", requireClientCertificate,
                            tlsVersion};
        test::BrokerOptions options;
        options.tls = tls;
        return std::make_unique<test::MosquittoBroker>(options);
    }

    bool connects(int port) {
        const Json mqtt = {{"host", "127.0.0.1"}, {"port", port}, {"username", "u"}, {"ssl", true}};
        MqttPublisherOptions options;
        options.firstRetry = 200ms;
        // Shorter than the 5 s wait below, so one unanswered attempt cannot use up the whole wait.
        options.answerTimeout = 3000ms;
        // The credential files are looked up again on each call, so what a test added or removed
        // just before takes effect.
        MqttPublisher publisher(readMqttBrokerSettings(mqtt, files), options);
        return publisher.waitForFirstAnswer(5s);
    }

    // Declared before files, whose paths are computed from this folder.
    test::TempDir dir;
    MqttCredentialFiles files;
    test::TestCa trusted;
    test::TestCa other;
};

TEST_F(MqttTlsTest, TheBrokerIsCheckedAgainstTheAuthorityAndItsName) {
    struct Case {
        const char* what;
        bool byTrusted;
        const char* altNames;
        const char* tlsVersion;
        bool connects;
    };
    // The two refused cases differ from the first in one respect each: the second keeps the
    // authority and changes the name, the third keeps the name and changes the authority. A
    // failure therefore points at the check that went wrong.
    const Case cases[] = {
        {"certificate of the test CA", true, "DNS:localhost,IP:127.0.0.1", "", true},
        {"certificate for another name", true, "DNS:broker.elsewhere.test", "", false},
        {"certificate of another CA", false, "DNS:localhost,IP:127.0.0.1", "", false},
        {"a broker that speaks TLS 1.3 only", true, "IP:127.0.0.1", "tlsv1.3", true},
    };
    std::filesystem::copy_file(dir / "trusted.pem", files.caCert);
    for (const auto& c : cases) {
        auto b = broker(c.byTrusted ? trusted : other, c.altNames, false, c.tlsVersion);
        EXPECT_EQ(connects(b->port()), c.connects) << c.what << "\n" << b->log();
    }
}

// The same kind of certificate is accepted above once files.caCert exists. Here that file is not
// copied, and the system's authorities do not know the test authority, so the connection has to
// fail.
TEST_F(MqttTlsTest, WithoutACaFileTheSystemAuthoritiesDecide) {
    auto b = broker(trusted, "IP:127.0.0.1");
    EXPECT_FALSE(connects(b->port())) << b->log();
}

TEST_F(MqttTlsTest, ClientCertificatesFollowTheCredentialFiles) {
    std::filesystem::copy_file(dir / "trusted.pem", files.caCert);
    // One broker serves all four cases, so only the client's files change between them.
    auto requiring = broker(trusted, "IP:127.0.0.1", true);
    struct Case {
        const char* what;
        bool cert;
        bool key;
        bool connects;
    };
    const Case cases[] = {
        {"no client certificate", false, false, false},
        {"a key file alone is not used", false, true, false},
        {"certificate and key file", true, true, true},
        {"certificate file holding the key", true, false, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(files.certFile);
        std::filesystem::remove(files.keyFile);
        if (c.cert && c.key) {
            trusted.issue("gateway", "", files.certFile, files.keyFile, true);
        } else if (c.cert) {
            // Both outputs go to the same path, so this one file holds the certificate and its key
            // while files.keyFile stays absent.
            trusted.issue("gateway", "", files.certFile, files.certFile, true);
        } else if (c.key) {
            // The certificate goes to a path the publisher is not told of, which leaves the key
            // without a partner.
            trusted.issue("gateway", "", dir / "spare.pem", files.keyFile, true);
        }
        const auto settings = readMqttBrokerSettings(Json::object(), files);
        // A key path is expected only when both files exist. For a certificate file that also
        // holds the key it stays empty, and the connection must still succeed.
        EXPECT_EQ(settings.tls.keyFile.has_value(), c.cert && c.key) << c.what;
        EXPECT_EQ(connects(requiring->port()), c.connects) << c.what << "\n" << requiring->log();
    }
    // The key file alone is ignored, not an error: a broker that asks for no certificate accepts.
    std::filesystem::remove(files.certFile);
    auto plain = broker(trusted, "IP:127.0.0.1");
    EXPECT_TRUE(connects(plain->port())) << plain->log();
}

TEST_F(MqttTlsTest, MessagesGoOutOverTls) {
    std::filesystem::copy_file(dir / "trusted.pem", files.caCert);
    auto b = broker(trusted, "IP:127.0.0.1");
    // The subscriber listens on the broker's plain port, so only the publisher's side of the path
    // uses TLS. It subscribes before anything is published, because a message that is not retained
    // reaches only those already subscribed.
    test::MqttSubscriber subscriber(b->plainPort(), "secure/#");
    const Json mqtt = {{"host", "127.0.0.1"}, {"port", b->port()}, {"ssl", true}};
    MqttPublisher publisher(readMqttBrokerSettings(mqtt, files));
    ASSERT_TRUE(publisher.waitForFirstAnswer(5s)) << b->log();
    publisher.publish("over tls", "secure/a");
    ASSERT_TRUE(subscriber.waitFor(1, 5s));
    EXPECT_EQ(subscriber.messages()[0].payload, "over tls");
}

}  // namespace
}  // namespace orva
