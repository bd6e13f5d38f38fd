/*
 * Follows a request from its construction to what the client receives: how the answer is merged,
 * finalised and echoed, which headers go with it, and how secrets and long texts are kept out of
 * printed forms. The setting reader is shared by the process and its default turns the echo on, so
 * tests that compare whole answers switch the echo off or replace its step. The file answer tests
 * set a producer against a consumer: append() waits while there is no room, and goes on when
 * chunks are dropped or the answer is abandoned.
 */
#include "api/request.hpp"
#include "api/api_settings.hpp"
#include "core/client_json.hpp"
#include "serving/content_disposition.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json_writer.hpp"
#include "core/secrets.hpp"

namespace orva {
namespace {

using Json = Request::Json;

// Puts the default reader back after each test, because the RequestEcho tests rely on the reader
// they find or set themselves.
struct EchoOff : ::testing::Test {
    void SetUp() override {
        setApiSettingReader([](const std::string& key, const Json& def) { return key == "echo" ? Json(false) : def; });
    }
    void TearDown() override { setApiSettingReader({}); }
};

TEST_F(EchoOff, FinishedEnvelopeHasTheFixedTextForm) {
    Request r(Json::parse(R"({"Request": "getStatus"})"));
    EXPECT_EQ(r.get_response()["Status"], "error");  // until finalised
    r.add_to_Response(Json{{"Response", {{"name", "Ü"}, {"list", {1, 2}}}}});
    EXPECT_EQ(r.get_response_to_send(),
              R"({"Request": "getStatus", "Status": "ok", "Response": {"name": "\u00dc", "list": [1, 2]}})");
    // A second finalisation changes nothing, also after an action set "Status" itself.
    r.response()["Status"] = "weird";
    EXPECT_EQ(r.get_response_to_send(),
              R"({"Request": "getStatus", "Status": "ok", "Response": {"name": "\u00dc", "list": [1, 2]}})");
}

// Several errors share one "StatusMessage", so a caller that wants a gap between them has to put
// it into its own texts. One recorded error is enough to turn the status to "error".
TEST_F(EchoOff, ErrorsJoinWithoutSeparator) {
    Request r(Json::parse(R"({"Request": "x"})"));
    r.addError("A");
    r.addError("B");
    EXPECT_EQ(r.get_response_to_send(), R"({"Request": "x", "Status": "error", "StatusMessage": "AB"})");
}

TEST(RequestEcho, EchoIsLastAndHidesSecrets) {
    setApiSettingReader({});  // the default: echo on
    Request r(Json::parse(R"({"Request": "login", "Params": {"password": "Secret123", "x": 1}, "token": "abc"})"));
    r.add_to_Response(Json{{"Response", 1}});
    const Json out = Json::parse(r.get_response_to_send());
    // The last member is the last one written only because Json keeps the order of insertion;
    // sorted by name, "Status" would stand last.
    const auto last = std::prev(out.end());
    EXPECT_EQ(last.key(), "Echo");
    EXPECT_EQ(out["Echo"]["Params"]["password"], "***");
    EXPECT_EQ(out["Echo"]["Params"]["x"], 1);
    EXPECT_EQ(out["Echo"]["token"], "***");
}

// The echo is read from the settings when they change, not for every answer: an answer follows
// the settings as they were at their last change.
TEST(RequestEcho, FollowsTheSettingsWhenTheyChange) {
    bool echo = true;
    // The flag is captured by reference, so changing it alters what the reader would return
    // without setting the reader again. Answers keep the old value until refreshApiSettings() asks
    // the reader.
    setApiSettingReader([&echo](const std::string& key, const Json& def) { return key == "echo" ? Json(echo) : def; });
    const auto echoed = [] {
        Request r(Json{{"Request", "x"}});
        return Json::parse(r.get_response_to_send()).contains("Echo");
    };
    EXPECT_TRUE(echoed());
    echo = false;
    EXPECT_TRUE(echoed()) << "until the settings change";
    refreshApiSettings();
    EXPECT_FALSE(echoed());
    setApiSettingReader({});
    EXPECT_TRUE(echoed()) << "the default";
}

// A very large request comes back with each long text as its head and length: its answer never
// grows with it (a request near the WebSocket cap once overflowed its own client's queue through
// its echo).
TEST(RequestEcho, LargeRequestsAreEchoedWithTheirLongTextsCut) {
    setApiSettingReader({});
    Json command{{"Request", "setSetup"}, {"Params", {{"file", std::string(100000, 'A')}, {"password", "Secret123"}}}};
    Request r(command);
    const std::string text = r.get_response_to_send();
    // The 100000 characters shrink to 200 and a short note, and the other members are small, so
    // the whole answer stays below 1000.
    EXPECT_LT(text.size(), 1000u);
    const Json echo = Json::parse(text)["Echo"];
    EXPECT_EQ(echo["Request"], "setSetup");
    EXPECT_EQ(echo["Params"]["file"], std::string(200, 'A') + "... (100000 bytes)");
    EXPECT_EQ(echo["Params"]["password"], "***");

    // Even many short texts: the echo is then the head and length of its text.
    Json many{{"Request", "x"}, {"Params", {{"devices", Json::array()}}}};
    // Each serial is too short to be cut, so only their number makes this request large and
    // shortening single texts would not help.
    for (int i = 0; i < 5000; ++i) many["Params"]["devices"].push_back("serial" + std::to_string(i));
    Request m(many);
    const Json manyEcho = Json::parse(m.get_response_to_send())["Echo"];
    ASSERT_TRUE(manyEcho.is_string());
    // Searching backwards from position 0 can match only there, which makes this a test of how the
    // text starts.
    EXPECT_EQ(manyEcho.get<std::string>().rfind(R"({"Request": "x", "Params": {"devices": ["serial0", )", 0), 0u);

    // The 100 characters held back leave room for the member names and punctuation around the
    // text, so the command as a whole stays under the limit.
    Request small(Json{{"Request", "x"}, {"Params", {{"file", std::string(Request::kEchoLimit - 100, 'b')}}}});
    EXPECT_EQ(Json::parse(small.get_response_to_send())["Echo"]["Params"]["file"].get<std::string>().size(),
              Request::kEchoLimit - 100)
        << "under the limit the echo is whole";
}

TEST(RequestEcho, ReplacedEchoStepAddsNothing) {
    Request r(Json::parse(R"({"Request": "x"})"));
    // No fixture turns the echo off here, so it is the empty step that keeps "Echo" out of the
    // answer.
    r.setEchoStep([](Request&, bool) {});
    EXPECT_EQ(r.get_response_to_send(), R"({"Request": "x", "Status": "ok"})");
}

// A "Params" of the wrong type does not make the constructor throw. The error is recorded,
// command() loses the member so that an action cannot trip over it, and clientCommand() keeps what
// the client sent.
TEST(RequestParams, NonObjectParamsIsRecordedAndRemoved) {
    for (const char* params : {"null", "[1]", "\"x\"", "5", "true"}) {
        Request r(Json::parse(std::string(R"({"Request": "x", "Params": )") + params + "}"));
        EXPECT_TRUE(r.constructionFailed()) << params;
        EXPECT_FALSE(r.command().contains("Params")) << params;
        EXPECT_EQ(r.clientCommand()["Params"], Json::parse(params)) << params;
        ASSERT_EQ(r.errors().size(), 1u);
        EXPECT_EQ(r.errors()[0], "The \"Params\" must be an object");
    }
    // An empty object is still an object, so it stays in the command and counts as no error.
    Request empty(Json::parse(R"({"Request": "x", "Params": {}})"));
    EXPECT_FALSE(empty.constructionFailed());
    EXPECT_TRUE(empty.command().contains("Params"));
}

// Without an object that holds "Request" the constructor throws, unlike with a bad "Params", which
// leaves a request that can still carry an error answer.
TEST(RequestParams, OnlyObjectsWithRequestMakeARequest) {
    for (const char* text : {R"([1, 2])", R"({"Params": {}})", R"("x")", "null"}) {
        EXPECT_THROW(Request(Json::parse(text)), std::invalid_argument) << text;
    }
}

// Two objects are merged member by member; in other pairings the later value replaces the earlier
// one. Arrays are not joined, so [1] followed by [2] gives [2], and a change of type is not an
// error.
TEST(RequestMerge, DeepMergeRules) {
    struct Case {
        const char* first;
        const char* second;
        const char* expected;
    } cases[] = {
        {R"({"x": {"a": 1}})", R"({"x": {"b": 2}})", R"({"a": 1, "b": 2})"},
        {R"({"x": [1]})", R"({"x": [2]})", "[2]"},
        {R"({"x": {"a": 1}})", R"({"x": 5})", "5"},
        {R"({"x": 5})", R"({"x": {"a": 1}})", R"({"a": 1})"},
    };
    for (const auto& c : cases) {
        Request r(Json::parse(R"({"Request": "x"})"));
        r.add_to_Response(Json::parse(c.first));
        r.add_to_Response(Json::parse(c.second));
        EXPECT_EQ(r.get_response()["x"], Json::parse(c.expected)) << c.first << " + " << c.second;
        EXPECT_TRUE(r.errors().empty());
    }
}

TEST(RequestMerge, PathPlacesAnyValueAndAnArrayAloneIsAnError) {
    Request r(Json::parse(R"({"Request": "x"})"));
    r.add_to_Response(Json{{"Response", {{"a", 1}}}});
    // The path says where the value goes, so a bare number can be placed as "b" beside the
    // existing "a".
    r.add_to_Response(5, {"Response", "b"});
    EXPECT_EQ(r.get_response()["Response"], Json::parse(R"({"a": 1, "b": 5})"));
    const Json before = r.get_response();
    // An array without a path has no member name to go under, so the answer stays as it was and an
    // error is recorded. With a path the same array is accepted and replaces the whole object
    // there.
    r.add_to_Response(Json::array({1, 2}));
    EXPECT_EQ(r.get_response(), before);
    EXPECT_EQ(r.errors().size(), 1u);
    r.add_to_Response(Json::array({1, 2}), {"Response"});
    EXPECT_EQ(r.get_response()["Response"], Json::array({1, 2}));
}

// getHeader() gives one pair per call and then an empty value, which ends the reader's loop. The
// comparison is exact, so the spelling counts: "Content-type" for JSON but "Content-Type" for
// files.
TEST(RequestHeaders, JsonAndFileHeaderPairs) {
    Request r(Json::parse(R"({"Request": "x"})"));
    EXPECT_EQ(r.getHeader(), (Request::Header{"Content-type", "application/json"}));
    EXPECT_EQ(r.getHeader(), (Request::Header{"Access-Control-Allow-Origin", "*"}));
    EXPECT_FALSE(r.getHeader());

    Request f(Json::parse(R"({"Request": "x"})"));
    // With neither name nor type given, the download is called "file" and sent as plain text.
    f.setResponseFile();
    EXPECT_TRUE(f.isFile());
    std::vector<Request::Header> headers;
    while (auto h = f.getHeader()) headers.push_back(*h);
    const std::vector<Request::Header> expected{{"Content-Type", "text/plain"},
                                                {"Content-Disposition", "attachment; filename=\"file\""},
                                                {"Cache-Control", "no-cache"},
                                                {"Connection", "close"},
                                                {"Access-Control-Allow-Origin", "*"}};
    EXPECT_EQ(headers, expected);
}

// Quotes and backslashes are escaped, and line breaks are dropped so that a name cannot begin a
// header of its own; if nothing remains, the name is "file". A name outside ASCII is given twice:
// ä is the two bytes C3 A4, so the plain form has two underscores and the extended one %C3%A4.
TEST(RequestHeaders, DownloadNamesCannotBreakTheHeader) {
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"report 1.txt", "attachment; filename=\"report 1.txt\""},
        {"a\"b\\c.zip", "attachment; filename=\"a\\\"b\\\\c.zip\""},
        {"evil\r\nSet-Cookie: x=1.zip", "attachment; filename=\"evilSet-Cookie: x=1.zip\""},
        {"\r\n", "attachment; filename=\"file\""},
        {"M\xC3\xA4ssung.txt", "attachment; filename=\"M__ssung.txt\"; filename*=UTF-8''M%C3%A4ssung.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(contentDisposition(c.name), c.expected);
}

TEST(RequestPrintable, LongRequestsAreCutToTheirHeadAndLength) {
    Request r(Json{{"Request", "x"}, {"Params", {{"devices", Json::array({std::string(3000, 'd')})}}}});
    const std::string shown = r.printable();
    // The cut is made inside the array, so the structure around the long text survives. The
    // closing raw string needs its delimiter x because its text contains a parenthesis followed by
    // a quote, which would otherwise end it.
    EXPECT_EQ(shown,
              R"({"Request": "x", "Params": {"devices": [")" + std::string(200, 'd') + R"x(... (3000 bytes)"]}})x");
}

// Secrets are left out at any depth tried here, the nested "keyFile" included, and the uploaded
// file appears only as its size. The changes concern the printed text; the command keeps its full
// content for the action.
TEST(RequestPrintable, SecretsLeftOutAndUploadsShownAsLength) {
    Request r(Json{{"Request", "setSetup"},
                   {"token", "tok-value"},
                   {"Params", {{"file", std::string(1024, 'x')}, {"device", "1"}, {"deep", {{"keyFile", "K"}}}}}});
    const std::string text = r.printable();
    EXPECT_EQ(text.find("tok-value"), std::string::npos);
    EXPECT_EQ(text.find("\"K\""), std::string::npos);
    EXPECT_NE(text.find("\"1024 bytes\""), std::string::npos);
    EXPECT_EQ(r.command()["Params"]["file"].get<std::string>().size(), 1024u);  // unchanged
}

TEST(ClientText, RenderedValuesAsTheyStandAndSecretsMaskedWithoutACopy) {
    // This text is already JSON and goes into the output as it stands, which is why its "token"
    // member still shows its value below.
    const Json rendered = renderedJson(std::string_view(R"({"token": "in rendered text", "n": [1.5, null]})"));
    const Json value{{"Response", Json::array({rendered, {{"a", "\u00e4"}}})},
                     {"Echo", {{"token", "T"}, {"Params", {{"password", "P"}, {"list", {{{"keyFile", "K"}}}}}}}}};
    const std::string text = dumpClientJson(value);
    EXPECT_TRUE(text.starts_with(R"({"Response": [{"token": "in rendered text", "n": [1.5, null]}, {"a": )")) << text;
    EXPECT_NE(text.find(R"("\u00e4")"), std::string::npos);

    // The same text as of a masked copy; rendered text holds no secrets and stays as it is.
    Json withoutRendered = value;
    // With an ordinary string in place of the rendered part, masking while writing must give the
    // same text as masking a copy and writing that.
    withoutRendered["Response"][0] = "R";
    const MaskedClientText masked = maskedClientJson(withoutRendered);
    EXPECT_EQ(masked.text, dumpClientJson(maskSecrets(withoutRendered)));
    EXPECT_EQ(masked.text.find("\"P\""), std::string::npos);
    EXPECT_EQ(masked.text.find("\"K\""), std::string::npos);

    // The second argument is the greatest length allowed. A text of exactly that length comes back
    // whole; with one character less allowed there is no text at all instead of a cut one, while
    // the length still tells the full size.
    const std::size_t length = dumpClientJson(maskSecrets(value)).size();
    const MaskedClientText whole = maskedClientJson(value, length);
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.text, dumpClientJson(maskSecrets(value)));
    const MaskedClientText cut = maskedClientJson(value, length - 1);
    EXPECT_FALSE(cut.complete);
    EXPECT_TRUE(cut.text.empty());
    EXPECT_EQ(cut.length, length);
}

TEST(FileAnswerOrder, ChunksAppendedBeforeReadyAreNeverLost) {
    // The consumer's rule: read the flag, drain, stop only if the flag read first was set.
    for (int round = 0; round < 50; ++round) {
        auto file = std::make_shared<FileAnswer>();
        std::thread producer([file] {
            for (int i = 0; i < 100; ++i) file->append(std::to_string(i));
            file->setReady();
        });
        std::size_t sent = 0;
        for (;;) {
            // Read before draining: if it were read afterwards, the producer could append its last
            // chunks and set the flag in between, and the loop would stop short of 100.
            const bool ready = file->isReady();
            while (sent < file->size()) ++sent;
            if (ready) break;
            std::this_thread::yield();
        }
        producer.join();
        ASSERT_EQ(sent, 100u);
    }
}

TEST(FileAnswerBounds, AProducerWaitsForTheClientAndStopsWhenItLeaves) {
    // The first two chunks, 60 and 40 bytes, reach the cap of 100 exactly and are taken at once;
    // only a chunk that would pass the cap has to wait.
    auto file = std::make_shared<FileAnswer>(100);
    EXPECT_TRUE(file->append(std::string(60, 'a')));
    EXPECT_TRUE(file->append(std::string(40, 'b')));
    std::atomic<int> appended{0};
    std::thread producer([&] {
        if (file->append(std::string(30, 'c'))) ++appended;  // waits: 130 would pass the cap
        if (file->append(std::string(30, 'd'))) ++appended;
        if (!file->append(std::string(1000, 'e'))) appended += 10;  // refused once abandoned
    });
    // The pause gives a chunk that was wrongly let in time to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(appended.load(), 0);
    EXPECT_EQ(file->unsentBytes(), 100u);
    // Dropping chunk 0 frees 60 bytes, so 40 + 30 + 30 fill the cap again and both waiting chunks
    // get in.
    file->releaseBefore(1);  // the client took the first chunk
    for (int i = 0; i < 200 && file->size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // size() also counts chunks already released, which is why it reaches 4 while only three are
    // held.
    EXPECT_EQ(file->size(), 4u);
    EXPECT_EQ(file->unsentBytes(), 100u);
    // Has to come before join(), since the producer may still be waiting in its third append() and
    // is let go by this call.
    file->abandon();
    producer.join();
    // One for each of the two 30-byte chunks and ten for the refused one, so a single number shows
    // all three outcomes.
    EXPECT_EQ(appended.load(), 12);
    EXPECT_EQ(file->unsentBytes(), 0u);
    // A single chunk larger than the cap goes out alone instead of waiting for ever.
    FileAnswer small(10);
    EXPECT_TRUE(small.append(std::string(50, 'x')));
}

TEST(FileAnswerBounds, AnAnswerNoServerTookIsAbandoned) {
    std::shared_ptr<FileAnswer> untaken, taken;
    {
        Request r(Json::parse(R"({"Request": "x"})"));
        r.setResponseFile("a.bin", "application/octet-stream");
        // fileBytes() only shares the answer, which stays the request's own and is abandoned when
        // the request is destroyed. takeFileAnswer() hands it over, so the other one outlives its
        // request.
        untaken = r.fileBytes();
        EXPECT_EQ(r.headers().front(), (Request::Header{"Content-Type", "application/octet-stream"}));
    }
    {
        Request r(Json::parse(R"({"Request": "x"})"));
        r.setResponseFile("a.bin");
        taken = r.takeFileAnswer();
    }
    EXPECT_TRUE(untaken->abandoned());
    EXPECT_FALSE(untaken->append("late"));
    EXPECT_FALSE(taken->abandoned());
    // Failing also sets the ready flag, so a consumer that loops until then comes to an end; it
    // has to ask failed() to tell a broken answer from a complete one.
    taken->fail();
    EXPECT_TRUE(taken->isReady());
    EXPECT_TRUE(taken->failed());
}

TEST(FileAnswerBounds, AConsumerThatStallsIsGivenUp) {
    FileAnswer file(10, std::chrono::milliseconds(50));
    // This fills the cap and nobody takes it, so the next append() waits its 50 milliseconds,
    // returns false and leaves the answer abandoned.
    EXPECT_TRUE(file.append(std::string(10, 'a')));
    EXPECT_FALSE(file.append(std::string(10, 'b')));
    EXPECT_TRUE(file.abandoned());
}

// Answers that share a budget hold no more than it together; the bytes of a chunk count until the
// consumer drops it after writing it, and an abandoned answer gives its bytes back at once.
TEST(FileAnswerBounds, AnswersSharingABudgetHoldNoMoreThanItTogether) {
    // Each answer may hold 1000 bytes by itself, so the shared 100 are the only limit that matters
    // here.
    auto budget = ByteBudget::create(100);
    FileAnswer first(1000, std::chrono::minutes(1), budget);
    FileAnswer second(1000, std::chrono::minutes(1), budget);
    EXPECT_TRUE(first.append(std::string(70, 'a')));
    EXPECT_EQ(budget->inUse(), 70u);
    std::atomic<bool> appended{false};
    std::thread producer([&] { appended = second.append(std::string(40, 'b')); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(appended.load());  // 110 would pass the shared budget
    auto taken = first.take(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(appended.load());  // taken, not yet written: still counted
    EXPECT_EQ(first.unsentBytes(), 70u);
    // Dropping the last hold on the chunk gives its 70 bytes back, and the waiting 40 then fit.
    taken.reset();
    producer.join();
    EXPECT_TRUE(appended.load());
    EXPECT_EQ(budget->inUse(), 40u);
    EXPECT_EQ(first.unsentBytes(), 0u);
    second.abandon();
    EXPECT_EQ(budget->inUse(), 0u);
}

// A producer whose client has taken everything waits for the shared budget without a limit (other
// clients hold it); one whose client holds bytes it does not take is given up after the stall limit.
TEST(FileAnswerBounds, WaitingForTheSharedBudgetIsGivenUpOnlyForAStalledClient) {
    auto budget = ByteBudget::create(100);
    FileAnswer hog(1000, std::chrono::minutes(1), budget);
    ASSERT_TRUE(hog.append(std::string(100, 'h')));
    FileAnswer patient(1000, std::chrono::milliseconds(30), budget);
    std::atomic<bool> appended{false};
    std::thread producer([&] { appended = patient.append(std::string(10, 'p')); });
    // Five times the stall limit of 30 milliseconds passes, yet the answer is not given up,
    // because it holds no bytes that its client has left lying.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(patient.abandoned());
    hog.abandon();
    producer.join();
    EXPECT_TRUE(appended.load());

    FileAnswer stalled(1000, std::chrono::milliseconds(30), budget);
    ASSERT_TRUE(stalled.append(std::string(50, 's')));
    ASSERT_TRUE(hog.abandoned());
    FileAnswer other(1000, std::chrono::minutes(1), budget);
    // The shared budget now holds 10 from patient, 50 from stalled and 40 from this answer, which
    // makes 100.
    ASSERT_TRUE(other.append(std::string(40, 'o')));  // the budget is full now
    // This answer has 50 bytes that its client has not taken, so its wait for more room ends after
    // 30 milliseconds and its own bytes go back to the budget.
    EXPECT_FALSE(stalled.append(std::string(20, 's')));
    EXPECT_TRUE(stalled.abandoned());
    EXPECT_EQ(budget->inUse(), 50u);  // patient's and other's chunks
}

TEST(FileAnswerBounds, ACopyIsMadeOnceThereIsRoom) {
    // Two copies of three bytes would make 6, over the cap of 4, so the second one waits for the
    // first to go.
    FileAnswer file(4);
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(file.appendCopy(bytes));
    std::atomic<bool> appended{false};
    std::thread producer([&] { appended = file.appendCopy(bytes); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(appended.load());
    // The taken chunk is a temporary that is dropped once the comparison is done, and that makes
    // room for the waiting copy.
    EXPECT_EQ(file.take(0)->bytes, std::string("\x01\x02\x03"));
    producer.join();
    EXPECT_TRUE(appended.load());
    EXPECT_EQ(file.size(), 2u);
    // A taken chunk keeps its number but reads as empty, so the second copy is still found under
    // 1.
    EXPECT_EQ(file.chunk(0), "");  // taken
    EXPECT_EQ(file.chunk(1), std::string("\x01\x02\x03"));
}

}  // namespace
}  // namespace orva
