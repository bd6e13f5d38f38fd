/*
 * Checks against a local HTTPS stub which replies lookupPublicAddress takes as an address and how
 * long a silent service can hold the caller. The client is given the stub's CA file so that its
 * TLS connection is accepted.
 */
#include "app/public_address.hpp"

#include <gtest/gtest.h>

#include "remote/https_client.hpp"
#include "sim/log_capture.hpp"
#include "support/https_stub.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

TEST(PublicAddress, OnlyAnAddressIsKept) {
    test::HttpsStub stub;
    HttpsClient client(HttpsClientOptions{stub.caFile()});
    struct Case {
        test::StubRoute route;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{200, "203.0.113.7\n", {}, {}, {}, {}}, std::string("203.0.113.7")},
        {{200, " 2001:db8::1 ", {}, {}, {}, {}}, std::string("2001:db8::1")},
        {{502, "<html><script>alert(1)</script></html>", {}, {}, {}, {}}, std::nullopt},
        {{200, "203.0.113.7<b>", {}, {}, {}, {}}, std::nullopt},
        {{200, "", {}, {}, {}, {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        stub.set("/ip", c.route);
        // A new capture for each case, so an error logged by an earlier one cannot satisfy the
        // check below.
        sim::LogCapture log;
        EXPECT_EQ(lookupPublicAddress(client, stub.baseUrl() + "/ip"), c.expected) << c.route.body;
        if (!c.expected) {
            EXPECT_TRUE(log.contains("Error getting IP"));
        }
    }
}

TEST(PublicAddress, SilentServiceEndsWithinTheTimeLimit) {
    test::HttpsStub stub;
    test::StubRoute silent{200, "203.0.113.7", {}, {}, std::size_t{1}, {}};
    stub.set("/ip", silent);
    HttpsClient client(HttpsClientOptions{stub.caFile()});
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(lookupPublicAddress(client, stub.baseUrl() + "/ip", 3s), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - begin;
    // The lower bound shows that the call waited for its 3 s limit rather than failing at once;
    // the upper one leaves room for a slow machine.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 6s);
    stub.release();
}

}  // namespace
}  // namespace orva
