/*
 * Checks how the dispatcher turns a command into an answer: it finds the action by name, weighs
 * its token level and websocket-only flag, runs it and turns failures into error texts. Tests
 * register scripted actions with add() and send commands mostly through run(), which returns the
 * parsed answer. The dispatcher is built at the first command from the actions registered so far,
 * so registering comes first. Run counts, clock readings and captured log lines show what happened
 * besides the answer.
 */
#include "api/interpret_interface.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "api/api_settings.hpp"
#include "api/request.hpp"
#include "api/token_manager.hpp"
#include "link/exceptions.hpp"
#include "sim/log_capture.hpp"

namespace orva {
namespace {

using Json = Request::Json;
using L = EtokenRequireLevel;

// An action whose effect is a callback supplied by the test. Without a callback it adds nothing to
// the answer, and the request still ends as "ok".
class Scripted : public Action {
public:
    using Body = std::function<void(Request&)>;
    Scripted(std::string name, L level, Body body, bool wsOnly = false) : body_(std::move(body)) {
        setName(std::move(name));
        setTokenRequire(level);
        setWsOnly(wsOnly);
    }
    void execute(Request& request, const ActionExtras&) override {
        // Counted before the body runs, so that a body that throws counts as a run too.
        ++runs;
        if (body_) body_(request);
    }
    std::atomic<int> runs{0};

private:
    Body body_;
};

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // With the echo off an answer holds just the envelope and what the action added; the
        // 50-character count in the log test rests on this.
        setApiSettingReader([](const std::string& key, const Json& def) { return key == "echo" ? Json(false) : def; });
    }
    void TearDown() override { setApiSettingReader({}); }

    std::shared_ptr<Scripted> add(std::string name, L level, Scripted::Body body = {}, bool wsOnly = false) {
        auto action = std::make_shared<Scripted>(std::move(name), level, std::move(body), wsOnly);
        actions.push_back(action);
        return action;
    }
    InterpretInterface& dispatcher() {
        // Built once and then reused. It checks tokens against the fixture's own manager, which is
        // declared earlier than built and therefore outlives it.
        if (!built) built = std::make_unique<InterpretInterface>(actions, DispatcherOptions{true, &tokens});
        return *built;
    }
    // Sends one command, by default as plain HTTP from an address that is not loopback, and checks
    // that the dispatcher hands back the very request it was given. The result is parsed from the
    // finished text, so tests see what a client would read.
    Json run(const Json& command, std::optional<std::string> ip = "10.0.0.5", bool ws = false) {
        Request request(command, ip, ws);
        Request& returned = dispatcher().interpret_Request(request);
        EXPECT_EQ(&returned, &request);
        return Json::parse(request.get_response_to_send());
    }

    // Must stand before tokens, whose clock callback counts here: members are constructed in the
    // order of declaration.
    std::atomic<int> clockReads{0};
    TokenManager tokens{[this] {
        ++clockReads;
        return std::chrono::steady_clock::now();
    }};
    std::vector<std::shared_ptr<Action>> actions;
    std::unique_ptr<InterpretInterface> built;
};

TEST_F(Dispatcher, UnknownNamesNeverLookAtTheToken) {
    add("getStatus", L::NeverRequire);
    sim::LogCapture log;
    const auto token = tokens.generate_token();
    // Making the token may have read the clock, so counting starts afresh; a reading after this
    // point would mean the sent token was examined.
    clockReads = 0;
    // Tries an unregistered name, a name in the wrong letter case, and three values that are not
    // strings. They all end in the same error text, not in a type error.
    for (const Json& name : {Json("nope"), Json("getstatus"), Json(5), Json(nullptr), Json::object()}) {
        const Json out = run(Json{{"Request", name}, {"token", token}});
        EXPECT_EQ(out["Status"], "error");
        EXPECT_EQ(out["StatusMessage"], "Unknown command") << name;
    }
    EXPECT_EQ(clockReads, 0);
    EXPECT_TRUE(log.contains("ERROR - Unknown command: nope\n"));
}

TEST_F(Dispatcher, RefusalCarriesTheRuleTextAndTheActionNeverRuns) {
    auto setConfig = add("setConfig", L::requireOnAccessPoint);
    auto subscribe = add("subscribeChannel", L::requireOnAccessPoint, {}, true);
    sim::LogCapture log;
    EXPECT_EQ(run({{"Request", "setConfig"}})["StatusMessage"], "Invalid or missing token");
    EXPECT_TRUE(log.contains("setConfig can't execute"));
    const auto token = tokens.generate_token();
    // A valid token and a loopback address do not help here: the websocket rule stands apart from
    // the token rule.
    EXPECT_EQ(run({{"Request", "subscribeChannel"}, {"token", token}}, "127.0.0.1")["StatusMessage"],
              "Request is websocket only");
    EXPECT_EQ(setConfig->runs + subscribe->runs, 0);
    EXPECT_EQ(run({{"Request", "setConfig"}, {"token", token}})["Status"], "ok");
    // The same command runs without any token once it comes over a websocket, whose origin counts
    // as trusted unless setTrustedOrigin(false) is called.
    EXPECT_EQ(run({{"Request", "subscribeChannel"}}, std::nullopt, true)["Status"], "ok");
    EXPECT_EQ(setConfig->runs + subscribe->runs, 2);
}

