/*
 * Tests login, logout and password change from the client's side, mostly as JSON commands posted
 * to a real HTTP server running the service's own action table. The fixture joins server,
 * dispatcher, token manager and login throttle, and lets a test choose the address the server
 * believes it is talking to. Tests then compare three things after each step: the reply, the
 * tokens still valid, and what was written to the password file or the log. The last two tests
 * need no server and call the action or the table directly.
 */
#include "actions/login_action.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "actions/action_table.hpp"
#include "actions/set_new_password_action.hpp"
#include "api/api_settings.hpp"
#include "api/client_communication.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "core/event_manager.hpp"
#include "serving/worker_pool.hpp"
#include "sim/log_capture.hpp"
#include "unit/api/http_test_client.hpp"
#include "unit/api/no_file_growth.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;
using Json = Request::Json;

// In force as long as no password file exists, which is how each fixture test begins.
const std::string kDefault = "Varquel406";

// The login requests over the real HTTP server, with the table the service builds.
class LoginOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        setApiSettingReader({});  // echo on, as shipped: the echo must not give secrets away
        dir = fs::temp_directory_path() / ("orva-login-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        events.register_(EventName::NEW_PASSWORD, [this](const Json&) { ++newPasswordEvents; });
        ActionContext context;
        context.passwordPath = dir / "password";
        context.defaultPassword = kDefault;
        context.eventManager = &events;
        context.tokens = &tokens;
        context.loginThrottle = &throttle;
        dispatcher = std::make_unique<InterpretInterface>(buildActionTable(context), DispatcherOptions{true, &tokens});
        ClientCommunicationOptions options;
        options.certificateDir = dir / "certificates";
        // Replaces the real peer address, which is loopback here, with the one a test has chosen;
        // an empty peer keeps the real one. The server calls this while handling requests, so peer
        // is read and written under the lock.
        options.peerAddress = [this](const std::string& real) {
            std::lock_guard lock(peerMutex);
            return peer.empty() ? real : peer;
        };
        // Port 0 lets the system pick a free port, so test runs side by side do not collide; send
        // asks the server which one it got.
        server = std::make_unique<ClientCommunication>(0, *dispatcher, workers, options);
        server->initialize();
    }
    void TearDown() override {
        // The server uses the dispatcher and the pool, and its address callback uses peerMutex and
        // peer. Those two are declared after server and would be destroyed before it, so it has to
        // end here, while they still exist.
        server.reset();
        fs::remove_all(dir);
    }
    void setPeer(std::string address) {
        std::lock_guard lock(peerMutex);
        peer = std::move(address);
    }
    // A refused command also arrives with HTTP status 200; the refusal is in the JSON body, under
    // StatusMessage.
    Json send(const Json& command) {
        const auto answer = test::post(server->port(), command.dump());
        EXPECT_EQ(answer.status, 200);
        return Json::parse(answer.body);
    }
    std::string login(const std::string& password) {
        // A refused login carries no Response, so the two fallbacks turn it into an empty string.
        // Tests take an empty result as "not logged in".
        const Json out = send({{"Request", "login"}, {"Params", {{"password", password}}}});
        return out.value("Response", Json::object()).value("token", "");
    }

    fs::path dir;
    EventManager events;
    int newPasswordEvents = 0;
    TokenManager tokens;
    // Waits are recorded, not slept.
    std::mutex waitsMutex;
    std::vector<std::chrono::milliseconds> waits;
    // The callback runs during requests that may overlap, hence the lock. It refers to waits and
    // waitsMutex, which are declared earlier so that they outlive the throttle.
    LoginThrottle throttle{LoginThrottle::Options{}, {}, [this](std::chrono::milliseconds wait) {
                               std::lock_guard lock(waitsMutex);
                               waits.push_back(wait);
                           }};
    WorkerPool workers{8};
    std::unique_ptr<InterpretInterface> dispatcher;
    std::unique_ptr<ClientCommunication> server;
    std::mutex peerMutex;
    std::string peer;
};

