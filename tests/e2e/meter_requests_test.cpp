// The meter requests against the running service over simulated meters: status, live and
// historical results and spectra, measurement control, raw commands and setups.

#include <gtest/gtest.h>

#include <thread>

#include "core/constants.hpp"
#include "e2e/harness.hpp"

namespace orva::e2e {
namespace {

// Each test gets its own service with two simulated meters. The tests index replies by position,
// so the order of simDevices matters: 50001 (type 617) is entry 0 and 050002 (type 663) is entry
// 1.
class MeterRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceOptions options;
        // The second serial begins with a zero, so a reply that turned serials into numbers would
        // lose it and fail the comparisons.
        options.simDevices = Json::array({{{"type", "617"}, {"subtype", "1"}, {"serial", "50001"}},
                                          {{"type", "663"}, {"subtype", "1"}, {"serial", "050002"}}});
        // client_ owns the service and service_ only borrows it, so the pointer is good for as
        // long as client_ lives. It is set before the first assertion so that TearDown can stop
        // the service even when the rest of SetUp fails.
        client_ = std::make_unique<LoggedInService>(options);
        service_ = &client_->service();
        api_ = client_->apiPort();
        ASSERT_NE(api_, 0);
        ASSERT_TRUE(client_->start());
        token_ = client_->token();
        // Both meters polled at least once.
        ASSERT_TRUE(waitFor(
            [&] {
                const Json reply = request("getResults");
                // The count is checked first: with one meter present the loop below could pass
                // while the other has not yet appeared.
                if (reply["Response"].size() != 2) return false;
                for (const auto& entry : reply["Response"]) {
                    if (!entry.contains("results") || entry["results"].empty()) return false;
                }
                return true;
            },
            15s, 200ms))
            << service_->log();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, hence the null check. The
        // exit status makes an orderly shutdown part of each test here.
        if (service_) {
            EXPECT_EQ(service_->terminate(), 0);
        }
    }

    Json call(const Json& command) { return client_->call(command); }
    // Without params an empty object is sent, which the service takes as no filter: the request
    // then covers both meters.
    Json request(const std::string& name, Json params = Json::object()) {
        return client_->request(name, std::move(params));
    }

    std::unique_ptr<LoggedInService> client_;
    Service* service_ = nullptr;
    int api_ = 0;
    std::string token_;
};

