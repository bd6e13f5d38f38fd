// The shipped service, over libusb and udev rather than the simulated backend, started on a usbfs
// test bed that holds one simulated meter, in a network of loopback alone; clients read the meter's
// status and results.

#include <gtest/gtest.h>

#include <thread>

#include "core/constants.hpp"
#include "e2e/harness.hpp"
#include "sim/sim_meter.hpp"
#include "support/loopback_only_network.hpp"
#include "usbfs/usbfs_testbed.hpp"

namespace orva::usbfs {
namespace {

using namespace std::chrono_literals;

template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

TEST(ServiceOnUsbfs, AnswersStatusAndResultsOfTheMeterOnTheBus) {
    // The service and its clients share a network of loopback alone; the shipped service runs
    // nowhere else.
    if (const std::string none = test::enterNetworkNamespace(); !none.empty()) GTEST_SKIP() << none;
    ASSERT_EQ(test::bringUpLoopbackOnly(), "");
    // The service started below inherits the bed (the preload library and its folder).
    UsbfsTestbed bed;
    auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::kx17("40001"));
    UsbfsDevicePlan plan;
    plan.bus = 1;
    plan.address = 3;
    plan.vendorId = usbVendorId();
    UsbfsDevice& node = bed.plug(plan, meter);

    const int api = e2e::freePort();
    ASSERT_NE(api, 0);
    e2e::ServiceOptions options;
    options.config = Json{{"app", {{"tcpPort", api}, {"wsPort", e2e::freePort()}, {"activeUI", false}}}};
    e2e::Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("OrvaLINK is ready!")) << service.output() << service.errors();

    auto call = [&](const Json& command) { return e2e::postJson(api, command).json(); };
    const Json login = call({{"Request", "login"}, {"Params", {{"password", defaultPassword()}}}});
    const std::string token = login.value("Response", Json::object()).value("token", "");
    ASSERT_FALSE(token.empty()) << login.dump();
    auto request = [&](const std::string& name) {
        return call({{"Request", name}, {"token", token}, {"Params", Json::object()}});
    };

    // The connection drains the idle meter first (1 s, then 3 s), then the polls begin.
    Json results;
    ASSERT_TRUE(waitFor(
        [&] {
            results = request("getResults");
            return results["Response"].size() == 1 && !results["Response"][0].value("results", Json::array()).empty();
        },
        30s))
        << results.dump() << service.log();
    EXPECT_EQ(results["Status"], "ok");
    EXPECT_EQ(results["Response"][0]["serial"], "40001");
    bool level = false;
    for (const auto& r : results["Response"][0]["results"])
        if (r["value"] == 45.1 && r["unit"] == "dB") level = true;
    EXPECT_TRUE(level) << results.dump();

    const Json status = request("getStatus");
    ASSERT_EQ(status["Status"], "ok") << status.dump();
    ASSERT_EQ(status["Response"].size(), 1u);
    EXPECT_EQ(status["Response"][0]["serial"], "40001");
    EXPECT_EQ(status["Response"][0]["measurementStatus"], "start");

    EXPECT_GE(node.opens(), 1);
    EXPECT_TRUE(node.interfaceClaimed());
    EXPECT_TRUE(node.unknownRequests().empty());
    EXPECT_TRUE(service.log().find("Detected 1 devices") != std::string::npos) << service.log();
    EXPECT_EQ(service.terminate(), 0);
}

}  // namespace
}  // namespace orva::usbfs