TEST_F(LoginOverHttp, LoginLogoutAndTheTokenRule) {
    sim::LogCapture log;
    setPeer("10.0.0.5");
    const Json ok = send({{"Request", "login"}, {"Params", {{"password", kDefault}}}});
    ASSERT_EQ(ok["Status"], "ok");
    const std::string token = ok["Response"]["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(ok["Response"]["message"], "Login successful");
    EXPECT_EQ(ok["Echo"]["Params"]["password"], "***");

    struct Case {
        Json command;
        std::string message;  // "" for ok
    } wrong[] = {
        {{{"Request", "login"}, {"Params", {{"password", "varquel406"}}}}, "Wrong password"},
        {{{"Request", "login"}}, "Wrong password"},
        {{{"Request", "login"}, {"Params", Json::object()}}, "Wrong password"},
        {{{"Request", "login"}, {"Params", {{"password", 5}}}}, "Wrong password"},
        {{{"Request", "logout"}}, "Invalid or missing token"},
    };
    // A letter in the wrong case, missing Params, a missing password and a number in its place all
    // get the same message. Bad input is thus an ordinary wrong password and not an error of its
    // own.
    for (const auto& c : wrong) {
        const Json out = send(c.command);
        EXPECT_EQ(out["StatusMessage"], c.message) << c.command.dump();
        EXPECT_FALSE(out.contains("Response"));
    }

    // Two logins hold two tokens side by side. Logging out ends just the token that was sent, and
    // sending that one again is refused.
    const std::string second = login(kDefault);
    EXPECT_NE(second, token);
    EXPECT_EQ(send({{"Request", "logout"}, {"token", token}})["Status"], "ok");
    EXPECT_EQ(send({{"Request", "logout"}, {"token", token}})["StatusMessage"], "Invalid or missing token");
    EXPECT_TRUE(tokens.validate_token(second));  // the other login stays
    setPeer("127.0.0.1");                        // alwaysToken is set: loopback needs a token too
    EXPECT_EQ(send({{"Request", "logout"}, {"token", token}})["StatusMessage"], "Invalid or missing token");
    EXPECT_EQ(send({{"Request", "logout"}, {"token", second}})["Status"], "ok");

    // Taken after the last request, so the search for passwords and tokens covers the whole
    // exchange, including the echoed commands.
    const std::string text = log.text();
    EXPECT_TRUE(log.contains("loginAction execute bValidPassword: True"));
    EXPECT_TRUE(log.contains("loginAction execute bValidPassword: False"));
    for (const auto& secret : {kDefault, token, second}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(LoginOverHttp, PasswordChangeTable) {
    sim::LogCapture log;
    setPeer("10.0.0.5");
    const std::string token = login(kDefault);
    ASSERT_FALSE(token.empty());
    // The rows also pin the order of the checks: old password, then equality of the new ones, then
    // strength. The second row breaks the first two rules and gets the message of the first.
    // Abcdef1 is one character short; Abcdefg1 with a line feed has the length and the kinds of
    // characters, and is still refused.
    struct Case {
        Json params;  // null: no "Params"
        std::string message;
    } cases[] = {
        {nullptr, "Wrong password"},
        {{{"oldPassword", "nope"}, {"newPassword", "Abcdefg1"}, {"newPassword2", "Other123"}}, "Wrong password"},
        {{{"oldPassword", kDefault}, {"newPassword", "Abcdefg1"}, {"newPassword2", "abcdefg1"}},
         "New passwords does not match"},
        {{{"oldPassword", kDefault}, {"newPassword", "Abcdef1"}, {"newPassword2", "Abcdef1"}},
         "Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters"},
        {{{"oldPassword", kDefault}, {"newPassword", "Abcdefg1\n"}, {"newPassword2", "Abcdefg1\n"}},
         "Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters"},
    };
    for (const auto& c : cases) {
        Json command{{"Request", "setNewPassword"}, {"token", token}};
        if (!c.params.is_null()) command["Params"] = c.params;
        EXPECT_EQ(send(command)["StatusMessage"], c.message) << c.params.dump();
    }
    // A refused change leaves no trace: no file, so the default stays in force, the token still
    // works and nobody is notified.
    EXPECT_FALSE(fs::exists(dir / "password"));
    EXPECT_TRUE(tokens.validate_token(token));
    EXPECT_EQ(newPasswordEvents, 0);

    // A second session, there to show that a successful change ends all earlier tokens and not
    // just the one that asked for it.
    const std::string other = login(kDefault);
    const Json ok = send(
        {{"Request", "setNewPassword"},
         {"token", token},
         {"Params", {{"oldPassword", kDefault}, {"newPassword", "Fresh-Pass9"}, {"newPassword2", "Fresh-Pass9"}}}});
    ASSERT_EQ(ok["Status"], "ok");
    // The replacement token is at the top level of the reply, whereas a login puts its token under
    // Response.
    const std::string fresh = ok["token"];
    EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{64}")));
    EXPECT_FALSE(tokens.validate_token(token));
    EXPECT_FALSE(tokens.validate_token(other));
    EXPECT_TRUE(tokens.validate_token(fresh));
    EXPECT_EQ(newPasswordEvents, 1);
    // The match is on the whole file, so it must hold exactly 64 hex digits: no readable password
    // and no line feed at the end.
    std::ifstream in(dir / "password");
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_TRUE(std::regex_match(content.str(), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(login(kDefault).empty());
    const std::string afterChange = login("Fresh-Pass9");
    EXPECT_FALSE(afterChange.empty());
    // The old token is refused for another command too, not just for logout.
    EXPECT_EQ(send({{"Request", "getMqttTopicList"}, {"token", token}})["StatusMessage"], "Invalid or missing token");
    EXPECT_EQ(send({{"Request", "logout"}, {"token", token}})["StatusMessage"], "Invalid or missing token");

    const std::string text = log.text();
    for (const auto& secret :
         {kDefault, std::string("Fresh-Pass9"), std::string("Abcdefg1"), token, other, fresh, afterChange}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(LoginOverHttp, FailedSaveLocksNobodyOut) {
    setPeer("10.0.0.5");
    const std::string token = login(kDefault);
    Json out;
    {
        // Lives for this block alone, so the limit covers the save but not the logins and checks
        // that follow.
        test::NoFileGrowth diskFull;
        out = send(
            {{"Request", "setNewPassword"},
             {"token", token},
             {"Params", {{"oldPassword", kDefault}, {"newPassword", "Fresh-Pass9"}, {"newPassword2", "Fresh-Pass9"}}}});
    }
    EXPECT_EQ(out["StatusMessage"], "An unhandled error occurred during execution. Please try again!");
    EXPECT_FALSE(out.contains("token"));
    // The save has to succeed before tokens are revoked or the event is sent. In the other order a
    // failed write would end the session with no new password in force.
    EXPECT_TRUE(tokens.validate_token(token));
    EXPECT_FALSE(login(kDefault).empty());
    EXPECT_EQ(newPasswordEvents, 0);
}

// Guessing is slowed per address: after five wrong passwords each attempt waits, longer each
// time, and is still answered "Wrong password"; the right password gets in after its wait, and
// another address is never slowed. Before, about 1,100 guesses a second went through.
TEST_F(LoginOverHttp, WrongPasswordsSlowTheAddressDown) {
    using std::chrono::milliseconds;
    setPeer("10.0.0.5");
    // Guesses one to five pass without a wait; the sixth, seventh and eighth wait 500, 1000 and
    // 2000 ms.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(login("guess" + std::to_string(i)).empty());
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000)}));
    // Sent without a token, so it is turned away before its password is looked at. It adds no wait
    // and does not count as a guess, which the unchanged size of 3 and the later 4000 ms confirm.
    const Json wrong =
        send({{"Request", "setNewPassword"},
              {"Params", {{"oldPassword", "guess"}, {"newPassword", "Abcdefg1"}, {"newPassword2", "Abcdefg1"}}}});
    EXPECT_EQ(wrong.value("StatusMessage", ""), "Invalid or missing token") << "the token rule comes first";

    setPeer("10.0.0.6");
    EXPECT_FALSE(login(kDefault).empty());
    EXPECT_EQ(waits.size(), 3u);

    setPeer("10.0.0.5");
    // The ninth attempt from this address is right but still serves its wait, the next doubling.
    // Success then clears the count, so the guess after it adds no fifth entry.
    EXPECT_FALSE(login(kDefault).empty());
    EXPECT_EQ(waits.back(), milliseconds(4000));
    EXPECT_TRUE(login("guess").empty());
    EXPECT_EQ(waits.size(), 4u) << "a right password starts the count afresh";
}

// Ten changes at once with the right old password: one is answered "ok" and its password is in
// force; the others are refused. Before, several were told "ok" with passwords that did not work.
TEST_F(LoginOverHttp, SimultaneousPasswordChangesOneSucceeds) {
    setPeer("10.0.0.5");
    const std::string token = login(kDefault);
    ASSERT_FALSE(token.empty());
    constexpr int kChanges = 10;
    // Sized beforehand, so each thread writes its own element and the vector needs no lock.
    std::vector<Json> answers(kChanges);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChanges; ++i) {
        // The index is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            const std::string fresh = "Fresh-Pass" + std::to_string(i);
            answers[i] =
                send({{"Request", "setNewPassword"},
                      {"token", token},
                      {"Params", {{"oldPassword", kDefault}, {"newPassword", fresh}, {"newPassword2", fresh}}}});
        });
    }
    for (auto& t : threads) t.join();
    int ok = 0;
    for (int i = 0; i < kChanges; ++i) {
        // Losers may fail on the revoked token or on the old password, depending on timing, so
        // their message is not checked.
        if (answers[i].value("Status", "") != "ok") continue;
        ++ok;
        // An "ok" counts only if the password it confirmed really logs in.
        EXPECT_FALSE(login("Fresh-Pass" + std::to_string(i)).empty());
    }
    EXPECT_EQ(ok, 1);
    EXPECT_TRUE(login(kDefault).empty());
    EXPECT_EQ(newPasswordEvents, 1);
}

