/*
 * Runs the update check against a stub HTTPS server that offers a manifest and a list of critical
 * versions. A test sets those routes, asks a checker, and compares the answer, the log or the
 * number of fetches. Checkers are short-lived but share one manifest cache whose age follows a
 * hand-moved clock. A new manifest is therefore seen only after 1800 seconds have been passed,
 * unless the last answer was unreadable and so not kept. The critical list is not held this way,
 * and a changed list counts at once.
 */
#include "remote/update_check.hpp"

#include <gtest/gtest.h>

#include "sim/log_capture.hpp"
#include "unit/remote/update_test_support.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::HttpsStub;
using test::kUpdatePath;

const std::string kManifest = std::string(kUpdatePath) + "/update.json";
const std::string kCritical = std::string(kUpdatePath) + "/criticalVersions.txt";

class UpdateCheckTest : public ::testing::Test {
protected:
    // Each call gives a new checker on the shared cache, so two calls in a row behave like two
    // separate users of the same manifest.
    updateCheck checker(const std::string& running = "1.0.0") {
        return test::stubSetup(stub, folder.path(), running, {OperatingSystem::of(OsKind::Linux), "x64", ""}, cache)
            .checker();
    }
    // Changes only what the server would answer. A manifest already in the cache stays in use
    // until it expires.
    void offer(const Json& manifest) { stub.set(kManifest, manifest.dump()); }

    HttpsStub stub;
    test::TempDir folder{"orva-check"};
    test::ManualClock clock;
    // Built from the clock above, so the clock has to be declared first.
    std::shared_ptr<UpdateManifestCache> cache = std::make_shared<UpdateManifestCache>(clock.function());
};

TEST_F(UpdateCheckTest, ManifestIsFetchedAgainOnceItIs1800SecondsOld) {
    offer({{"version", "1.1.0"}});
    const auto check = checker();
    EXPECT_EQ(check.getVersion(), "1.1.0");
    clock.advance(1799s);
    EXPECT_EQ(check.getVersion(), "1.1.0");
    // A second checker finds the first one's manifest, so the count stays at one. At exactly 1800
    // seconds the entry is too old and is fetched again.
    EXPECT_EQ(checker().getJson()["version"], "1.1.0");
    EXPECT_EQ(stub.hits(kManifest), 1);
    clock.advance(1s);
    EXPECT_EQ(check.getVersion(), "1.1.0");
    EXPECT_EQ(stub.hits(kManifest), 2);
}

TEST_F(UpdateCheckTest, AFailedRefetchAnswersFromAnEmptyManifest) {
    offer({{"version", "1.1.0"}});
    EXPECT_TRUE(checker()());
    // The old manifest has expired, and with the server gone it is not used as a fallback: version
    // 1.1.0 is no longer offered.
    clock.advance(1800s);
    stub.stop();
    sim::LogCapture log;
    EXPECT_EQ(checker().get(), (Json{{"available", false}, {"serverReached", false}}));
    EXPECT_TRUE(log.contains("Unexpected error: ")) << log.text();
}

TEST_F(UpdateCheckTest, AManifestThatIsNoObjectIsNotCached) {
    stub.set(kManifest, "[1, 2]");
    sim::LogCapture log;
    EXPECT_EQ(checker().getJson(), Json::object());
    EXPECT_TRUE(log.contains("Update JSON is not a dictionary"));
    // The clock is not moved here. The new manifest is seen only because the array before it was
    // not kept.
    offer({{"version", "2.0"}});
    EXPECT_EQ(checker().getVersion(), "2.0");
    EXPECT_EQ(stub.hits(kManifest), 2);
}

// An answer that is no manifest is said to be unreadable, not out of reach: the server answered.
TEST_F(UpdateCheckTest, AnErrorPageDeepJsonOrNoObjectCountsAsNoManifestThatCouldNotBeRead) {
    // An error status with HTML, an error status with 200 unclosed brackets, and a good status
    // with valid JSON of the wrong type. All three count as reached but not read.
    const test::StubRoute answers[] = {{502, "<html>502</html>", {}, {}, {}, {}},
                                       {502, std::string(200, '['), {}, {}, {}, {}},
                                       {200, "[1, 2]", {}, {}, {}, {}}};
    for (const auto& answer : answers) {
        stub.set(kManifest, answer);
        EXPECT_EQ(checker().get(), (Json{{"available", false}, {"serverReached", true}, {"manifestRead", false}}));
        EXPECT_EQ(checker().getStatusMessage(), "The update server's answer could not be read");
    }
    // Three answers with two questions each make six fetches. Nothing unreadable is kept for the
    // next checker, but within one question the manifest is not asked for twice.
    EXPECT_EQ(stub.hits(kManifest), 6) << "one fetch serves a whole answer: a failure costs its wait once";
}

TEST_F(UpdateCheckTest, AnswerCarriesTheManifestValuesInOrder) {
    offer({{"version", "1.1.0"}, {"notes", "Faster"}, {"date", "2024-02-03"}});
    stub.set(kCritical, "0.9.0\n");
    const Json answer = checker().get();
    // Compared as text because comparing the parsed values would not show the order of the keys.
    // The manifest's "notes" come out as "changelog", and 0.9.0 is below the running 1.0.0, so the
    // update is not critical.
    EXPECT_EQ(answer.dump(),
              R"({"available":true,"date":"2024-02-03","changelog":"Faster","version":"1.1.0","critical":false,)"
              R"("serverReached":true})");
}

