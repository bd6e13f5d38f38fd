/*
 * Drives the token table through issue, validation, expiry, removal and its size bound. Tests
 * about age hand the manager a hand-moved clock, so a whole day passes without sleeping; the
 * others use the default clock. Several check size() as well as validity, since a token that is
 * refused could still be sitting in the table.
 */
#include "api/token_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace orva {
namespace {

using namespace std::chrono_literals;

// Starts at a fixed tick count and moves only through advance(). The function from clock() holds a
// pointer to this object, so the tests declare the clock before the manager and it is destroyed
// after it. The count is atomic because manager calls on several threads may read it.
struct FakeClock {
    std::atomic<std::chrono::steady_clock::rep> ticks{1'000'000'000};
    TokenManager::Clock clock() {
        return
            [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
    }
    void advance(std::chrono::steady_clock::duration d) { ticks += d.count(); }
};

TEST(TokenManager, TokensAreDistinctHexAndValid) {
    TokenManager tokens;
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto token = tokens.generate_token();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
        EXPECT_TRUE(seen.insert(token).second);
    }
    for (const auto& token : seen) EXPECT_TRUE(tokens.validate_token(token));
    EXPECT_FALSE(tokens.validate_token(""));
    // Has the right form, 64 hex digits, but was not issued: form alone must not pass.
    EXPECT_FALSE(tokens.validate_token(std::string(64, 'a')));
    EXPECT_EQ(tokens.size(), 20u);
}

TEST(TokenManager, LifetimeCountsFromCreationOnTheSteadyClock) {
    FakeClock clock;
    TokenManager tokens(clock.clock());
    const auto token = tokens.generate_token();
    clock.advance(86400s);
    EXPECT_TRUE(tokens.validate_token(token));  // exactly 86400 s old: still valid
    clock.advance(1ms);
    EXPECT_FALSE(tokens.validate_token(token));
    EXPECT_EQ(tokens.size(), 0u);  // removed when found expired
    EXPECT_FALSE(tokens.validate_token(token));
}

TEST(TokenManager, ExpiredTokensNeverShownAgainLeaveAtTheNextLogin) {
    FakeClock clock;
    TokenManager tokens(clock.clock());
    for (int i = 0; i < 3; ++i) tokens.generate_token();
    clock.advance(43200s);
    const auto younger = tokens.generate_token();
    clock.advance(43200s + 1ms);  // the first three are now expired, `younger` is not
    const auto newest = tokens.generate_token();
    // At this login the first three are 86400.001 s old and `younger` is 43200.001 s. Nothing was
    // validated in between, so generate_token itself swept out the three. The size is read before
    // the validations below, because validating can remove entries too.
    EXPECT_EQ(tokens.size(), 2u);
    EXPECT_TRUE(tokens.validate_token(younger));
    EXPECT_TRUE(tokens.validate_token(newest));
}

TEST(TokenManager, RemovalAndClearing) {
    TokenManager tokens;
    int revocations = 0;
    tokens.addRevocationListener([&] { ++revocations; });
    const auto a = tokens.generate_token();
    const auto b = tokens.generate_token();
    EXPECT_TRUE(tokens.removeIfPresent(a));
    EXPECT_FALSE(tokens.removeIfPresent(a));
    // For the same absent token removeIfPresent returns false, while remove_token throws.
    EXPECT_THROW(tokens.remove_token(a), std::out_of_range);
    EXPECT_FALSE(tokens.validate_token(a));
    EXPECT_TRUE(tokens.validate_token(b));
    tokens.clear();
    EXPECT_FALSE(tokens.validate_token(b));
    const auto c = tokens.generate_token();
    EXPECT_TRUE(tokens.validate_token(c));
    // The failed second removal, the throwing one and the refused validations notify nobody.
    EXPECT_EQ(revocations, 2);  // the logout and the clear
}

TEST(TokenManager, ConcurrentUseFromManyThreads) {
    FakeClock clock;
    TokenManager tokens(clock.clock());
    const auto old = tokens.generate_token();
    // One second past the lifetime before any thread starts, so no interleaving may find `old`
    // valid.
    clock.advance(86401s);
    std::atomic<int> validOld{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const auto token = tokens.generate_token();
                if (!tokens.validate_token(token)) ADD_FAILURE();
                if (tokens.validate_token(old)) ++validOld;
                tokens.removeIfPresent(token);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(validOld, 0);
    // Each thread removes the tokens it made, and `old` went as expired, so nothing may remain.
    EXPECT_EQ(tokens.size(), 0u);
    EXPECT_EQ(&TokenManager::instance(), &TokenManager::instance());
}

// However many logins come (a channel of "login" requests did once), the table keeps its bound:
// the oldest login ends, and holders of sessions hear of it.
TEST(TokenManager, TableIsBoundedAndTheOldestLoginGoes) {
    FakeClock clock;
    TokenManager tokens(clock.clock(), 4);
    int revoked = 0;
    tokens.addRevocationListener([&] { ++revoked; });
    std::vector<std::string> issued;
    for (int i = 0; i < 6; ++i) {
        issued.push_back(tokens.generate_token());
        clock.advance(1s);
    }
    // With a bound of 4, the fifth login ends issued[0] and the sixth issued[1], one notification
    // each. Only 6 s pass, so expiry plays no part.
    EXPECT_EQ(tokens.size(), 4u);
    EXPECT_EQ(revoked, 2);
    EXPECT_FALSE(tokens.validate_token(issued[0]));
    EXPECT_FALSE(tokens.validate_token(issued[1]));
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(tokens.validate_token(issued[i])) << i;
    EXPECT_EQ(TokenManager::kMaxTokens, 512u);
}

}  // namespace
}  // namespace orva
