// The meter device object over simulated meters: arrival and identity, model table, type
// reading, the poll loop in virtual time, the status record, setups.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "device/connected_devices.hpp"
#include "device/connection_factory.hpp"
#include "device/device.hpp"
#include "device/device_factory.hpp"
#include "device/model_command_sets.hpp"
#include "device/type_getter.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_connection.hpp"
#include "sim/sim_store_sink.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

// Keeps the calls of a device as short texts in order, such as "poll 12345", for tests to count.
// The device's loop writes here while the test may read, hence the mutex.
class RecordingSink : public MeasurementSink {
public:
    void placeholder(const DeviceInfo& info) override { add("placeholder " + info.serial); }
    void poll(const DeviceInfo& info, const PollAnswers& a) override {
        // Locks and appends directly instead of calling add(), which would lock the same mutex a
        // second time.
        std::lock_guard lock(m);
        polls.push_back(a);
        events.push_back("poll " + info.serial);
        // Thrown after recording, so a poll that fails to parse still counts in `polls`.
        if (failParse) throw std::runtime_error("cannot parse");
    }
    void emptySecond(const std::string& serial) override { add("empty " + serial); }
    void deviceConnected(const std::string& serial) override { add("connected " + serial); }
    void disconnectedMarker(const DeviceInfo& info) override { add("disconnected " + info.serial); }
    void add(std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    }
    std::size_t count(const std::string& e) {
        std::lock_guard lock(m);
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), e));
    }
    std::mutex m;
    std::vector<std::string> events;
    std::vector<PollAnswers> polls;
    bool failParse = false;
};

// The device owns its link and may destroy it before the test looks, so closes are counted through
// a pointer to an integer that outlives both.
class FakeCloud : public CloudLink {
public:
    explicit FakeCloud(int* closes) : closes_(closes) {}
    void close() override { ++*closes_; }
    bool isConnected() const override { return connected; }
    bool connected = true;

private:
    int* closes_;
};

// Virtual time: the loop's clock and sleeps, advanced also by the meter while it "works".
struct VirtualTime {
    std::mutex m;
    std::chrono::steady_clock::time_point t{};
    std::chrono::milliseconds slept{0};
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(m);
        t += d;
    }
    std::chrono::steady_clock::time_point now() {
        std::lock_guard lock(m);
        return t;
    }
};

// One simulated meter with the environment a Device needs around it. Tests change `env` before
// make(), since the factory is given it there. The callbacks hold `this`, so a Rig has to stay
// where it was built.
struct Rig {
    explicit Rig(sim::SimModel model) : meter(std::make_shared<sim::SimMeter>(std::move(model))) {
        env.sink = sink;
        env.registry = &registry;
        // Pauses between commands are added up but do not move the clock; time advances in
        // loopSleep and where a test calls advance().
        env.sleep = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(time.m);
            time.slept += d;
        };
        env.now = [this] { return time.now(); };
        env.loopSleep = [this](std::chrono::milliseconds d) {
            time.advance(d);
            // Ends the loop from inside, after maxLoops sleeps. The count runs on for the life of
            // the Rig, so a second runLoop() would not start from zero.
            if (++loops >= maxLoops && device) device->disconnected();
        };
        env.cloudLink = [this](std::shared_ptr<connectionHelper>, const std::string&, const std::string&) {
            ++opens;
            // The link reports its close to the Rig's counter, so opens and closes can be compared
            // after the device has dropped it.
            return std::make_unique<FakeCloud>(&closes);
        };
        // The one name in the map; meters of other types fall back to a name made from their type.
        subtypes.set("617", "1", "KX17 sound level meter");
        env.subtypeMap = &subtypes;
    }
    // Builds the device through the factory and registers it, as an arriving meter would be.
    // std::get throws if the factory made a dock, so this is for meters.
    std::shared_ptr<Device> make() {
        deviceFactory f(sim::connectionTo(meter), env);
        auto made = f.create();
        device = std::get<std::shared_ptr<Device>>(made);
        registry.add_device(device);
        // Creation itself asks for type, subtype and serial; clearing leaves a test with the
        // commands it caused itself.
        meter->clearCommands();
        return device;
    }
    // The loop must have ended before the members go, because its callbacks use the clock, the
    // sink and the registry of this Rig.
    ~Rig() {
        if (device) {
            device->disconnected();
            EXPECT_TRUE(device->joinLoop(5s));
        }
    }
    // Runs the loop for a number of sleeps in virtual time; the five seconds are real time and
    // only bound a hang.
    void runLoop(int loopsToRun) {
        maxLoops = loopsToRun;
        device->startLoop();
        EXPECT_TRUE(device->joinLoop(5s));
    }
    std::shared_ptr<sim::SimMeter> meter;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    ConnectedDevices registry;
    VirtualTime time;
    SubtypeMap subtypes;
    DeviceEnvironment env;
    std::shared_ptr<Device> device;
    std::atomic<int> loops{0};
    int maxLoops = 1;
    int opens = 0;
    int closes = 0;
};