TEST_F(UpdateCheckTest, AbsentNotesAndDateGetTheirDefaults) {
    offer({{"version", "1.1.0"}});
    const Json answer = checker().get();
    EXPECT_EQ(answer["changelog"], "---");
    EXPECT_EQ(answer["date"], "2000-01-01");
    offer({{"notes", "x"}});
    clock.advance(1800s);
    // A manifest without a version counts as 0.0.0, which is below the running 1.0.0, so there is
    // no update.
    EXPECT_EQ(checker().getVersion(), "0.0.0");
    EXPECT_FALSE(checker()());
}

TEST_F(UpdateCheckTest, CriticalListDecidesLineByLine) {
    offer({{"version", "2.0.0"}});
    struct Case {
        const char* list;
        bool critical;
    };
    // The running version is 1.0.0, and a listed version above it makes the update critical. In
    // the first list 0.5.0 is below, so reading goes on, and 1.5.0 decides.
    const Case cases[] = {
        {"0.5.0\n1.5.0\n", true},  // below, then above
        {"\n1.5.0\n", false},      // a blank line first ends the test
        {"1.0.0\r\n", false},      // equal is not critical
        {"0.9\r1.0.1", true},      // CR alone separates lines
        {"1.0.1 beta\n", true},    // only the first word counts
        {"abc\n9.0\n", false},     // a bad line ends the test
    };
    for (const auto& c : cases) {
        stub.set(kCritical, c.list);
        EXPECT_EQ(checker().isCritical(), c.critical) << c.list;
    }
    stub.remove(kCritical);
    stub.set(kCritical, test::StubRoute{404, "2.0.0", {}, {}, {}, {}});
    EXPECT_TRUE(checker().isCritical()) << "the list's status is not looked at";
    // The manifest is still cached, so this result comes from the missing list alone.
    stub.stop();
    EXPECT_FALSE(checker().isCritical()) << "unreachable";
}

TEST_F(UpdateCheckTest, FiveStatusTexts) {
    stub.set(kCritical, "1.5\n");
    offer({{"version", "1.0.0"}});
    // The list names 1.5, above the running 1.0.0, yet the text is the plain one: the list matters
    // only when a newer version is offered.
    EXPECT_EQ(checker().getStatusMessage(), "You have the latest app version");
    clock.advance(1800s);
    offer({{"version", "1.2.0"}});
    EXPECT_EQ(checker().getStatusMessage(), "Important update available");
    // No clock step is needed, as the list is read anew for each question.
    stub.set(kCritical, "0.1\n");
    EXPECT_EQ(checker().getStatusMessage(), "Update available");
    sim::LogCapture log;
    EXPECT_EQ(checker("not-a-version").getStatusMessage(), "Unable to check for updates");
    EXPECT_TRUE(log.contains("Error in getStatusMessage: Error checking update")) << log.text();
    // Without this the cached manifest would still answer and the stopped server would go
    // unnoticed.
    clock.advance(1800s);
    stub.stop();
    EXPECT_EQ(checker().getStatusMessage(), "Could not reach the update server");
}

TEST_F(UpdateCheckTest, BadOfferedVersionIsTheGenericCheckError) {
    for (const Json& offered : {Json("1.2-beta"), Json(2), Json("")}) {
        // Each value needs an expired cache, or the previous manifest would be tested again. Text
        // with a suffix, a number and an empty string all make get() throw, whereas an unreachable
        // server gives an ordinary answer.
        clock.advance(1800s);
        offer({{"version", offered}});
        sim::LogCapture log;
        EXPECT_THROW(checker().get(), UpdateCheckError) << offered;
        EXPECT_TRUE(log.contains("update check call ")) << log.text();
    }
}

TEST_F(UpdateCheckTest, RunningReleaseIsComparedWithoutItsCommitWord) {
    // The release comes from the version asset alone; the full text with its commit word is
    // only what "getVersion" shows.
    offer({{"version", "0.1.0"}});
    // Equal versions are no update. The next patch number is one, once the cached manifest has
    // expired.
    EXPECT_FALSE(checker("0.1.0")());
    offer({{"version", "0.1.1"}});
    clock.advance(1800s);
    EXPECT_TRUE(checker("0.1.0")());
}

// No update, and said to be no answer: before, it read as the latest version.
TEST_F(UpdateCheckTest, AnUnreachableServerIsNoUpdateAndSaysSo) {
    offer({{"version", "1.0.0"}});
    // With no update the answer has just these two keys. "available" is false in both cases, so
    // only "serverReached" tells a current version from a missing server.
    EXPECT_EQ(checker().get(), (Json{{"available", false}, {"serverReached", true}}));
    clock.advance(1800s);
    stub.stop();
    EXPECT_EQ(checker().get(), (Json{{"available", false}, {"serverReached", false}}));
    EXPECT_EQ(checker().getStatusMessage(), "Could not reach the update server");
}

}  // namespace
}  // namespace orva
