// The cloud link's byte stream cut into requests: pieces, joined requests, payloads, bounds and
// bad text. Split streams are checked against the unsplit one by what the meter and the service
// end up receiving.
#include <gtest/gtest.h>

#include "remote/orvanet_request_reader.hpp"
#include "unit/remote/relay_fixture.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// Takes out every finished request after each piece, as a receive loop would. The reader is passed
// by reference and keeps unfinished text, so a test can call this again to continue the same
// stream. Exceptions from next() reach the caller.
std::vector<OrvaNetRequest> feed(OrvaNetRequestReader& reader, const std::vector<std::string>& pieces) {
    std::vector<OrvaNetRequest> out;
    for (const auto& piece : pieces) {
        reader.append(asBytes(piece));
        while (auto r = reader.next()) out.push_back(std::move(*r));
    }
    return out;
}

// What both ends received, without the borders between requests. Cutting a stream may turn one
// request into several, and that is allowed as long as these two lists stay equal.
struct Outcome {
    std::vector<std::string> meterGot;
    std::vector<std::string> serviceGot;
    bool operator==(const Outcome&) const = default;
};

// Relays the stream, cut into `pieces`, to a recording meter.
Outcome relayPieces(const std::vector<std::string>& pieces) {
    auto meter = std::make_shared<test::RecordingMeter>();
    OrvaNetHandler handler(std::make_shared<connectionHelper>(meter), "12345", "617", test::testIdentity());
    // Anything exchanged during construction is not part of the stream under test.
    meter->exchanged.clear();
    test::RecordingStream stream;
    OrvaNetRequestReader reader(45s);
    for (const auto& r : feed(reader, pieces)) handler.handleRequest(r, &stream);
    Outcome o{meter->all(), stream.sends};
    // Written commands are put after the exchanged ones, so "XAB;#1,S1;#1,N?;" gives "#1,N?;"
    // first and "#1,S1;" second. Order is compared within each kind, not between them.
    o.meterGot.insert(o.meterGot.end(), meter->written.begin(), meter->written.end());
    return o;
}

// Chosen to cover plain commands, a start command that has no answer, a payload holding both
// separators, and a second prefix after commands that had none.
const std::vector<std::string> kStreams = {
    "XAB;#1,N?;#7,SN,0;",
    "XAB;#1,S1;#1,N?;",
    "XAB;#9,6,1,2,5;ab#;c#1,N?;",
    "#1,N?;XCD;#7,UN;",
};

// The uncut stream sets the expected outcome. It is then fed one byte at a time and in two parts
// at every position, which is 17 cuts for the first stream of 18 bytes. Commands that come out
// later carry an empty prefix, so their answers stay unframed just as in the uncut request.
TEST(RequestReader, ARequestSplitAtEveryByteIsRelayedAsWhole) {
    for (const auto& whole : kStreams) {
        const Outcome once = relayPieces({whole});
        std::vector<std::string> bytes;
        for (char c : whole) bytes.emplace_back(1, c);
        EXPECT_EQ(relayPieces(bytes), once) << whole;
        for (std::size_t cut = 1; cut < whole.size(); ++cut)
            EXPECT_EQ(relayPieces({whole.substr(0, cut), whole.substr(cut)}), once) << whole << " cut at " << cut;
    }
}

// The prefix is held back together with the unfinished command, so the request that finally comes
// out still has it.
TEST(RequestReader, ACommandIsNeverRelayedBeforeItIsWhole) {
    OrvaNetRequestReader reader(45s);
    EXPECT_TRUE(feed(reader, {"XAB;", "#1,N"}).empty());
    const auto requests = feed(reader, {"?;"});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prefix, "XAB;");
    EXPECT_EQ(requests[0].commands, (std::vector<OrvaNetCommand>{{"#1,N?;", ""}}));
}

// A new prefix after a command begins a new request, which is why the second answer is framed too.
// As one request, only the first would be.
TEST(RequestReader, TwoRequestsInOneReceiveAreTwoEachFramed) {
    const Outcome o = relayPieces({"XAB;#1,N?;XCD;#1,N?;"});
    EXPECT_EQ(o.serviceGot, (std::vector<std::string>{">AB#1,N12345;", ">CD#1,N12345;"}));
    OrvaNetRequestReader reader(45s);
    const auto requests = feed(reader, {"XAB;#1,N?;XCD;#1,N?;"});
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].framingPrefix(), "XCD");
}

TEST(RequestReader, CommandEndsAtTheNextHashWithoutItsSemicolon) {
    OrvaNetRequestReader reader(45s);
    // The second hash ends "#1,N" without adding a semicolon to it. Of the two hashes in a row,
    // the first has no text and produces no command.
    const auto requests = feed(reader, {"#1,N#1,N?;##7,UN;"});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].commands, (std::vector<OrvaNetCommand>{{"#1,N", ""}, {"#1,N?;", ""}, {"#7,UN;", ""}}));
}

TEST(RequestReader, PayloadInTheSameReceiveHoldingHashAndSemicolon) {
    OrvaNetRequestReader reader(45s);
    // The last field, 5, is the number of payload bytes. Those are taken by count, so the hash and
    // semicolon inside them separate nothing, and parsing goes on at "#1,N?;".
    const auto requests = feed(reader, {"XAB;#9,6,1,2,5;ab#;c#1,N?;"});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].commands, (std::vector<OrvaNetCommand>{{"#9,6,1,2,5;", "ab#;c"}, {"#1,N?;", ""}}));
}

