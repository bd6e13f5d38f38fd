// A password change asked over WebSocket: the caller gets the answer with its new token before
// its connection is closed for the old one; other clients are told and closed.

#include <gtest/gtest.h>

#include "actions/set_new_password_action.hpp"
#include "unit/api/websocket_test_fixture.hpp"

namespace orva::test {
namespace {

class PasswordOverWebsocketTest : public WebsocketFixture {
protected:
    void SetUp() override {
        startServer(true, [this] {
            PasswordHelper password(websocketFile().parent_path() / "password", kTestPassword);
            dispatcher->Actions().append(std::make_shared<setNewPasswordAction>(
                password, [this] { socket->send_token_invalid(); }, tokens));
        });
    }

    // Every frame until the connection closes.
    static std::vector<Json> framesUntilClosed(WsTestClient& client) {
        std::vector<Json> frames;
        while (auto frame = client.next()) frames.push_back(parseFrame(frame));
        return frames;
    }
};

TEST_F(PasswordOverWebsocketTest, TheCallerGetsItsNewTokenBeforeTheOldOneEndsItsConnection) {
    auto caller = admittedClient();
    auto other = admittedClient();
    caller->send(
        Json{{"Request", "setNewPassword"},
             {"Params", {{"oldPassword", kTestPassword}, {"newPassword", "Newer1234"}, {"newPassword2", "Newer1234"}}}}
            .dump());
    bool answered = false;
    for (const auto& frame : framesUntilClosed(*caller)) {
        if (frame.value("Request", "") == "setNewPassword") {
            EXPECT_EQ(frame.value("Status", ""), "ok") << frame.dump();
            EXPECT_TRUE(frame.contains("token")) << frame.dump();
            answered = true;
        }
    }
    EXPECT_TRUE(answered) << "the connection closed before the answer";
    EXPECT_TRUE(other->waitClosed());
}

}  // namespace
}  // namespace orva::test