TEST_F(MeterRequests, StatusResultsSpectraAndHistory) {
    const Json status = request("getStatus");
    ASSERT_EQ(status["Status"], "ok") << status.dump();
    ASSERT_EQ(status["Response"].size(), 2u);
    EXPECT_EQ(status["Response"][0]["serial"], "50001");
    EXPECT_EQ(status["Response"][1]["serial"], "050002");
    EXPECT_EQ(status["Response"][0]["measurementStatus"], "start");

    const Json one = request("getStatus", {{"devices", {"050002"}}});
    ASSERT_EQ(one["Response"].size(), 1u);
    EXPECT_EQ(one["Response"][0]["serial"], "050002");

    // Each meter's results in the display unit of its measurement; a crest factor, a ratio, in dB.
    const Json results = request("getResults");
    for (const auto& entry : results["Response"]) {
        // The expected unit follows from mode and serial: a meter not measuring vibrations gives
        // dB, 50001 in vibration mode m/s², 050002 in vibration mode mm/s.
        const bool vibration = entry["measurementMode"] == "vibrations";
        const std::string unit = !vibration ? "dB" : entry["serial"] == "50001" ? "m/s\u00b2" : "mm/s";
        for (const auto& r : entry["results"]) {
            // rfind with position 0 can match only at the start, so this is a prefix test: "CRF"
            // later in a name does not count.
            const bool ratio = r["name"].get<std::string>().rfind("CRF", 0) == 0;
            // Values that are not numbers are passed over, and so are frequencies, which stay in
            // Hz whatever the measurement mode.
            if (r["value"].is_number() && r["unit"] != "Hz") {
                EXPECT_EQ(r["unit"], ratio ? std::string("dB") : unit) << r.dump();
            }
        }
    }
    // The serial is given as a number here and must still pick out the meter. This works only for
    // a serial without a leading zero: in C++ 050002 is an octal literal, 20482.
    const Json decibels = request("getResults", {{"vibrationsDB", true}, {"devices", {50001}}});
    ASSERT_EQ(decibels["Response"].size(), 1u);
    for (const auto& r : decibels["Response"][0]["results"]) {
        if (r["value"].is_number()) {
            EXPECT_TRUE(r["unit"] == "dB" || r["unit"] == "Hz") << r.dump();
        }
    }

    const Json spectra = request("getSpectrumResults", {{"devices", {"50001"}}});
    ASSERT_EQ(spectra["Status"], "ok") << spectra.dump();
    ASSERT_EQ(spectra["Response"].size(), 1u);
    EXPECT_TRUE(spectra["Response"][0].contains("resultType")) << spectra.dump();

    const Json history = request("getResultsHistory", {{"period", 3}, {"devices", {"050002"}}});
    ASSERT_EQ(history["Status"], "ok") << history.dump();
    ASSERT_EQ(history["Response"].size(), 1u);
    EXPECT_EQ(history["Response"][0]["serial"], "050002");
    // Every series has one entry per second of the window (the service is young: up to 3).
    const Json& all = history["Response"][0]["results"];
    ASSERT_FALSE(all.empty()) << history.dump();
    for (const auto& series : all) {
        // The series are compared with the first one instead of a fixed 3, because the service may
        // have been running for less than the window asked for.
        EXPECT_EQ(series["values"].size(), all[0]["values"].size());
        EXPECT_LE(series["values"].size(), 3u);
    }

    // No device list, so both meters must be in the reply.
    const Json bands = request("getSpectrumHistory", {{"period", 2}});
    ASSERT_EQ(bands["Status"], "ok") << bands.dump();
    EXPECT_EQ(bands["Response"].size(), 2u);

    // A window of zero seconds is an error, not an empty history.
    const Json refused = request("getResultsHistory", {{"period", 0}});
    EXPECT_EQ(refused["Status"], "error");
}

TEST_F(MeterRequests, MeasurementControlAndRawCommands) {
    // Only the first meter is named. The checks below need both halves: it stops, and its
    // neighbour goes on measuring.
    Json stop = request("stopMeasurement", {{"devices", {"50001"}}});
    EXPECT_EQ(stop["Status"], "ok") << stop.dump();
    // A successful control request carries its status alone, without a Response member.
    EXPECT_FALSE(stop.contains("Response"));
    Json status = request("getStatus");
    EXPECT_EQ(status["Response"][0]["measurementStatus"], "stopped");
    EXPECT_EQ(status["Response"][1]["measurementStatus"], "start");
    // Without a device list the start reaches the stopped meter too, which also sets up the later
    // check that refused stops change nothing.
    EXPECT_EQ(request("startMeasurement")["Status"], "ok");
    EXPECT_EQ(request("getStatus")["Response"][0]["measurementStatus"], "start");

    const Json missing = request("stopMeasurement", {{"devices", {"99999"}}});
    EXPECT_EQ(missing["StatusMessage"], "Device not found: 99999");
    // Built by hand with the saved token so that "Params" can be a string; the token has to be
    // valid for the refusal to be about the parameters.
    const Json malformed = call({{"Request", "stopMeasurement"}, {"token", token_}, {"Params", "x"}});
    EXPECT_EQ(malformed["StatusMessage"], "The \"Params\" must be an object");
    // Neither refused stop may have fallen back to stopping the meters: an unknown serial or
    // unreadable parameters must not act as "no filter".
    EXPECT_EQ(request("getStatus")["Response"][1]["measurementStatus"], "start");

    // A raw command without a device list goes to both meters, and each answer is returned beside
    // its serial. The comparison is of whole arrays, so the order of the meters counts as well.
    const Json raw = request("sendRawCommand", {{"command", "#1,N?;"}});
    ASSERT_EQ(raw["Status"], "ok") << raw.dump();
    EXPECT_EQ(raw["Response"], Json::array({{{"serial", "50001"}, {"response", "#1,N50001;"}},
                                            {{"serial", "050002"}, {"response", "#1,N050002;"}}}));
    EXPECT_EQ(request("sendRawCommand")["StatusMessage"], "The \"command\" parameter is missing");

    const Json noToken = call({{"Request", "stopMeasurement"}});
    EXPECT_EQ(noToken["StatusMessage"], "Invalid or missing token");
}

