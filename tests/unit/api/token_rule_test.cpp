/*
 * Pins down when an action may run, given the caller's address, the action's token level and the
 * request's flags, and which message a refusal carries. A table covers ordinary actions, and a
 * separate test covers websocket-only ones. The last tests check that an action keeps its settings
 * and how the registry looks names up.
 */
#include "api/action.hpp"

#include <gtest/gtest.h>

namespace orva {
namespace {

using L = EtokenRequireLevel;

// Outcome for a request without a valid token, not over WebSocket, to an action that is not
// websocket-only: 'r' runs, 'x' refused.
struct Row {
    const char* ip;
    char wifi, accessPoint, never;        // alwaysToken false
    char wifiAT, accessPointAT, neverAT;  // alwaysToken true
};

const Row kTable[] = {
    {"127.0.0.1", 'r', 'r', 'r', 'x', 'x', 'r'},
    {"127.0.1.1", 'r', 'r', 'r', 'x', 'x', 'r'},
    {"192.168.5.1", 'r', 'r', 'r', 'r', 'x', 'r'},
    {"192.168.5.20", 'r', 'x', 'r', 'r', 'x', 'r'},
    {"192.168.50.7", 'x', 'x', 'r', 'x', 'x', 'r'},
    {"10.0.0.5", 'x', 'x', 'r', 'x', 'x', 'r'},
    {"", 'x', 'x', 'r', 'x', 'x', 'r'},
    {"127.0.0.15", 'x', 'x', 'r', 'x', 'x', 'r'},  // compared as text, exactly
    {" 127.0.0.1", 'x', 'x', 'r', 'x', 'x', 'r'},
};

TEST(TokenRule, OutcomeTable) {
    for (const auto& row : kTable) {
        const std::pair<L, char> cells[] = {{L::requireOnWifi, row.wifi},
                                            {L::requireOnAccessPoint, row.accessPoint},
                                            {L::NeverRequire, row.never},
                                            {L::requireOnWifi, row.wifiAT},
                                            {L::requireOnAccessPoint, row.accessPointAT},
                                            {L::NeverRequire, row.neverAT}};
        for (int i = 0; i < 6; ++i) {
            // Cells 0 to 2 hold the outcomes without alwaysToken, 3 to 5 those with it, in the
            // same order of levels.
            const bool alwaysToken = i >= 3;
            const auto [level, expected] = cells[i];
            TokenRuleInput in{row.ip, level, false, false, false, false, alwaysToken};
            const auto decision = applyTokenRule(in);
            EXPECT_EQ(decision.allowed, expected == 'r')
                << "ip '" << row.ip << "' level " << static_cast<int>(level) << " alwaysToken " << alwaysToken;
            // An allowed request must leave the message empty.
            EXPECT_EQ(decision.lastExecBlockMessage, decision.allowed ? "" : "Invalid or missing token");
            // A valid token and a trusted origin let every one of them run.
            in.hasValidToken = true;
            EXPECT_TRUE(applyTokenRule(in).allowed);
            // Cleared again so that the trusted origin is tested on its own.
            in.hasValidToken = false;
            in.trustedOrigin = true;
            EXPECT_TRUE(applyTokenRule(in).allowed);
        }
    }
}

// Uses loopback and NeverRequire, the most lenient pair in the table, so the refusal can come only
// from the transport. It holds with a valid token too, and its message names the websocket rule
// rather than the token.
TEST(TokenRule, WebsocketOnlyIsRefusedOverHttpWhateverElseHolds) {
    for (bool token : {false, true}) {
        for (bool alwaysToken : {false, true}) {
            TokenRuleInput in{"127.0.0.1", L::NeverRequire, true, token, false, false, alwaysToken};
            const auto decision = applyTokenRule(in);
            EXPECT_FALSE(decision.allowed);
            EXPECT_EQ(decision.lastExecBlockMessage, "Request is websocket only");
            // The same input passes once it comes over WebSocket from a trusted origin.
            in.isWebsocket = true;
            in.trustedOrigin = true;
            EXPECT_TRUE(applyTokenRule(in).allowed);
        }
    }
    // A WebSocket message judged by address and login state still needs a token.
    TokenRuleInput judged{"10.0.0.2", L::requireOnAccessPoint, true, false, true, false, true};
    // The websocket-only check is met here, so the refusal now gives the token as its reason.
    EXPECT_EQ(applyTokenRule(judged).lastExecBlockMessage, "Invalid or missing token");
}

// The tag tells apart two actions registered under one name.
class Named : public Action {
public:
    Named(std::string name, int tag) : tag(tag) { setName(std::move(name)); }
    int tag;
};

// Each setter must leave the other's value alone, so both orders have to end in the same
// requirements.
TEST(ActionBase, LevelAndFlagFollowEitherOrderOfSetting) {
    Named a("a", 0), b("b", 0);
    a.setWsOnly(true);
    a.setTokenRequire(L::NeverRequire);
    b.setTokenRequire(L::NeverRequire);
    b.setWsOnly(true);
    for (const Action* action : {static_cast<const Action*>(&a), static_cast<const Action*>(&b)}) {
        EXPECT_TRUE(action->requirements().websocketOnly);
        EXPECT_EQ(action->requirements().tokenRequireLevel, L::NeverRequire);
    }
}

TEST(ActionRegistry, FirstOfANameWinsAndNamesAreExact) {
    ActionArray registry;
    registry.append(std::make_shared<Named>("getStatus", 1));
    registry.append(std::make_shared<Named>("getStatus", 2));
    EXPECT_TRUE(registry.contains("getStatus"));
    // The second append neither replaces the first action nor throws. The cast is sound because
    // this registry holds only Named objects.
    EXPECT_EQ(std::static_pointer_cast<Named>(registry.get("getStatus"))->tag, 1);
    EXPECT_FALSE(registry.contains("getstatus"));
    try {
        registry.get("nope");
        // Reached only if get() returns for an unknown name instead of throwing.
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Action nope not found");
    }
}

}  // namespace
}  // namespace orva
