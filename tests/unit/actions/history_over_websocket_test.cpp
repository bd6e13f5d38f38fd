// A spectrum history over 16 MiB, the request as clients send it, over a real WebSocket
// connection: it arrives whole, as one text message, and it is the answer built whole byte for
// byte. Before, any answer over the send-queue bound dropped its client.

#include <gtest/gtest.h>

#include "actions/get_historical_spectrum_action.hpp"
#include "unit/actions/meter_test_support.hpp"
#include "unit/api/websocket_test_fixture.hpp"

namespace orva::test {
namespace {

// Levels run from 20.00 to 109.99 in steps of a hundredth. Seed 0 starts 20.00, 20.37, 20.74 and
// seed 7 starts 20.07, so the two seconds differ and a swap between them would show in the text.
std::shared_ptr<const Measurement> fftSecond(int seed) {
    std::vector<double> levels(1601);
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = static_cast<double>(2000 + (i * 37 + seed) % 9000) / 100.0;
    MeasurementAnswers answers;
    answers.deviceInfo = DeviceIdentity{"A", "617", "1", "KX17"};
    answers.general = "#1,F2:1,C1:1,L0,D1m;";
    answers.values = "#2,1,R45.3;";
    answers.spectrumval = SpectrumData{std::move(levels), 3.125, true};
    answers.spectrumtype = "6";
    answers.status = "1";
    auto m = Measurement::create(std::move(answers));
    m->parse();
    return m;
}

class HistoryOverWebsocket : public WebsocketFixture {};

TEST_F(HistoryOverWebsocket, ALongSpectrumHistoryArrivesWholeAsOneMessage) {
    auto store = std::make_shared<FakeStore>();
    const auto first = fftSecond(0);
    const auto second = fftSecond(7);
    std::vector<std::shared_ptr<const Measurement>> window;
    // Every fiftieth second, from 9 on, is a gap. The other 1764 share two measurement objects,
    // which keeps the window small in memory while the answer carries about 2.8 million levels.
    for (int s = 0; s < 1800; ++s) window.push_back(s % 50 == 9 ? nullptr : (s % 2 == 0 ? first : second));
    store->setHistory("A", window);
    const std::vector<RegisteredDevice> registry{{"A", nullptr, true}};
    auto spectrum = std::make_shared<getHistoricalSpectrumAction>([=] { return registry; }, store);
    const json params{{"period", 3600}};
    Request whole(json{{"Request", "getSpectrumHistory"}, {"Params", params}}, std::string("127.0.0.1"));
    // Executed directly, without a connection, to get the reference text.
    spectrum->execute(whole, {});
    const std::string expected = whole.get_response_to_send();
    // Guards the premise: a smaller answer would pass without testing the size in question.
    ASSERT_GT(expected.size(), 16u << 20);

    extraActions.push_back(spectrum);
    startServer(false);
    WsTestClient::Options large;
    // The client's own limit must exceed the answer, or it could not take it as one message.
    large.largestMessage = 64u << 20;
    WsTestClient client(port, large);
    // The server speaks first; this message has to be consumed before the answer can be read.
    EXPECT_EQ(parseFrame(client.next()).value("Request", ""), "checkUpdate");
    client.send(json{{"Request", "getSpectrumHistory"}, {"Params", params}}.dump());
    const auto answer = client.next(60s);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->binary);
    EXPECT_EQ(answer->data.size(), expected.size());
    // Compared as a boolean so that a mismatch does not print two texts of over 16 MiB.
    EXPECT_TRUE(answer->data == expected) << "the message parts from the built answer";
    // A second request shows that the connection outlived the large message.
    client.send(R"({"Request": "getVersion"})");
    EXPECT_EQ(parseFrame(client.next()).value("Response", ""), "1.2.3");
}

}  // namespace
}  // namespace orva::test