TEST(DeviceArrival, Kx17BecomesADeviceWithItsCommandSet) {
    sim::LogCapture log;
    Rig r(sim::SimModel::kx17("12345"));
    // Built by hand rather than with make(), which would clear the commands that are counted
    // below.
    deviceFactory f(sim::connectionTo(r.meter), r.env);
    EXPECT_EQ(f.type(), "617");
    EXPECT_EQ(f.subtype(), "1");
    EXPECT_FALSE(f.isDock());
    // The variant holds a Device for a meter; for a dock std::get would throw.
    auto d = std::get<std::shared_ptr<Device>>(f.create());
    EXPECT_NE(dynamic_cast<KX17ConnectionHelper*>(d->connection().get()), nullptr);
    EXPECT_EQ(d->connection()->type(), "617");
    EXPECT_EQ(d->info().name, "KX17 sound level meter");
    EXPECT_EQ(d->hashedSerial, sha256Hex("12345"));
    EXPECT_TRUE(d->shouldConnectOrvanet);
    const auto cmds = r.meter->commands();
    // The serial is asked for three times while the device is built.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "#1,N?;"), 3);
    EXPECT_TRUE(log.contains("Creating device type 617 subtype 1"));
    EXPECT_TRUE(log.contains("helper_class: KX17ConnectionHelper"));
    EXPECT_TRUE(log.contains("Device 12345 initialized"));
    // Nothing reaches the store before the meter is registered and its loop starts: a copy
    // refused for its serial leaves the registered meter's latest value alone.
    EXPECT_EQ(r.sink->count("placeholder 12345"), 0u);

    // Equality by serial text or number; a serial that is no number is simply unequal.
    EXPECT_TRUE(d->equalsSerial("12345"));
    // The overloads differ: a number is compared by value, a text character by character. With the
    // serial set to "00123" below, 123 is equal and "123" is not.
    EXPECT_TRUE(d->equalsSerial(12345LL));
    EXPECT_FALSE(d->equalsSerial(1234LL));
    d->serial = "00123";
    EXPECT_TRUE(d->equalsSerial(123LL));
    EXPECT_FALSE(d->equalsSerial("123"));
    d->serial = "AB12";
    EXPECT_FALSE(d->equalsSerial(12LL));
    d->serial = "12345";
}

// Follows each model from the factory to a started and stopped loop: which command set it gets,
// whether it opens a cloud link, and what a second start repeats.
TEST(DeviceArrival, FactoryTable) {
    struct Case {
        sim::SimModel model;
        const char* helperClass;  // "" for the base command set, nullptr for a dock
        bool cloud;
    };
    // A dock is type 624 with subtype exactly "3". Subtype "1", and " 3" with its leading space,
    // both give a meter with the KX24 command set.
    auto dock = sim::SimModel::base("99999", "624");
    dock.subtype = "3";
    auto dockAsMeter = dock;
    dockAsMeter.subtype = "1";
    auto spaced = dock;
    spaced.subtype = " 3";
    const Case cases[] = {
        {dock, nullptr, false},
        {dockAsMeter, "KX24ConnectionHelper", true},
        {spaced, "KX24ConnectionHelper", true},
        {sim::SimModel::base("65757", "657"), "", false},
        {sim::SimModel::kx40(), "KX40ConnectionHelper", false},
        {sim::SimModel::kx63(), "KX63ConnectionHelper", false},
        {sim::SimModel::kx64(), "KX64ConnectionHelper", false},
        {sim::SimModel::kx19(), "KX19ConnectionHelper", true},
        {sim::SimModel::kx11(), "KX11ConnectionHelper", true},
    };
    for (const auto& c : cases) {
        sim::LogCapture log;
        Rig r(c.model);
        int dockPeriod = 0;
        // Stands in for the dock maker and records the period it is handed. The null dock is
        // enough, as the dock branch below does not open the result.
        deviceFactory f(sim::connectionTo(r.meter), r.env, [&](std::shared_ptr<ConnectionInterface>, int period) {
            dockPeriod = period;
            return std::shared_ptr<Dock>();
        });
        auto made = f.create();
        if (!c.helperClass) {
            EXPECT_TRUE(f.isDock());
            EXPECT_EQ(dockPeriod, 4);
            EXPECT_TRUE(log.contains("Dock detected"));
            continue;
        }
        auto d = std::get<std::shared_ptr<Device>>(made);
        // An empty class name means the type has no command set of its own; the device then works
        // with the base one and a log line says so.
        EXPECT_EQ(connectionFactory::classFor(c.model.type), c.helperClass) << c.model.type;
        if (std::string(c.helperClass).empty()) {
            EXPECT_TRUE(log.contains("Unsupported device type: 657, using base helper"));
        }
        // Set by hand because make() was not used; without it the Rig's destructor would not stop
        // this loop.
        r.device = d;
        // High enough that the loop does not end by itself while the checks run.
        r.maxLoops = 1000000;
        d->startLoop();
        // The second call is deliberate: it opens no further cloud link and writes no further
        // placeholder, though "connected" is recorded twice in all.
        d->startLoop();
        EXPECT_EQ(r.opens, c.cloud ? 1 : 0) << c.model.type;
        EXPECT_TRUE(r.meter->running()) << c.model.type;
        const auto cmds = r.meter->commands();
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "#1,S1;"), 2) << c.model.type;  // one start, sent twice
        EXPECT_EQ(r.sink->count("connected " + c.model.serial), 2u);
        EXPECT_EQ(r.sink->count("placeholder " + c.model.serial), 1u);
        d->disconnected();
        // The link that was opened is closed once by the disconnect; models without a link have
        // nothing to close.
        EXPECT_EQ(r.closes, c.cloud ? 1 : 0);
    }
}