TEST_F(Dispatcher, ConnectionTokenCountsAndUntrustedWebsocketIsJudged) {
    auto action = add("setConfig", L::requireOnAccessPoint);
    const auto token = tokens.generate_token();
    Request judged(Json{{"Request", "setConfig"}}, "10.0.0.2", true);
    // Without trust in the origin a websocket request has to show a token like any other. The
    // second request carries it on the connection instead of in the command, and that is enough,
    // so the action runs once in total.
    judged.setTrustedOrigin(false);
    dispatcher().interpret_Request(judged);
    EXPECT_EQ(judged.get_response()["StatusMessage"], "Invalid or missing token");
    Request admitted(Json{{"Request", "setConfig"}}, "10.0.0.2", true);
    admitted.setTrustedOrigin(false);
    admitted.setConnectionToken(token);
    dispatcher().interpret_Request(admitted);
    EXPECT_EQ(admitted.get_response()["Status"], "ok");
    EXPECT_EQ(action->runs, 1);
}

// The text of a requestException goes to the client as it is. Other exceptions give one general
// text, and their own wording, here "boom", goes to the log.
TEST_F(Dispatcher, FailuresBecomeErrorTexts) {
    add("diskFull", L::NeverRequire, [](Request&) { throw requestException("No disk space left."); });
    add("partial", L::NeverRequire, [](Request& r) {
        r.add_to_Response(Json{{"Response", {{"a", 1}}}});
        throw std::runtime_error("boom");
    });
    // An int is not derived from std::exception, so a handler for that type alone would let it
    // through.
    add("weird", L::NeverRequire, [](Request&) { throw 42; });
    sim::LogCapture log;
    EXPECT_EQ(run({{"Request", "diskFull"}})["StatusMessage"], "No disk space left.");
    const Json partial = run({{"Request", "partial"}});
    // What the action added before it threw stays in the answer, next to the error status.
    EXPECT_EQ(partial["Response"]["a"], 1);
    EXPECT_EQ(partial["Status"], "error");
    EXPECT_EQ(partial["StatusMessage"], "An unhandled error occurred during execution. Please try again!");
    EXPECT_EQ(run({{"Request", "weird"}})["StatusMessage"],
              "An unhandled error occurred during execution. Please try again!");
    EXPECT_TRUE(log.contains("ERROR - Error handling command boom request "));
}

TEST_F(Dispatcher, MalformedEnvelopeDoesNotRunTheAction) {
    auto stop = add("stopMeasurement", L::NeverRequire);
    const Json out = run(Json::parse(R"({"Request": "stopMeasurement", "Params": "x"})"));
    EXPECT_EQ(out["StatusMessage"], "The \"Params\" must be an object");
    EXPECT_EQ(stop->runs, 0);
}

TEST_F(Dispatcher, LogLinesHoldNoSecretAndLongAnswersOnlyTheirLength) {
    // Four secrets pass through one call: two in the answer, nested and at the top level, and two
    // in the command.
    add("login", L::NeverRequire, [this](Request& r) {
        r.add_to_Response(Json{{"Response", {{"token", "issued-" + tokens.generate_token()}}}});
        r.add_to_Response(Json{{"token", "fresh-secret-token"}});
    });
    // {"Request": "big", "Status": "ok", "Response": ""} is 50 characters.
    add("big", L::NeverRequire, [](Request& r) {
        // The parameter n is the length of the whole answer: 999 gives 949 filler characters and
        // 1000 gives 950.
        r.add_to_Response(Json{{"Response", std::string(r.command()["Params"]["n"].get<int>() - 50, 'x')}});
    });
    sim::LogCapture log;
    run({{"Request", "login"}, {"token", "request-secret"}, {"Params", {{"password", "Pa55word-secret"}}}});
    run({{"Request", "big"}, {"Params", {{"n", 999}}}});
    run({{"Request", "big"}, {"Params", {{"n", 1000}}}});
    const std::string text = log.text();
    for (const char* secret : {"issued-", "fresh-secret-token", "request-secret", "Pa55word-secret"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // An answer of 999 characters is logged whole, while at 1000 the line ends in the bare number.
    EXPECT_NE(text.find(std::string(999 - 50, 'x')), std::string::npos);
    EXPECT_NE(text.find("-> 1000\n"), std::string::npos);
}

}  // namespace
}  // namespace orva