// A setup file as the meters' setup download gives it: the 32-byte header, the setup's name at
// file byte 34 and its device code at bytes 64-65.
std::string setupFileBase64(const std::string& name, unsigned code) {
    std::string file = "OrvaPC\x1a";
    // The zero bytes are added as one-character strings: inside a literal the first zero would end
    // the text when it is converted to std::string. These four bytes follow the seven above, so 11
    // are set and resize fills the other 21 with zeros.
    file += std::string(1, '\0') + "\x20" + std::string(1, '\0') + "\x31";
    file.resize(32, '\0');
    std::string setup(100, '\x11');
    // The setup follows the 32-byte header, so setup[2] is file byte 34. The name field holds 24
    // bytes: "LAB1" fills bytes 34 to 37 and zeros the rest up to 57, while a longer name is cut
    // at 24.
    for (std::size_t i = 0; i < 24; ++i) setup[2 + i] = i < name.size() ? name[i] : '\0';
    // Low byte first: 617 is 0x0269, so file byte 64 gets 0x69 and byte 65 gets 0x02.
    setup[32] = static_cast<char>(code & 0xFF);
    setup[33] = static_cast<char>(code >> 8);
    file += setup;
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Base64 by hand: three bytes become one 24-bit group, written as four 6-bit characters. The
    // file is 32 + 100 = 132 bytes, which makes 44 full groups and 176 characters with no padding.
    for (std::size_t i = 0; i < file.size(); i += 3) {
        // Bytes past the end read as zero, so a short last group can still be formed. The cast to
        // unsigned char keeps a byte of 0x80 or more from being sign-extended over its neighbours
        // in the group.
        const auto byte = [&](std::size_t k) { return k < file.size() ? static_cast<unsigned char>(file[k]) : 0u; };
        const unsigned group = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        // A position that no input byte reaches is written as '=': one for a group of two bytes,
        // two for a group of one.
        out += i + 1 < file.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < file.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

TEST_F(MeterRequests, SetupsMoveBetweenMetersAfterTheirChecks) {
    const Json got = request("getSetup", {{"device", "50001"}});
    ASSERT_EQ(got["Status"], "ok") << got.dump();
    const std::string file = got["Response"]["setupfile"];
    // "OrvaPC" opens the file header.
    EXPECT_EQ(file.rfind("T3J2YVBD", 0), 0u) << file;

    // The device code in the file, 617, equals the type of this meter, so the compatibility check
    // lets it through.
    const Json written = request("setSetup", {{"device", "50001"}, {"file", setupFileBase64("LAB1", 617)}});
    EXPECT_EQ(written["Status"], "ok") << written.dump();
    // Stopped for the upload, it stays so until something starts it.
    EXPECT_EQ(request("getStatus", {{"devices", {"50001"}}})["Response"][0]["measurementStatus"], "stopped");

    // The same file sent to the type 663 meter must be refused because of its device code.
    const Json other = request("setSetup", {{"device", "050002"}, {"file", setupFileBase64("LAB1", 617)}});
    EXPECT_EQ(other["StatusMessage"], "The setup file is not compatible with the device");
    // The code fits here, so the name alone is at fault: it contains ';' and '#', the characters
    // that end and begin a raw meter command.
    const Json unsafe = request("setSetup", {{"device", "50001"}, {"file", setupFileBase64("A;#1,S0", 617)}});
    EXPECT_EQ(unsafe["Status"], "error");
    EXPECT_NE(unsafe["StatusMessage"].get<std::string>().find("setup name"), std::string::npos);
    EXPECT_EQ(request("getSetup", {{"device", "7"}})["StatusMessage"], "Device not found");
    // One target exists and "7" does not. The unknown one must refuse the whole copy before the
    // valid target is touched.
    const Json copy = request("copySetup", {{"sourceDevice", "50001"}, {"targetDevices", {"050002", "7"}}});
    EXPECT_EQ(copy["Status"], "error") << copy.dump();
    // Nothing reached the other meter: its measurement never stopped.
    EXPECT_EQ(request("getStatus")["Response"][1]["measurementStatus"], "start");
}

}  // namespace
}  // namespace orva::e2e