TEST(RequestReader, PayloadInLaterReceives) {
    OrvaNetRequestReader reader(45s);
    // One of five bytes has come, so nothing is released and a deadline is running. The next
    // pieces bring two and two more, which completes the count and clears the deadline.
    EXPECT_TRUE(feed(reader, {"XAB;#9,6,1,2,5;", "a"}).empty());
    EXPECT_TRUE(reader.payloadDeadline().has_value());
    const auto requests = feed(reader, {"b#", ";c#7,UN;"});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prefix, "XAB;");
    EXPECT_EQ(requests[0].commands, (std::vector<OrvaNetCommand>{{"#9,6,1,2,5;", "ab#;c"}, {"#7,UN;", ""}}));
    EXPECT_FALSE(reader.payloadDeadline().has_value());
}

// A command that is ready does not wait for a later one's payload. The prefix leaves with the
// first request, so the rest has an empty one and its answer will not be framed a second time.
TEST(RequestReader, CommandsBeforeAWaitingPayloadGoAtOnce) {
    OrvaNetRequestReader reader(45s);
    const auto first = feed(reader, {"XAB;#1,N?;#9,6,1,2,3;a"});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].commands, (std::vector<OrvaNetCommand>{{"#1,N?;", ""}}));
    const auto rest = feed(reader, {"bc"});
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].prefix, "");
    EXPECT_EQ(rest[0].commands, (std::vector<OrvaNetCommand>{{"#9,6,1,2,3;", "abc"}}));
}

TEST(RequestReader, AShortPayloadKeepsItsCommandBack) {
    OrvaNetRequestReader reader(200ms);
    // Taken before the append, so the deadline cannot be earlier than this plus the 200 ms given
    // to the reader.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(feed(reader, {"#9,6,1,2,5;ab"}).empty());
    ASSERT_TRUE(reader.payloadDeadline().has_value());
    EXPECT_GE(*reader.payloadDeadline(), before + 200ms);
}

// Lengths from 0 to 1048576 are accepted, and one more is refused. So are a sign, a letter, an
// empty field, a leading space, and a number too large for 64 bits. For the valid lengths only the
// absence of an exception is checked, as the largest one is still waiting for its payload.
TEST(RequestReader, PayloadLengths) {
    struct Case {
        std::string command;
        bool valid;
    };
    const Case cases[] = {{"#9,6,1,2,0;", true},        {"#9,6,1,2,1048576;", true},
                          {"#9,6,1,2,1048577;", false}, {"#9,6,1,2,-1;", false},
                          {"#9,6,1,2,x;", false},       {"#9,6,1,2,;", false},
                          {"#9,6,1,2, 5;", false},      {"#9,6,99999999999999999999;", false}};
    for (const auto& c : cases) {
        OrvaNetRequestReader reader(45s);
        reader.append(asBytes(c.command));
        if (c.valid) {
            EXPECT_NO_THROW(reader.next()) << c.command;
        } else {
            EXPECT_THROW(reader.next(), std::runtime_error) << c.command;
        }
    }
    OrvaNetRequestReader reader(45s);
    // A length of 0 leaves nothing to wait for, so the next command follows in the same request.
    const auto requests = feed(reader, {"#9,6,1,2,0;#1,N?;"});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].commands, (std::vector<OrvaNetCommand>{{"#9,6,1,2,0;", ""}, {"#1,N?;", ""}}));
}

TEST(RequestReader, SeventyThousandBytesWithoutSemicolonAreRefused) {
    // One stream never finishes a command, the other never finishes a prefix. Both have to hit the
    // same bound.
    for (const std::string start : {"#", "X"}) {
        OrvaNetRequestReader reader(45s);
        std::string stream = start + std::string(69999, 'A');
        bool refused = false;
        std::size_t taken = 0;
        while (taken < stream.size() && !refused) {
            // Appends no more than the reader says it has room for, as its caller must. The
            // refusal therefore has to come by the time kMaxPending bytes are in.
            const std::size_t n = std::min(reader.room(), stream.size() - taken);
            reader.append(asBytes(std::string_view(stream).substr(taken, n)));
            taken += n;
            try {
                EXPECT_FALSE(reader.next().has_value());
            } catch (const std::runtime_error&) {
                refused = true;
            }
        }
        EXPECT_TRUE(refused) << start;
        EXPECT_LE(taken, OrvaNetRequestReader::kMaxPending) << start;
    }
}

TEST(RequestReader, TextThatIsNotUtf8IsRefused) {
    // The bad bytes sit in a command, in a prefix and in a payload. The last has the two bytes it
    // announced, but they are only the start of a three-byte character, so a complete count is not
    // enough.
    for (const std::string bad : {"#1,N\xff;", "X\xc3;#1,N?;", "#9,6,1,2,2;\xe2\x82"}) {
        OrvaNetRequestReader reader(45s);
        reader.append(asBytes(bad));
        // Drained in a loop, because a good request could come out before the bad text is reached.
        EXPECT_THROW(while (reader.next()){}, std::runtime_error) << bad;
    }
    // A character cut between two receives is whole once both came.
    OrvaNetRequestReader reader(45s);
    const auto requests = feed(reader, {"#7,LS,\xc3", "\xa9;"});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].commands[0].text, "#7,LS,\xc3\xa9;");
}

TEST(RequestReader, TextWithoutCommandWaits) {
    OrvaNetRequestReader reader(45s);
    // A prefix alone, and then a bare hash, are kept over three feeds until the command is
    // complete.
    EXPECT_TRUE(feed(reader, {"XAB;"}).empty());
    EXPECT_TRUE(feed(reader, {"#"}).empty());
    EXPECT_EQ(feed(reader, {"1,N?;"}).size(), 1u);
}

}  // namespace
}  // namespace orva