TEST(PasswordChangeAnnounce, FailingAnnouncementKeepsTheChange) {
    const auto dir = fs::temp_directory_path() / ("orva-announce-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    TokenManager tokens;
    // The callback that announces the change throws. Calling execute directly bypasses the
    // dispatcher and its token rule, so the request needs no token.
    setNewPasswordAction action(
        PasswordHelper(dir / "password", kDefault), [] { throw std::runtime_error("x"); }, tokens);
    Request request(
        Json{{"Request", "setNewPassword"},
             {"Params", {{"oldPassword", kDefault}, {"newPassword", "Fresh-Pass9"}, {"newPassword2", "Fresh-Pass9"}}}});
    action.execute(request, {});
    // The failure is reported as an error, yet the new token is issued and the password stays
    // saved: the announcement comes too late to undo either.
    EXPECT_EQ(request.errors(), std::vector<std::string>{"Error sending change password callback"});
    EXPECT_TRUE(tokens.validate_token(request.get_response()["token"].get<std::string>()));
    // A new helper on the same path knows the password only from the file, which proves that it
    // was written.
    EXPECT_TRUE(PasswordHelper(dir / "password", kDefault).isPasswordValid("Fresh-Pass9"));
    fs::remove_all(dir);
}

// The local build's table is the standard one with the two Wi-Fi rows after it, whatever rows the
// standard one gains.
TEST(ActionTable, RowsInOrderAndWifiOnlyForLocalClients) {
    const auto strict = actionTableNames(true);
    // Stops the test here if the table is too short, since index 10 is read below without a bounds
    // check.
    ASSERT_GT(strict.size(), 10u);
    EXPECT_EQ(strict[6], "login");
    EXPECT_EQ(strict[7], "logout");
    EXPECT_EQ(strict[10], "setNewPassword");
    const auto local = actionTableNames(false);
    ASSERT_EQ(local.size(), strict.size() + 2);
    // Leaves off the last two rows and compares the rest, so a row added to the standard table
    // needs no change here, provided it comes after the positions checked above.
    EXPECT_EQ(std::vector(local.begin(), local.end() - 2), strict);
    EXPECT_EQ(local[strict.size()], "setWifi");
    EXPECT_EQ(local[strict.size() + 1], "getWifi");
}

}  // namespace
}  // namespace orva