TEST(DeviceArrival, CloudSettingOffOpensNoLink) {
    Rig r(sim::SimModel::kx17());
    // Has to be set before make(), which passes the environment on to the device.
    r.env.orvanetSetting = [] { return false; };
    r.make();
    r.maxLoops = 1000000;
    r.device->startLoop();
    EXPECT_EQ(r.opens, 0);
    r.device->disconnected();
}

// Reading the type is tried a limited number of times. An answer that is wrong costs a one-second
// pause, and silence costs an error line but no pause.
TEST(TypeReading, TriesPausesAndGivesUp) {
    struct Case {
        const char* name;
        std::function<void(sim::SimMeter&)> setup;
        std::optional<std::string> type;
        std::chrono::milliseconds pauses;
        std::size_t errorLines;
    };
    // Three question marks cost 3 s and the fourth try succeeds. An answer to another item never
    // turns right, so it ends after 10 pauses; a silent meter ends after 10 error lines. An answer
    // with nothing after "U" is accepted as an empty type.
    const Case cases[] = {
        {"at_once", [](sim::SimMeter&) {}, "617", 0ms, 0},
        {"three_question_marks", [](sim::SimMeter& m) { m.answerQuestionMark("#1,U?;", 3); }, "617", 3s, 0},
        {"other_item", [](sim::SimMeter& m) { m.setAnswer("#1,U?;", "#1,N12345;"); }, std::nullopt, 10s, 0},
        {"silent", [](sim::SimMeter& m) { m.setSilent(true); }, std::nullopt, 0ms, 10},
        {"empty_code", [](sim::SimMeter& m) { m.setAnswer("#1,U?;", "#1,U;"); }, "", 0ms, 0},
    };
    for (const auto& c : cases) {
        sim::LogCapture log;
        auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::kx17());
        auto conn = sim::connectionTo(meter);
        c.setup(*meter);
        std::chrono::milliseconds slept{0};
        // Adds the pauses up instead of waiting, so the ten-second row takes no such time.
        const SleepFn sleep = [&](std::chrono::milliseconds d) { slept += d; };
        if (c.type) {
            EXPECT_EQ(_get_type(*conn, sleep), *c.type) << c.name;
        } else {
            try {
                _get_type(*conn, sleep);
                ADD_FAILURE() << c.name;
            } catch (const MeterError& e) {
                EXPECT_EQ(std::string(e.what()), "Failed to get dev type") << c.name;
            }
        }
        EXPECT_EQ(slept, c.pauses) << c.name;
        EXPECT_EQ(log.count("error type getter"), c.errorLines) << c.name;
    }
    // A late reply to an earlier request is drained and the read goes on.
    {
        auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::kx17());
        auto conn = sim::connectionTo(meter);
        meter->delayNextReply(2);
        // The request gives up before its reply comes, so that reply is still on its way when the
        // type is asked for.
        EXPECT_THROW(conn->read_singleStr("#1,N?;"), TransportTimeout);
        std::chrono::milliseconds slept{0};
        EXPECT_EQ(_get_type(*conn, [&](std::chrono::milliseconds d) { slept += d; }), "617");
        // The stray serial answer counts as one wrong answer, hence one pause before the type is
        // read.
        EXPECT_EQ(slept, 1s);
    }
    auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::kx17());
    auto conn = sim::connectionTo(meter);
    meter->setAnswer("#7,US;", "#7,US:10;");
    // The part after the colon is taken as it stands, here with two digits, not just one.
    EXPECT_EQ(_get_subtype(*conn, [](auto) {}), "10");
    meter->unplug();
    // A meter that is gone is reported as such at once, not as the general "Failed to get dev
    // type".
    EXPECT_THROW(_get_type(*conn, [](auto) {}), Disconnected);
}

