#include "serving/connection_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orva {
namespace {

using Phase = ConnectionTable::Phase;
using namespace std::chrono_literals;

struct Fixture {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<ConnectionTable::Id> closed;
    ConnectionTable table;

    explicit Fixture(ConnectionTable::Limits limits) : table(limits, [this] { return now; }) {}

    ConnectionTable::Admission admit(ConnectionTable::Id id, const std::string& address, Phase phase) {
        now += 1s;
        auto admission = table.admit(id, address, phase, [this, id] { closed.push_back(id); });
        if (admission.evict) admission.evict();
        return admission;
    }
};

// When every place is taken, the connection that has done least gives way: idle before sending
// its head, head before body, and the oldest of a phase first. Connections waiting for room and
// served ones never do.
TEST(ConnectionTable, FullTableClosesTheEarliestPhaseOldestFirst) {
    Fixture f({4, 100, std::chrono::milliseconds(0)});
    f.admit(1, "10.0.0.1", Phase::served);
    f.admit(2, "10.0.0.2", Phase::waiting);
    f.admit(3, "10.0.0.3", Phase::idle);
    f.admit(4, "10.0.0.4", Phase::idle);
    EXPECT_TRUE(f.closed.empty());
    struct Step {
        ConnectionTable::Id id;
        Phase phase;
        ConnectionTable::Id expectClosed;
    } steps[] = {
        {5, Phase::head, 3},  // the older idle one
        {6, Phase::head, 4},  // the other idle one
        {7, Phase::idle, 5},  // no idle one left: the older head
        {8, Phase::idle, 7},  // an idle one again, however new
        {9, Phase::idle, 8},
    };
    for (const auto& step : steps) {
        auto admission = f.admit(step.id, "10.0.1.1", step.phase);
        EXPECT_TRUE(admission.admitted);
        ASSERT_FALSE(f.closed.empty());
        EXPECT_EQ(f.closed.back(), step.expectClosed) << step.id;
        EXPECT_EQ(f.table.size(), 4u);
    }
    for (ConnectionTable::Id id : {2, 6, 9}) f.table.setPhase(id, Phase::served);
    EXPECT_FALSE(f.table.canTakeMore());
    f.table.remove(2);
    EXPECT_TRUE(f.table.canTakeMore());
}

// A connection just accepted has had no chance to send: it gives way only after the grace time,
// and until one may go, a new connection is refused.
TEST(ConnectionTable, NewConnectionsHaveAGraceTime) {
    Fixture f({2, 100, std::chrono::milliseconds(5000)});
    f.admit(1, "10.0.0.1", Phase::idle);
    f.admit(2, "10.0.0.2", Phase::idle);  // one second later
    EXPECT_FALSE(f.table.canTakeMore());
    EXPECT_FALSE(f.admit(3, "10.0.0.3", Phase::idle).admitted);
    f.now += std::chrono::seconds(3);
    EXPECT_TRUE(f.table.canTakeMore());
    EXPECT_TRUE(f.admit(4, "10.0.0.4", Phase::idle).admitted);
    EXPECT_EQ(f.closed, (std::vector<ConnectionTable::Id>{1}));
}

// The API leaves the loopback uncapped, since the web UI relays every browser to it through the
// loopback; the web UI, which browsers reach directly, caps it like any other address; the
// WebSocket server's waiting logins cap the addresses the gateway's own programs connect from
// with a bound of their own, and the rest of the loopback like any other address.
TEST(ConnectionTable, LoopbackIsCappedWhereTheServerSaysSo) {
    const struct Case {
        bool capLoopback;
        std::size_t perOwnHost;
        const char* address;
        int admitted;
    } cases[] = {
        {false, 0, "127.0.0.1", 5}, {true, 0, "127.0.0.1", 2}, {true, 4, "127.0.0.1", 4},
        {true, 4, "127.0.1.1", 4},  {true, 4, "127.0.3.1", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.admitted));
        Fixture f({100, 2, std::chrono::milliseconds(0), c.capLoopback, c.perOwnHost});
        int admitted = 0;
        for (ConnectionTable::Id id = 1; id <= 5; ++id) admitted += f.admit(id, c.address, Phase::idle).admitted;
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_TRUE(f.admit(6, "10.0.0.1", Phase::idle).admitted);
        EXPECT_TRUE(f.admit(7, "10.0.0.1", Phase::idle).admitted);
        EXPECT_FALSE(f.admit(8, "10.0.0.1", Phase::idle).admitted) << "other addresses keep their own cap";
    }
}

}  // namespace
}  // namespace orva
