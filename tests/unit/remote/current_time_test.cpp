// The trusted current time against loopback UDP time servers and simulated meters: which
// replies count, which reply wins, the local clock, meters' clocks and the autumn fold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "device/connected_devices.hpp"
#include "device/device.hpp"
#include "remote/current_time.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_connection.hpp"
#include "sim/sim_null_sink.hpp"
#include "support/ntp_test_responder.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;
using test::NtpAnswer;
using test::NtpTestResponder;

// Positive when `a` is the later one.
double secondsBetween(SystemClock::time_point a, SystemClock::time_point b) {
    return std::chrono::duration<double>(a - b).count();
}

// The responders' addresses are read here, but the responders must stay alive until the reading is
// done. The local clock is left at its default.
CurrentTime timeOf(const std::vector<const NtpTestResponder*>& servers, std::chrono::milliseconds timeout = 400ms) {
    CurrentTimeSettings s;
    for (const auto* r : servers) s.servers.push_back(r->server());
    s.replyTimeout = timeout;
    return CurrentTime(s);
}

// --- the check of one reply ---

std::vector<std::uint8_t> reply(std::uint8_t first, int stratum, std::uint64_t origin, std::uint64_t transmit,
                                std::size_t length = 48) {
    // The packet is built at its full 48 bytes and resized last: 47 cuts a byte off the transmit
    // stamp, 68 appends zeros.
    std::vector<std::uint8_t> p(48, 0);
    // Leap indicator in the top two bits, version in the next three, mode in the low three. 0x24
    // is 00 100 100: no leap warning, version 4, mode 4 (server).
    p[0] = first;
    p[1] = static_cast<std::uint8_t>(stratum);
    // Both stamps are big-endian. At i = 0 the shift is 56, which puts the highest byte first, at
    // offset 24 for the origin and 40 for the transmit stamp.
    for (int i = 0; i < 8; ++i) {
        p[24 + i] = static_cast<std::uint8_t>(origin >> (56 - 8 * i));
        p[40 + i] = static_cast<std::uint8_t>(transmit >> (56 - 8 * i));
    }
    p.resize(length);
    return p;
}