TEST(DeviceArrival, AMeterWithoutSerialEndsConstruction) {
    Rig r(sim::SimModel::kx17());
    // More question marks than the reader has tries, so the serial is never obtained.
    r.meter->answerQuestionMark("#1,N?;", 1000000);
    EXPECT_THROW(r.make(), MeterError);
    Rig gone(sim::SimModel::kx17());
    // The hook unplugs the meter when the subtype is asked for, so the type is already known when
    // construction breaks off.
    gone.meter->setCommandHook([&](const std::string& c) {
        if (c == "#7,US;") gone.meter->unplug();
    });
    EXPECT_THROW(gone.make(), Disconnected);
}

// --- the poll ---

TEST(PollStep, CommandSequencePerModel) {
    auto kx17vib = sim::SimModel::kx17();
    // With this answer the KX17 counts as measuring vibration; the row after it is the same model
    // without it.
    kx17vib.extra["#1,Z?;"] = "#1,Z0;";
    struct Case {
        const char* name;
        sim::SimModel model;
        std::vector<std::string> commands;
        bool vibration;
    };
    // The lists are compared whole, so order and repeats matter. The two vibration rows send
    // "#2,R,P,M,Q,O,?;" where the others ask for a longer list of letters, and the KX24 sends
    // "#3;" in place of "#3,A?;".
    const Case cases[] = {
        {"unlisted",
         sim::SimModel::base("65757", "657"),
         {"#1,S?;", "#3,A?;", "#1,M?;", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;"},
         false},
        {"kx17_vibration",
         kx17vib,
         {"#1,S?;", "#3,A?;", "#1,r?;", "#1,y?;", "#1,M?;", "#1,M?;", "#1,Z?;", "#1,Z?;", "#2,R,P,M,Q,O,?;",
          "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;", "#7,LR;"},
         true},
        {"kx17_sound",
         sim::SimModel::kx17(),
         {"#1,S?;", "#3,A?;", "#1,r?;", "#1,y?;", "#1,M?;", "#1,M?;", "#1,Z?;", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;",
          "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;", "#7,LR;"},
         false},
        {"kx40",
         sim::SimModel::kx40(),
         {"#1,S?;", "#3,A?;", "#1,M?;", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;", "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;",
          "#1,Xu?,Xt?;"},
         false},
        {"kx63",
         sim::SimModel::kx63(),
         {"#1,S?;", "#3,A?;", "#7,FR;", "#S,CC;", "#1,M?;", "#2,R,P,M,Q,O,?;", "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;"},
         true},
        {"kx11_subtype1",
         sim::SimModel::kx11("11111", "1"),
         {"#1,S?;", "#3,A?;", "#1,M?;", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;",
          "#7,US;"},
         false},
        {"kx24",
         sim::SimModel::kx24(),
         {"#1,S?;", "#3;", "#1,M?;", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;"},
         false},
    };
    for (const auto& c : cases) {
        Rig r(c.model);
        // The service hands the measurement layer's letters over; the KX63 map asks for the same five here.
        r.make();
        // One step called directly, without the loop's thread, so the commands belong to a single
        // poll.
        r.device->Device_loop_step();
        EXPECT_EQ(r.meter->commands(), c.commands) << c.name;
        ASSERT_EQ(r.sink->polls.size(), 1u) << c.name;
        EXPECT_EQ(r.sink->polls[0].vibration, c.vibration) << c.name;
    }
    Rig kx11(sim::SimModel::kx11("11111", "1"));
    kx11.make();
    kx11.device->Device_loop_step();
    EXPECT_EQ(kx11.sink->polls[0].rollingtimes, (std::vector<int>{900, 3600}));
    Rig kx17(sim::SimModel::kx17());
    kx17.make();
    kx17.device->Device_loop_step();
    EXPECT_EQ(kx17.sink->polls[0].rollingtimes, (std::vector<int>{900, 3600}));
    // Asserted first, because the next line reads through the optional value.
    ASSERT_TRUE(kx17.sink->polls[0].spectrum);
    EXPECT_EQ(kx17.sink->polls[0].spectrum->separation, 12.5);
}

// A poll owns the second it starts in; further seconds it uses up are filled with empty entries.
TEST(PollLoop, OverrunSecondsBecomeEmptyEntries) {
    struct Case {
        std::chrono::milliseconds pollTime;
        std::size_t empties;
    };
    // 300 ms stays within its second. 2000 ms uses up one more, so one entry. 2500 ms reaches into
    // a third second, so two entries, and the sleep then makes up 500 ms to reach 3000.
    for (const auto& c : {Case{300ms, 0}, Case{2000ms, 1}, Case{2500ms, 2}}) {
        Rig r(sim::SimModel::base());
        r.make();
        r.meter->setCommandHook([&](const std::string& cmd) {
            // This type sends "#1;" once in a poll, so the clock moves once by pollTime.
            if (cmd == "#1;") r.time.advance(c.pollTime);
        });
        r.runLoop(1);
        EXPECT_EQ(r.sink->count("empty 12345"), c.empties) << c.pollTime.count();
        // The loop stays on its one-second grid.
        const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.now().time_since_epoch());
        // Virtual time began at zero, so its whole length must be a multiple of 1000 ms.
        EXPECT_EQ(total.count() % 1000, 0) << c.pollTime.count();
    }
}

// The meter gone in the middle of a poll: the loop ends once, with the error line for log
// watchers, also when the hot-plug removal tore the meter down first; a link that the stop closed
// is no meter gone.
TEST(PollLoop, UnplugDuringAPollEndsTheLoopOnce) {
    struct Case {
        const char* name;
        bool tornDownFirst;
        bool serviceStopping;
        std::size_t errorLines;
    };
    const Case cases[] = {
        {"the loop finds the meter gone", false, false, 1},
        {"the hot-plug removal tore it down first", true, false, 1},
        {"the stop closed its link", true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::LogCapture log;
        Rig r(sim::SimModel::kx17());
        // Set before make(), like other changes to the environment.
        if (c.serviceStopping) r.env.serviceStopping = [] { return true; };
        r.make();
        r.maxLoops = 1000000;
        int polls = 0;
        r.meter->setCommandHook([&](const std::string& cmd) {
            // "#3,A?;" is sent once per poll, so the third one falls inside the third poll; that
            // poll is never delivered, which is why two are counted below.
            if (cmd != "#3,A?;" || ++polls != 3) return;
            // Runs inside a command of the poll, so the device is torn down while its own loop is
            // still in the middle of a step.
            if (c.tornDownFirst) r.device->disconnected();
            r.meter->unplug();
        });
        r.device->startLoop();
        EXPECT_TRUE(r.device->joinLoop(5s));
        EXPECT_FALSE(r.device->loopRunning());
        EXPECT_FALSE(r.device->isConnected.load());
        // Whichever side noticed first, the marker is written once, the meter has left the
        // registry, and its cloud link is closed once.
        EXPECT_EQ(r.sink->count("disconnected 12345"), 1u);
        EXPECT_EQ(r.sink->polls.size(), 2u);
        EXPECT_EQ(r.registry.size(), 0u);
        EXPECT_EQ(r.closes, 1);
        EXPECT_EQ(log.count("ERROR - device loop disconnected"), c.errorLines) << log.text();
        EXPECT_TRUE(log.contains("Device 12345 loop stopped"));
        r.device->disconnected();  // a second call changes nothing
        EXPECT_EQ(r.sink->count("disconnected 12345"), 1u);
    }
}

TEST(PollLoop, AnUnexpectedErrorEndsInDisconnected) {
    // Throws an int, which a handler for std::exception does not catch; the loop has to end in
    // order for that as well.
    struct Odd : RecordingSink {
        void poll(const DeviceInfo&, const PollAnswers&) override { throw 42; }
    };
    Rig r(sim::SimModel::base());
    auto odd = std::make_shared<Odd>();
    // Replaces the Rig's own sink before the device is made, so the events are counted on `odd`.
    r.env.sink = odd;
    r.make();
    r.maxLoops = 1000000;
    r.device->startLoop();
    EXPECT_TRUE(r.device->joinLoop(5s));
    EXPECT_FALSE(r.device->isConnected.load());
    EXPECT_EQ(odd->count("disconnected 12345"), 1u);
}

TEST(PollLoop, ParseFailureDropsTheMeasurementAndGoesOn) {
    sim::LogCapture log;
    Rig r(sim::SimModel::base());
    r.make();
    // Set before the loop starts, so its three polls are recorded and then fail; each gives one
    // warning and the loop goes on to the next.
    r.sink->failParse = true;
    r.runLoop(3);
    EXPECT_EQ(r.sink->polls.size(), 3u);
    EXPECT_EQ(log.count("WARNING - Parse fail"), 3u);
}

// --- status record ---

TEST(StatusRecord, FieldsAndRounding) {
    Rig r(sim::SimModel::base());
    // Set before the device is made; it shows as "start" in the record.
    r.meter->updateModel([](sim::SimModel& m) { m.running = true; });
    r.make();
    const auto s = r.device->get_device_status();
    // The dump is compared as text, which fixes the order of the fields as well as their values.
    EXPECT_EQ(s.dump(),
              R"({"serial":"12345","type":"KX 657","deviceName":"Meter","firmware":"1.02","battery":85,)"
              R"("memorySize":1.0,"memoryFree":50,"measurementStatus":"start","measurementType":"1/3 Octave",)"
              R"("intPeriod":600,"orvanet":false,"status":"ok"})");
    r.meter->clearCommands();
    r.device->get_device_status();
    // A first read takes eight exchanges; the second needs five, so the device has kept three of
    // the answers.
    EXPECT_EQ(r.meter->commands().size(), 5u);

    struct Case {
        long long size, free;
        const char* period;
        const char* spectrum;
        nlohmann::ordered_json memoryFree, intPeriod, memorySize;
        const char* typeName;
        const char* error = nullptr;  // an answer that does not parse ends the read
    };
    // Free memory is a whole percentage with halves going to the even number: 1 of 8 is 12.5 and
    // gives 12, 3 of 8 is 37.5 and gives 38. A period "1h" gives 3600, and "0" needs no unit. The
    // one with the long row of nines fits 64 bits as digits, but not once multiplied by 3600. A
    // size of zero or less is refused, as no percentage can be taken of it.
    const Case cases[] = {
        {8, 1, "1h", "3", 12, 3600, 0.0, "1/3 Octave"},
        {8, 3, "1s", "5", 38, 1, 0.0, "unknown type"},
        {1000, 500, "0", "1", 50, 0, 0.5, "Level Meter"},
        {1000, 500, "0", "x", {}, {}, {}, nullptr, "Could not read the spectrum type"},
        {1000, 500, "0", "3.0", {}, {}, {}, nullptr, "Could not read the spectrum type"},
        {2048, 1024, "10x", "6", {}, {}, {}, nullptr, "Could not read the integration period"},
        {2048, 1024, "m", "6", {}, {}, {}, nullptr, "Could not read the integration period"},
        {2048, 1024, "", "6", {}, {}, {}, nullptr, "Could not read the integration period"},
        {2048, 1024, "99999999999999999h", "6", {}, {}, {}, nullptr, "Could not read the integration period"},
        {0, 0, "1s", "3", {}, {}, {}, nullptr, "Could not read the memory size"},
        {-2048, 0, "1s", "3", {}, {}, {}, nullptr, "Could not read the memory size"},
    };
    for (const auto& c : cases) {
        // A new Rig for each row, since a device keeps some answers from its first read.
        Rig t(sim::SimModel::base());
        t.meter->updateModel([&](sim::SimModel& m) {
            m.memorySize = c.size;
            m.freeMemory = c.free;
            m.integrationPeriod = c.period;
            m.spectrumType = c.spectrum;
        });
        t.make();
        if (c.error != nullptr) {
            try {
                t.device->get_device_status();
                ADD_FAILURE() << c.period << " " << c.spectrum << " " << c.size << ": a record came";
            } catch (const MeterError& e) {
                // The text names the value that could not be read, so the cause can be told from
                // the message alone.
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        const auto st = t.device->get_device_status();
        EXPECT_EQ(st["memoryFree"], c.memoryFree) << c.size << "/" << c.free;
        EXPECT_EQ(st["intPeriod"], c.intPeriod) << c.period;
        EXPECT_EQ(st["memorySize"], c.memorySize) << c.size;
        EXPECT_EQ(st["measurementType"], c.typeName) << c.spectrum;
    }
}

// On a fresh device (eight exchanges when all answer): a failed required answer ends the read
// before the next exchange, any other failed answer leaves its field null.
TEST(StatusRecord, AFailedRequiredAnswerEndsTheRead) {
    struct Case {
        const char* command;
        const char* error;  // none: a record comes, `field` showing the failure
        std::size_t exchanges;
        const char* field;
        nlohmann::ordered_json shown;
    };
    // For a required answer the count is its place in the read: the memory size comes first, the
    // free memory fourth, the spectrum type sixth and the period seventh. The others let the read
    // run through all eight.
    const Case cases[] = {
        {"#7,NS;", "Could not read the memory size", 1, nullptr, nullptr},
        {"#1,W?;", nullptr, 8, "firmware", nullptr},
        {"#7,UN;", nullptr, 8, "deviceName", nullptr},
        {"#7,NF;", "Could not read the free memory", 4, nullptr, nullptr},
        {"#1,S?;", nullptr, 8, "measurementStatus", "stopped"},
        {"#1,M?;", "Could not read the spectrum type", 6, nullptr, nullptr},
        {"#1,D?;", "Could not read the integration period", 7, nullptr, nullptr},
        {"#7,BS;", nullptr, 8, "battery", nullptr},
    };
    for (const auto& c : cases) {
        Rig r(sim::SimModel::base());
        // The meter is running, so "stopped" in the table comes from the failed answer and not
        // from the meter's state.
        r.meter->updateModel([](sim::SimModel& m) { m.running = true; });
        r.make();
        // Set after make(), so the device is built from proper answers; "#8;" belongs to none of
        // the items asked for.
        r.meter->setAnswer(c.command, "#8;");
        if (c.error != nullptr) {
            try {
                r.device->get_device_status();
                ADD_FAILURE() << c.command << ": a record came";
            } catch (const MeterError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            const auto st = r.device->get_device_status();
            EXPECT_EQ(st[c.field], c.shown) << c.command;
            EXPECT_EQ(st["status"], "ok") << c.command;
        }
        EXPECT_EQ(r.meter->commands().size(), c.exchanges) << c.command;
    }
}

// --- setups ---

Bytes setupFor(unsigned code, std::size_t size = 1032, const std::string& name = "ABC") {
    // A setup as far as the service looks into it: filler, a name from byte 34 ended by a zero,
    // and the type code in bytes 64 and 65. The name and its zero must end before byte 64, or the
    // code overwrites them.
    Bytes b(size, 0x33);
    for (std::size_t i = 34; i < 34 + name.size(); ++i) b[i] = static_cast<std::uint8_t>(name[i - 34]);
    b[34 + name.size()] = 0;
    // Low byte first: 617 is 0x0269, so byte 64 holds 0x69 and byte 65 holds 0x02.
    b[64] = code & 0xFF;
    b[65] = (code >> 8) & 0xFF;
    return b;
}

TEST(Setups, CompatibilityTable) {
    struct Case {
        const char* type;
        Bytes bytes;
        bool ok;
    };
    // With its bytes exchanged, 617 reads as 0x6902, which is 26882 and fits no meter here.
    Bytes swapped = setupFor(617);
    std::swap(swapped[64], swapped[65]);
    // The code is not always the type number: a 619 takes setups marked 6161 and refuses those
    // marked 619.
    const Case cases[] = {
        {"617", setupFor(617), true},   {"619", setupFor(617), false}, {"619", setupFor(6161), true},
        {"617", setupFor(6161), false}, {"617", swapped, false},
    };
    for (const auto& c : cases) {
        Rig r(sim::SimModel::base("1", c.type));
        r.make();
        EXPECT_EQ(r.device->checkSetupCompatibility(c.bytes), c.ok) << c.type;
    }
    Rig r(sim::SimModel::kx17());
    r.make();
    // With 65 bytes the last index is 64, so the high byte of the code is missing; this is an
    // error rather than a plain "no".
    EXPECT_THROW(r.device->checkSetupCompatibility(Bytes(65, 0)), MeterError);
}

// The measurement is stopped for the upload and stays so: the service does not start it again.
TEST(Setups, UploadReportsRefusalAndLeavesTheMeterStopped) {
    struct Case {
        bool refuse;
        bool running;
        SetupUploadResult expected;
    };
    for (const auto& c : {Case{false, true, SetupUploadResult::uploaded}, Case{true, true, SetupUploadResult::failed},
                          Case{false, false, SetupUploadResult::uploaded}}) {
        Rig r(sim::SimModel::kx53());
        r.meter->updateModel([&](sim::SimModel& m) { m.running = c.running; });
        r.make();
        // Refused only now, so that building the device is not affected.
        r.meter->setRefuse("#9", c.refuse);
        EXPECT_EQ(r.device->writeSetup(setupFor(653), true), c.expected);
        EXPECT_FALSE(r.meter->running());
        // The upload pauses for at least two seconds in all; the Rig adds the pauses up without
        // waiting.
        EXPECT_GE(r.time.slept, 2s);
        const auto cmds = r.meter->commands();
        // The setup has 1032 bytes, but 1000 are announced and sent.
        EXPECT_NE(std::find(cmds.begin(), cmds.end(), "#9,4,1000,"), cmds.end());
        EXPECT_EQ(r.meter->lastUploadBytes().size(), 1000u);
    }
    Rig r(sim::SimModel::kx53());
    r.make();
    EXPECT_EQ(r.device->writeSetup(setupFor(617), true), SetupUploadResult::incompatible);
    // The code is checked before the meter is spoken to, so a setup of the wrong type does not
    // even stop the measurement.
    EXPECT_TRUE(r.meter->commands().empty());
}

TEST(Setups, Kx17StoresASetupFileAndAlwaysReturnsToTheWorkingFolder) {
    {
        Rig r(sim::SimModel::kx17());
        r.make();
        EXPECT_EQ(r.device->writeSetup(setupFor(617, 1000), false), SetupUploadResult::uploaded);
        const auto cmds = r.meter->commands();
        // The name "ABC" in the setup becomes the file ABC.KXT. The upload enters the folder,
        // writes 1000 bytes and changes back, in that order.
        const std::vector<std::string> tail{"#D,d,?;", "#D,s,?;", "#D,d,1,3;", "#D,w,ABC.KXT,1000,2;", "#D,d,0,2;"};
        // Guards the iterator five places before the end, used on the next line.
        ASSERT_GE(cmds.size(), tail.size());
        EXPECT_EQ(std::vector<std::string>(cmds.end() - 5, cmds.end() - 0), tail);
        bool stored = false;
        r.meter->withFileSystem([&](sim::SimFileSystem& fs) { stored = fs.find(3, "ABC.KXT") != nullptr; });
        EXPECT_TRUE(stored);
    }
    {
        Rig r(sim::SimModel::kx17());
        r.make();
        // When the write is refused, what may be left of the file is erased and the working folder
        // is still restored; otherwise later commands would run in the wrong folder.
        r.meter->setRefuse("#D,w", true);
        EXPECT_EQ(r.device->writeSetup(setupFor(617, 1000), true), SetupUploadResult::failed);
        const auto cmds = r.meter->commands();
        EXPECT_EQ(cmds.back(), "#D,d,0,2;");
        EXPECT_NE(std::find(cmds.begin(), cmds.end(), "#D,e,ABC.KXT;"), cmds.end());
        std::uint32_t working = 0;
        r.meter->withFileSystem([&](sim::SimFileSystem& fs) { working = fs.workingFolder; });
        EXPECT_EQ(working, sim::SimFileSystem::kWorkingRoot);
    }
    {
        Rig r(sim::SimModel::kx17());
        r.make();
        // Without a name there is no file to write to, so the upload fails before a single "#D,"
        // command is sent.
        EXPECT_EQ(r.device->writeSetup(setupFor(617, 1000, ""), true), SetupUploadResult::failed);
        const auto cmds = r.meter->commands();
        EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string& c) { return c.rfind("#D,", 0) == 0; }),
                  0);
    }
}

TEST(Identity, SubtypeMapFallsBackWhenMissingOrBroken) {
    const test::TempDir dir("orva-subtype-test");
    sim::LogCapture log;
    const auto missing = SubtypeMap::load(dir / "none.json");
    EXPECT_EQ(DeviceInfo::identity("1", "617", "1", missing).name, "KX 617");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // map is loaded.
    std::ofstream(dir / "broken.json") << "{not json";
    EXPECT_EQ(DeviceInfo::identity("1", "617", "1", SubtypeMap::load(dir / "broken.json")).name, "KX 617");
    std::ofstream(dir / "good.json") << R"({"617": {"1": "Sound meter", "2": ""}})";
    // A map that loads can still lack a name: an empty one (subtype 2) and an absent one (subtype
    // 3) both fall back to the type.
    const auto good = SubtypeMap::load(dir / "good.json");
    EXPECT_EQ(DeviceInfo::identity("1", "617", "1", good).name, "Sound meter");
    EXPECT_EQ(DeviceInfo::identity("1", "617", "2", good).name, "KX 617");
    EXPECT_EQ(DeviceInfo::identity("1", "617", "3", good).name, "KX 617");
    EXPECT_EQ(DeviceInfo::identity("", "", "", good).name, "KX ");
    EXPECT_EQ(DeviceInfo::identity("", "", "", good).hashedSerial,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // One line for the missing file and one for the broken one; the good file adds none.
    EXPECT_EQ(log.count("Error loading subtypeMap.json"), 2u);
}

// --- the whole road: simulated meters polled into the latest-value store ---

TEST(PollIntoStore, Kx17Kx63AndAnUnlistedMeterFeedTheStore) {
    const test::TempDir dir("orva-device-store-test");
    LastValueContainer::Options options;
    options.databasePath = dir / "buffer.db";
    // Declared after `dir`, so it is destroyed first, while the folder of its database still
    // exists.
    LastValueContainer store(options);
    for (auto model :
         {sim::SimModel::kx17("17001"), sim::SimModel::kx63("63001"), sim::SimModel::base("57001", "657")}) {
        // A new Rig for each meter, but one store for the three, which keeps them apart by serial.
        Rig r(model);
        auto sink = std::make_shared<sim::StoreSink>(store);
        r.env.sink = sink;
        r.make();
        r.runLoop(3);
        // The store may still be working on what the loop handed over, so it is left to finish
        // before it is read.
        ASSERT_TRUE(store.waitIdle(5s));
        EXPECT_EQ(sink->polls(), 3) << model.type;
        const auto latest = store.find(model.serial);
        ASSERT_TRUE(latest) << model.type;
        EXPECT_TRUE(latest->disconnected) << model.type;  // the loop ended with the meter gone
        const auto history = store.get_allBuffer(model.serial);
        // The history can hold empty places and entries that carry no parsed measurement, so both
        // are skipped in the count.
        const auto parsed =
            std::count_if(history.begin(), history.end(), [](const auto& m) { return m && m->isParsed(); });
        EXPECT_GE(parsed, 1) << model.type;
    }
    store.shutdown();
}

}  // namespace
}  // namespace orva