TEST(NtpReply, OnlyAnAnswerToOurRequestFromASynchronisedServerCounts) {
    const std::uint64_t ours = 0xE9A1B2C3DEADBEEFULL;
    const std::uint64_t stamp = NtpTestResponder::stampOf(0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        bool counts;
    };
    // Each rejected row differs from the first row in one respect, so a failure points at a single
    // check. In the first byte, 0x23 changes the mode to 3, 0x14 and 0x2C the version to 2 and 5,
    // and 0xE4 sets both leap bits.
    const Case cases[] = {
        {"version 4 server", reply(0x24, 2, ours, stamp), true},
        {"version 3 server", reply(0x1C, 1, ours, stamp), true},
        {"longer reply", reply(0x24, 2, ours, stamp, 68), true},
        {"47 bytes", reply(0x24, 2, ours, stamp, 47), false},
        {"client mode", reply(0x23, 2, ours, stamp), false},
        {"version 2", reply(0x14, 2, ours, stamp), false},
        {"version 5", reply(0x2C, 2, ours, stamp), false},
        {"stratum 0 (kiss of death)", reply(0x24, 0, ours, stamp), false},
        {"stratum 16", reply(0x24, 16, ours, stamp), false},
        {"leap 3 (not synchronised)", reply(0xE4, 2, ours, stamp), false},
        {"zero transmit", reply(0x24, 2, ours, 0), false},
        {"other origin", reply(0x24, 2, ours + 1, stamp), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ntpReplyTime(c.packet, ours).has_value(), c.counts) << c.name;
    // The table only shows that a reply is accepted. This checks the time it yields as well.
    const auto t = ntpReplyTime(reply(0x24, 2, ours, stamp), ours);
    ASSERT_TRUE(t);
    EXPECT_NEAR(secondsBetween(*t, SystemClock::now()), 0.0, 1.0);
}

TEST(NtpReply, StampsWithoutTheirTopBitLieInTheNextEra) {
    // The upper 32 bits count seconds and are 16 here. Counted from 1900 that would be the first
    // minute of that year. With the top bit clear they count from the rollover on 7 February 2036
    // instead.
    const auto t = ntpReplyTime(reply(0x24, 2, 1, 0x0000001000000000ULL), 1);
    ASSERT_TRUE(t);
    const std::time_t when = SystemClock::to_time_t(*t);
    std::tm utc{};
    gmtime_r(&when, &utc);
    EXPECT_EQ(utc.tm_year + 1900, 2036);
}

TEST(NtpReply, RequestsAreVersion3ClientsWithOurStamp) {
    // Two calls in a row must differ, because a reply is matched to its request by this stamp
    // alone. Zero is ruled out too, so a blank origin field cannot match.
    const std::uint64_t a = ntpRequestStamp();
    const std::uint64_t b = ntpRequestStamp();
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    const NtpPacket p = ntpRequest(a);
    // 00 011 011 in bits: no leap warning, version 3, mode 3 (client).
    EXPECT_EQ(p[0], 0x1B);
    std::uint64_t sent = 0;
    // Reads bytes 40 to 47, the transmit field, highest byte first. A server copies it into the
    // origin field of its reply, which is what `ntpReplyTime` compares.
    for (int i = 0; i < 8; ++i) sent = (sent << 8) | p[40 + i];
    EXPECT_EQ(sent, a);
}

TEST(NtpReply, ServerAddresses) {
    const auto check = [](const std::string& text, const std::string& host, const std::string& port) {
        const auto a = NtpServerAddress::parse(text);
        EXPECT_EQ(a.host, host) << text;
        EXPECT_EQ(a.port, port) << text;
    };
    check("pool.ntp.org", "pool.ntp.org", "123");
    check("127.0.0.1:5123", "127.0.0.1", "5123");
    check("[::1]:5123", "::1", "5123");
    check("[::1]", "::1", "123");
    // More than one colon without brackets means a bare IPv6 address, so the last part must not be
    // taken for a port.
    check("::1", "::1", "123");
}

// --- which reply wins ---

NtpReply at(double offset) {
    // The time and the offset describe the same shift, so the reply is consistent whichever of the
    // two the choice looks at.
    return NtpReply{
        "s",
        SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(std::chrono::duration<double>(offset)),
        offset,
        {}};
}

TEST(NtpChoice, OneWrongServerCannotMoveTheTime) {
    struct Case {
        const char* name;
        std::vector<double> offsets;
        std::optional<double> chosen;
        std::size_t agreeing;
        std::optional<double> refused;
    };
    // Of the replies that agree, the latest wins: 5 and -3 still count as agreeing and give 5. A
    // step of more than 3600 s needs a second server, so 7200 alone is refused and reported, while
    // 7200 with 7200.4 is taken. Exactly 3600 still passes. Among five replies, the three near
    // zero outvote the two near 7200.
    const Case cases[] = {
        {"none", {}, std::nullopt, 0, std::nullopt},
        {"one", {5}, 5, 1, std::nullopt},
        {"two: the latest", {5, -3}, 5, 2, std::nullopt},
        {"one outlier of four", {0.1, 0.2, 0.3, 100}, 0.3, 3, std::nullopt},
        {"one outlier of three", {0.1, 0.2, -100}, 0.2, 2, std::nullopt},
        {"lone step over an hour", {7200}, std::nullopt, 0, 7200},
        {"lone step beside a sound one", {0.2, 7200}, 0.2, 1, 7200},
        {"two agreeing on the step", {7200, 7200.4}, 7200.4, 2, std::nullopt},
        {"step of exactly an hour", {3600}, 3600, 1, std::nullopt},
        {"majority beats a far pair", {0, 0.1, 0.2, 7200, 7200.1}, 0.2, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<NtpReply> replies;
        for (double o : c.offsets) replies.push_back(at(o));
        const NtpChoice choice = CurrentTime::chooseReply(replies);
        // An ASSERT, because the reply is dereferenced below. A mismatch here ends the whole test,
        // so later cases do not run.
        ASSERT_EQ(choice.reply.has_value(), c.chosen.has_value()) << c.name;
        if (c.chosen) {
            EXPECT_DOUBLE_EQ(choice.reply->offsetSeconds, *c.chosen) << c.name;
        }
        EXPECT_EQ(choice.agreeing, c.agreeing) << c.name;
        EXPECT_EQ(choice.refusedStep, c.refused) << c.name;
    }
}

// --- against loopback servers ---

class BadReply : public ::testing::TestWithParam<std::pair<const char*, NtpAnswer>> {};

TEST_P(BadReply, DoesNotCount) {
    NtpAnswer answer = GetParam().second;
    // Large enough to show if the reply were used, yet under an hour, so the refusal of lone big
    // steps cannot hide it.
    answer.offsetSeconds = 100;
    NtpTestResponder server(answer);
    const auto reading = timeOf({&server}, 300ms).readCurrentTime(false);
    // The request did arrive, so the zero below comes from the reply being turned down and not
    // from a server that was never asked.
    EXPECT_GE(server.requests(), 1u);
    EXPECT_EQ(reading.servers, 0u);
    EXPECT_NEAR(secondsBetween(reading.time, SystemClock::now()), 0.0, 0.5);
}

// Starts from a default answer and changes one property. It takes a plain function pointer, so the
// lambdas passed in cannot capture anything.
NtpAnswer with(void (*change)(NtpAnswer&)) {
    NtpAnswer a;
    change(a);
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadReply,
    ::testing::Values(std::pair{"StratumZero", with([](NtpAnswer& a) { a.stratum = 0; })},
                      std::pair{"Stratum16", with([](NtpAnswer& a) { a.stratum = 16; })},
                      std::pair{"LeapThree", with([](NtpAnswer& a) { a.leap = 3; })},
                      std::pair{"ClientMode", with([](NtpAnswer& a) { a.mode = 3; })},
                      std::pair{"Version2", with([](NtpAnswer& a) { a.version = 2; })},
                      std::pair{"OtherOrigin", with([](NtpAnswer& a) { a.origin = NtpAnswer::Origin::other; })},
                      std::pair{"ZeroOrigin", with([](NtpAnswer& a) { a.origin = NtpAnswer::Origin::zero; })},
                      std::pair{"ZeroTransmit", with([](NtpAnswer& a) { a.zeroTransmit = true; })},
                      std::pair{"Short", with([](NtpAnswer& a) { a.length = 40; })},
                      std::pair{"Late", with([](NtpAnswer& a) { a.delay = 600ms; })},
                      std::pair{"Silent", with([](NtpAnswer& a) { a.silent = true; })}),
    [](const auto& info) { return std::string(info.param.first); });

TEST(TrustedTime, OneServerAheadThreeSilent) {
    NtpTestResponder ahead(NtpAnswer{.offsetSeconds = 10});
    NtpTestResponder s1(NtpAnswer{.silent = true}), s2(NtpAnswer{.silent = true}), s3(NtpAnswer{.silent = true});
    const auto start = SystemClock::now();
    const auto steadyStart = std::chrono::steady_clock::now();
    const auto t = timeOf({&ahead, &s1, &s2, &s3}).getCurrentTime(false);
    const auto took = std::chrono::steady_clock::now() - steadyStart;
    // `start` was taken before the query, which lasts at least 350 ms. Adding that wait to the 10
    // s would exceed the tolerance, so the result must not include it.
    EXPECT_NEAR(secondsBetween(t, start), 10.0, 0.3);
    // All four at once: about one time-out, not four.
    EXPECT_GE(took, 350ms);
    // Asking the three silent servers one after another would already take 3 x 400 ms = 1200 ms.
    EXPECT_LT(took, 1200ms);
}

TEST(TrustedTime, OneOutlierOfFourIsDropped) {
    NtpTestResponder a(NtpAnswer{.offsetSeconds = 2.0}), b(NtpAnswer{.offsetSeconds = 2.1}),
        c(NtpAnswer{.offsetSeconds = 2.2}), wrong(NtpAnswer{.offsetSeconds = 500});
    const auto reading = timeOf({&a, &wrong, &b, &c}).readCurrentTime(false);
    // The count is what shows that the answer 500 s ahead was left out. The 2.2 s below is the
    // latest of the three that remain.
    EXPECT_EQ(reading.servers, 3u);
    EXPECT_NEAR(secondsBetween(reading.time, SystemClock::now()), 2.2, 0.3);
}

TEST(TrustedTime, AServerWhoseFirstAddressRefusesAnswersFromItsNext) {
    NtpTestResponder second(NtpAnswer{.offsetSeconds = 30});
    CurrentTimeSettings s;
    s.servers = {"time.example:" + std::to_string(second.port())};
    s.replyTimeout = 2s;
    // Nothing listens on the first address's port: its refusal comes at once.
    s.addressLookup = [](const std::string&) { return std::vector<std::string>{"127.0.0.2", "127.0.0.1"}; };
    // Asks for the raw replies, before any choice is made among them.
    const auto replies = CurrentTime(s).queryServers();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NEAR(replies[0].offsetSeconds, 30.0, 1.0);
    // The refused address must not use up the server's turn, and the working one is asked exactly
    // once.
    EXPECT_EQ(second.requests(), 1u);
}

TEST(TrustedTime, LocalClockAheadOfEveryServerWins) {
    NtpTestResponder a, b;
    CurrentTimeSettings s;
    s.servers = {a.server(), b.server()};
    s.replyTimeout = 400ms;
    // The servers report the real time, so the local clock is 50 s ahead of both. The later of the
    // two sides is returned, and the time is not pulled back.
    s.localClock = [] { return SystemClock::now() + 50s; };
    EXPECT_NEAR(secondsBetween(CurrentTime(s).getCurrentTime(false), SystemClock::now()), 50.0, 0.3);
}

TEST(TrustedTime, AllSilentGivesTheLocalClock) {
    NtpTestResponder s1(NtpAnswer{.silent = true}), s2(NtpAnswer{.silent = true}), s3(NtpAnswer{.silent = true}),
        s4(NtpAnswer{.silent = true});
    const auto reading = timeOf({&s1, &s2, &s3, &s4}).readCurrentTime(false);
    EXPECT_EQ(reading.servers, 0u);
    // The tolerance is much smaller than the 400 ms time-out, so the local clock has to be read
    // after the wait for replies, not before it.
    EXPECT_NEAR(secondsBetween(reading.time, SystemClock::now()), 0.0, 0.05);
}

TEST(TrustedTime, ALoneStepOverAnHourIsRefusedTwoAgreeingAreTaken) {
    sim::LogCapture log;
    NtpTestResponder far(NtpAnswer{.offsetSeconds = 7200});
    EXPECT_NEAR(secondsBetween(timeOf({&far}).getCurrentTime(false), SystemClock::now()), 0.0, 0.3);
    // The measured offset can fall slightly to either side of 7200, so both whole-second parts are
    // accepted.
    EXPECT_TRUE(log.contains("Trusted time step of 7199.") || log.contains("Trusted time step of 7200."));
    EXPECT_TRUE(log.contains(" s not taken: fewer than two servers agree"));
    // 0.2 s from the first server, so the two agree and the step that was just refused is now
    // taken, at the later of the two offsets.
    NtpTestResponder second(NtpAnswer{.offsetSeconds = 7200.2});
    EXPECT_NEAR(secondsBetween(timeOf({&far, &second}).getCurrentTime(false), SystemClock::now()), 7200.2, 0.3);
}

// --- meters' clocks ---

class WeatherStation : public disConnectable {
public:
    // A registered device that is not a meter. It has no clock to ask, and a reading has to pass
    // over it.
    void disconnected() override {}
};

// Writes local time as a meter does: hour, minute, second, day, month, year. Fractions of a second
// are lost, which is why the tests that compare with it allow 1.5 s.
std::string clockAnswer(SystemClock::time_point t) {
    const std::time_t when = SystemClock::to_time_t(t);
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::snprintf(text, sizeof text, "#7,RT,%d,%d,%d,%d,%d,%d;", local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    return text;
}

class MeterClocks : public ::testing::Test {
protected:
    std::shared_ptr<sim::SimMeter> plug(const std::string& serial, const std::string& clock) {
        auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::kx17(serial));
        meter->setAnswer("#7,RT;", clock);
        DeviceEnvironment env;
        env.sink = std::make_shared<sim::NullSink>();
        env.registry = &registry_;
        registry_.add_device(std::make_shared<Device>(sim::connectionTo(meter), "617", "1", false, env));
        // Forgets what was sent while the device was set up, so that `askedClock` sees only the
        // commands of the reading under test.
        meter->clearCommands();
        return meter;
    }
    // Without an argument the function stays empty and the current time uses its default local
    // clock.
    CurrentTime time(std::function<SystemClock::time_point()> local = {}) {
        CurrentTimeSettings s;
        s.registry = &registry_;
        s.localClock = std::move(local);
        return CurrentTime(s);
    }
    static bool askedClock(const sim::SimMeter& meter) {
        const auto c = meter.commands();
        return std::find(c.begin(), c.end(), "#7,RT;") != c.end();
    }

    ConnectedDevices registry_;
    sim::LogCapture log_;
};

TEST_F(MeterClocks, AMeterAheadGivesItsTimeOnlyWhenAsked) {
    auto ahead = plug("11111", clockAnswer(SystemClock::now() + 60s));
    auto behind = plug("22222", clockAnswer(SystemClock::now() - 60s));
    registry_.add_device(std::make_shared<WeatherStation>());
    EXPECT_NEAR(secondsBetween(time().getCurrentTime(true), SystemClock::now()), 60.0, 1.5);
    EXPECT_TRUE(askedClock(*ahead));
    // The slow meter is asked as well, although its time, a minute behind, loses to the local
    // clock.
    EXPECT_TRUE(askedClock(*behind));
    ahead->clearCommands();
    EXPECT_NEAR(secondsBetween(time().getCurrentTime(false), SystemClock::now()), 0.0, 0.05);
    EXPECT_FALSE(askedClock(*ahead));
}

TEST_F(MeterClocks, AMeterThatCannotTellItsTimeIsSkipped) {
    auto refusing = plug("11111", "#7,RT,?;");
    auto gone = plug("33333", clockAnswer(SystemClock::now()));
    // Unplugged only after it was registered, so the reading still finds it in the registry and
    // then fails to reach it.
    gone->unplug();
    auto ahead = plug("22222", clockAnswer(SystemClock::now() + 60s));
    // Two meters fail, one by its answer and one by its connection, and the third must still be
    // heard.
    EXPECT_NEAR(secondsBetween(time().getCurrentTime(true), SystemClock::now()), 60.0, 1.5);
    EXPECT_TRUE(log_.contains("The clock of meter 11111 could not be read"));
    EXPECT_TRUE(log_.contains("33333"));
}

TEST_F(MeterClocks, NoMeterIsTheSameAsNotAsking) {
    EXPECT_NEAR(secondsBetween(time().getCurrentTime(true), SystemClock::now()), 0.0, 0.05);
}

// The machine in Central European time: 2024-10-27 02:00-03:00 local comes twice.
class AutumnFold : public MeterClocks {
protected:
    void SetUp() override {
        // Copied at once, since the `setenv` below may invalidate the pointer. An empty optional
        // remembers that the variable was not set, so TearDown removes it instead of leaving it
        // blank.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // `timegm` ignores the time zone set above. Month 9 is October, as `tm_mon` counts from zero.
    // The day is fixed at the 27th, so callers reach other days by adding or subtracting 24 h.
    static SystemClock::time_point utc(int hour, int minute) {
        std::tm t{};
        t.tm_year = 2024 - 1900;
        t.tm_mon = 9;
        t.tm_mday = 27;
        t.tm_hour = hour;
        t.tm_min = minute;
        return SystemClock::from_time_t(timegm(&t));
    }
    std::optional<std::string> saved_;
};

TEST_F(AutumnFold, TheMetersHourIsTheOneNearestOurClock) {
    // This wall time occurs at 00:30 UTC in summer time and again at 01:30 UTC in winter time. At
    // 00:40 the two are 10 and 50 minutes away, so the first is meant. At 01:40 they are 70 and 10
    // minutes away, so the second is.
    const MeterDateTime twoThirty{2024, 10, 27, 2, 30, 0};
    EXPECT_EQ(CurrentTime::meterClockToUtc(twoThirty, utc(0, 40)), utc(0, 30));  // still summer time
    EXPECT_EQ(CurrentTime::meterClockToUtc(twoThirty, utc(1, 40)), utc(1, 30));  // winter time again
    // Noon occurs once on each of these days, so our clock has no say: 12:00 is 10:00 UTC the day
    // before the change and 11:00 UTC the day after.
    EXPECT_EQ(CurrentTime::meterClockToUtc({2024, 10, 26, 12, 0, 0}, utc(1, 0)), utc(10, 0) - 24h);
    EXPECT_EQ(CurrentTime::meterClockToUtc({2024, 10, 28, 12, 0, 0}, utc(1, 0)), utc(11, 0) + 24h);
    // 02:30 is skipped on that day, so no exact answer exists. The test asks only that some time
    // comes back.
    EXPECT_TRUE(CurrentTime::meterClockToUtc({2024, 3, 31, 2, 30, 0}, utc(1, 0)).has_value());  // the spring gap
}

TEST_F(AutumnFold, AMeterJustBeforeTheFoldDoesNotWinAnHour) {
    // 01:10 UTC is 02:10 in winter time, just after the clocks went back.
    const auto now = utc(1, 10);
    auto earlier = plug("11111", "#7,RT,2,50,0,27,10,2024;");  // 00:50 UTC in summer time: behind
    // The meter's 02:50 could also mean 01:50 UTC, which would win by 40 minutes. 00:50 is only 20
    // minutes from our clock, so it is taken and loses. The local clock is fixed, hence the exact
    // comparison.
    EXPECT_EQ(time([&] { return now; }).getCurrentTime(true), now);
    auto ahead = plug("22222", "#7,RT,2,15,0,27,10,2024;");  // 01:15 UTC: five minutes ahead
    // 02:15 is either 55 minutes behind our clock or 5 minutes ahead of it. The nearer reading is
    // taken and, being later than the local clock, wins.
    EXPECT_EQ(time([&] { return now; }).getCurrentTime(true), utc(1, 15));
}

}  // namespace
}  // namespace orva
