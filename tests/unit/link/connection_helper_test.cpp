// The command set over a simulated meter: queries, actions, counted payloads, spectra, setups
// and the meter file system.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "link/connection_helper.hpp"
#include "link/exceptions.hpp"
#include "link/logging_connection.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_connection.hpp"

namespace orva {
namespace {

// One simulated meter with the command set on top of it, through the logging link and its switch.
// Waits are added up in `slept` instead of being slept, so a test can check them at no cost in
// time. The lambda holds `this`, so a Rig has to stay where it was built.
struct Rig {
    explicit Rig(sim::SimModel model = sim::SimModel::base())
        : meter(std::make_shared<sim::SimMeter>(std::move(model))),
          sw(std::make_shared<LogEnabler>()),
          conn(std::make_shared<LoggingConnection>(sim::connectionTo(meter), "12345", "657", sw)),
          helper(std::make_shared<connectionHelper>(conn, sw, [this](std::chrono::milliseconds d) { slept += d; })) {
        // Building the helper already talks to the meter to get the serial; dropping those
        // commands lets a test count from zero.
        meter->clearCommands();
    }
    std::shared_ptr<sim::SimMeter> meter;
    std::shared_ptr<LogEnabler> sw;
    std::shared_ptr<LoggingConnection> conn;
    // Declared before `helper`, because members are built in this order and the helper's
    // constructor may already call the lambda that adds to it.
    std::chrono::milliseconds slept{0};
    std::shared_ptr<connectionHelper> helper;
};

// A meter scripted read by read: each read takes the next packet, or does what the step says;
// a read past the script times out as a silent meter's does. Counts reads and their waits.
class ScriptedLink : public ConnectionInterface {
public:
    using Step = std::function<Bytes()>;
    std::deque<Step> reads;
    // Runs after the command has been recorded, so a hook that throws still leaves the command in
    // `written`.
    std::function<void()> onWrite = [] {};
    std::vector<std::string> written;
    int readCount = 0;

    void push(Bytes packet) {
        reads.push_back([packet] { return packet; });
    }
    using ConnectionInterface::write;
    void write(std::span<const std::uint8_t> command, int, bool) override {
        written.push_back(latin1(command));
        onWrite();
    }
    Bytes read(int) override {
        ++readCount;
        if (reads.empty()) throw TransportTimeout();
        // The step leaves the script before it runs, so one that throws is used up as well and the
        // next read goes on with the step after it.
        auto step = std::move(reads.front());
        reads.pop_front();
        return step();
    }
    void begin_transaction() override {}
    void end_transaction() override {}
    void clear_queue() override {}
};

// A command set over `link` that has read its serial; the counts start after that.
std::unique_ptr<connectionHelper> helperOver(const std::shared_ptr<ScriptedLink>& link) {
    // The caller's script is put aside while the constructor asks for the serial; otherwise that
    // query would eat the first packet meant for the test.
    auto script = std::move(link->reads);
    link->reads.clear();
    link->push(toBytes("#1,N12345;"));
    auto helper = std::make_unique<connectionHelper>(link, nullptr, [](auto) {});
    link->reads = std::move(script);
    link->readCount = 0;
    link->written.clear();
    return helper;
}

TEST(CommandSet, QueriesTakeTheirValueFromTheReply) {
    Rig r;
    EXPECT_EQ(r.helper->serial(), std::optional<std::string>("12345"));
    EXPECT_EQ(r.helper->getMemorySize(), 2048);
    EXPECT_EQ(r.helper->getFreeMemory(), 1024);
    EXPECT_EQ(r.helper->getBattery(), 85);
    // A scripted answer replaces the simulated meter's own, which shows that the value is taken
    // from the reply and not kept from the call before.
    r.meter->setAnswer("#7,BS;", "#7,BS,42;");
    EXPECT_EQ(r.helper->getBattery(), 42);
    EXPECT_EQ(r.helper->getDeviceName(), "Meter");
    EXPECT_EQ(r.helper->getFirmware(), "1.02");
    EXPECT_EQ(r.helper->getIntegrationPeriod(), "10m");
    EXPECT_EQ(r.helper->getSpectrumType(), "3");
    EXPECT_EQ(r.helper->getValues(), "#2,1,M45.1,R50.2,P60.3,N,S1,U0,Y0,Z0,g0,G0;");
    EXPECT_EQ(r.helper->getGeneralValues(), "#1,D10m,M3,W1.02;");
    EXPECT_EQ(r.helper->getWorkingDisk(), (std::vector<std::string>{"0", "2"}));
    EXPECT_EQ(r.helper->getSetupDisk(), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(r.helper->read_current_WavName(), std::nullopt);
    r.meter->setAnswer("#7,LB;", "#7,LB,REC0001;");
    // The meter names the recording without an extension; the helper adds ".KXL".
    EXPECT_EQ(r.helper->read_current_KXLName(), "REC0001.KXL");
    EXPECT_EQ(r.helper->get_status(), "0");
    // An echoed question counts as status "0", while an empty field in the next case gives empty
    // text: the two must not be merged.
    r.meter->setAnswer("#1,S?;", "#1,S?;");
    EXPECT_EQ(r.helper->get_status(), "0");
    r.meter->setAnswer("#1,S?;", "#1,S;");
    EXPECT_EQ(r.helper->get_status(), "");
    EXPECT_EQ(r.helper->isSpectrumFFT(), false);
    EXPECT_EQ(r.helper->getFFTSeparation(), 0.0);
    EXPECT_EQ(r.helper->get_rolling_times(), std::vector<int>{});
}

TEST(CommandSet, FailuresAreLoggedOnceAndGiveNothing) {
    Rig r;
    sim::LogCapture log;
    // A "?" where a number belongs cannot be converted. The helper turns that into one log line
    // with the method's name and an empty result, so the caller sees no exception.
    r.meter->setAnswer("#7,NS;", "#7,NS,?;");
    EXPECT_EQ(r.helper->getMemorySize(), std::nullopt);
    EXPECT_EQ(log.count("Exception in method 'getMemorySize': invalid literal"), 1u);
    // Three outcomes are kept apart here: a foreign reply gives nothing, an accepted change true
    // and a refused one false. The second argument comes first in the command, so ("99", "0") is
    // sent as "#D,d,0,99;".
    r.meter->setAnswer("#D,d,1,5;", "#D,x;");
    EXPECT_EQ(r.helper->changeWorkingFolder("5", "1"), std::nullopt);
    EXPECT_TRUE(log.contains("Exception in method 'changeWorkingFolder': unexpected response"));
    EXPECT_EQ(r.helper->changeWorkingFolder("3", "1"), true);
    EXPECT_EQ(r.helper->changeWorkingFolder("99", "0"), false);
    EXPECT_EQ(r.meter->commands().back(), "#D,d,0,99;");
    r.meter->unplug();
    // A lost link is the exception to the rule above: it passes through to the caller and is not
    // logged as a failure of the method.
    EXPECT_THROW(r.helper->getFirmware(), Disconnected);
    EXPECT_FALSE(log.contains("Exception in method 'getFirmware'"));
}

TEST(CommandSet, SerialReadingIsBounded) {
    auto meter = std::make_shared<sim::SimMeter>();
    // Two "?" replies and then the serial: two failed tries with a wait of one second after each
    // make the two seconds checked below.
    meter->answerQuestionMark("#1,N?;", 2);
    std::chrono::milliseconds slept{0};
    connectionHelper h(sim::connectionTo(meter), nullptr, [&](auto d) { slept += d; });
    EXPECT_EQ(h.serial(), "12345");
    EXPECT_EQ(slept, std::chrono::seconds(2));

    meter->answerQuestionMark("#1,N?;", 1000);
    sim::LogCapture log;
    slept = {};
    connectionHelper stuck(sim::connectionTo(meter), nullptr, [&](auto d) { slept += d; });
    EXPECT_EQ(stuck.serial(), std::nullopt);
    // There is no wait after the last try, hence one second less than the number of tries. The
    // serial then stays empty and the constructor still completes.
    EXPECT_EQ(slept, std::chrono::seconds(connectionHelper::kSerialTries - 1));
    EXPECT_TRUE(log.contains("Exception in method 'get_serial': serial not available"));
}

TEST(CommandSet, ActionsReportWhatTheMeterDid) {
    Rig r;
    EXPECT_TRUE(r.helper->set_measurement_active(true));
    EXPECT_TRUE(r.meter->running());
    // One call sends the start command twice, and the test pins both.
    EXPECT_EQ(r.meter->commands(), (std::vector<std::string>{"#1,S1;", "#1,S1;"}));
    EXPECT_TRUE(r.helper->set_measurement_active(false));
    EXPECT_FALSE(r.meter->running());

    EXPECT_TRUE(r.helper->applySetup());
    EXPECT_EQ(r.meter->commands().back(), "#7,LS,SETTINGS;");
    EXPECT_FALSE(r.helper->applySetup("NOSUCH"));
    // Outside text that would change the command is refused before anything is sent.
    for (const char* bad : {"A;#D,e,X", "A,B", "#1", "", "A\nB"}) {
        // The names hold, in turn, a second command, a field separator, the command mark, nothing
        // and a line break. The unchanged count shows that the refusal came from the helper and
        // not from the meter.
        const auto before = r.meter->commandCount();
        EXPECT_FALSE(r.helper->applySetup(bad)) << bad;
        EXPECT_EQ(r.meter->commandCount(), before) << bad;
    }
    r.meter->unplug();
    EXPECT_THROW(r.helper->set_measurement_active(true), Disconnected);
}

TEST(CommandSet, MeterClockTable) {
    struct Case {
        const char* reply;
        std::optional<MeterDateTime> expected;
    };
    // The reply runs hour, minute, second, day, month, year, while the struct starts with the
    // year: 10,30,20,17,5,2024 becomes 2024-05-17 10:30:20. Exactly six numbers are accepted, and
    // the date must exist: 30 February fails, while 29 February passes in the leap year 2024.
    const Case cases[] = {
        {"#7,RT,10,30,20,17,5,2024;", MeterDateTime{2024, 5, 17, 10, 30, 20}},
        {"#7,RT,10,30,20,17,5,2024,1;", std::nullopt},
        {"#7,RT,10,30,20,17,5;", std::nullopt},
        {"#7,RT,10,30,20,30,2,2024;", std::nullopt},
        {"#7,RT,23,59,59,29,2,2024;", MeterDateTime{2024, 2, 29, 23, 59, 59}},
        {"#7,RT,10,x,20,17,5,2024;", std::nullopt},
    };
    Rig r;
    for (const auto& c : cases) {
        r.meter->setAnswer("#7,RT;", c.reply);
        EXPECT_EQ(r.helper->getDeviceTime(), c.expected) << c.reply;
    }
}

TEST(CommandSet, VibrationRequestUsesTheMetersOwnLetters) {
    struct Vib : connectionHelper {
        using connectionHelper::connectionHelper;
        // Forces the mode, so that the request is sent without the meter having to be switched
        // into it.
        bool isInVibrationsModeImpl() override { return true; }
    };
    auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::kx63());
    Vib h(sim::connectionTo(meter));
    EXPECT_TRUE(h.readVibrations().has_value());
    EXPECT_EQ(meter->commands().back(), "#2,R,P,M,Q,O,?;");
    // The letters are looked up by this type. Before a source is set the default five are asked
    // for; with it, type 663 adds A and V ahead of the closing "?".
    h.setType("663");
    h.setVibrationLetterSource([](const std::string& type) {
        return type == "663" ? std::vector<std::string>{"R", "P", "M", "Q", "O", "A", "V"}
                             : connectionHelper::defaultVibrationLetters();
    });
    h.readVibrations();
    EXPECT_EQ(meter->commands().back(), "#2,R,P,M,Q,O,A,V,?;");

    Rig plain;
    // Without the forced mode the request is dropped before the link: an empty result and not one
    // command sent.
    EXPECT_EQ(plain.helper->readVibrations(), std::nullopt);
    EXPECT_TRUE(plain.meter->commands().empty());
}

// The automatic download asks a file's state before it copies it: a file the meter still records
// into is copied as "current".
TEST(FileState, TheReplysLastFieldZeroMeansTheMeterRecordsIntoTheFile) {
    EXPECT_EQ(connectionHelper::file_state_command(4711), "#D,R,0,4711,0,0;");
    // The last field decides, and the text before it is not checked, which is why a bare "0;"
    // counts as current. A "?" or an empty reply gives false, so a failed query does not mark a
    // file as being recorded.
    const std::pair<const char*, bool> replies[] = {
        {"#D,R,0,4711,0,0;", true}, {"#D,R,0,4711,0,1;", false}, {"#D,R,?;", false}, {"", false}, {"0;", true}};
    for (const auto& [reply, current] : replies) EXPECT_EQ(connectionHelper::fileIsCurrent(reply), current) << reply;
}

// --- counted payloads ---

struct FileRig : Rig {
    FileRig() {
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
        // The numbers given out by the simulated file system are kept, since the read commands
        // address a file or folder by number and not by name.
        meter->withFileSystem([&](sim::SimFileSystem& fs) {
            file = fs.addFile(fs.workingFolder, "REC001.KXL", content);
            sub = fs.addFolder(fs.workingFolder, "DIR1");
            inner = fs.addFile(sub, "REC002.KXL", Bytes(10, 1));
        });
        meter->clearCommands();
    }
    // Longer than two 8192-byte windows, so the 4096 bytes read from offset 8192 end at 12288,
    // well inside the file.
    Bytes content = Bytes(20000);
    std::uint32_t file = 0, sub = 0, inner = 0;
};

TEST(CountedPayloads, ChunkIsExactlyTheAskedSlice) {
    FileRig r;
    // The arguments are number, size, offset, but the command carries the offset before the size;
    // swapping them would still give a well-formed command for the wrong slice.
    EXPECT_EQ(connectionHelper::construct_load_file_command(123, 4096, 8192), "#D,r,0,123,8192,4096;");
    // Here the offset comes first and then the number. The size is fixed at 32 bytes, the length
    // of one folder entry.
    EXPECT_EQ(connectionHelper::fat_command(64, 7), "#D,r,0,7,64,32;");
    sim::LogCapture log;
    const auto chunk = r.helper->_download_part(connectionHelper::construct_load_file_command(r.file, 4096, 8192));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, Bytes(r.content.begin() + 8192, r.content.begin() + 8192 + 4096));
    EXPECT_TRUE(log.contains("Received  4096"));
    EXPECT_TRUE(log.contains("_download_part downloaded 4096 bytes in "));
    EXPECT_EQ(log.count(" read: "), 1u);  // only the first packet is traffic-logged
    // Traffic logging is silenced for the rest of a counted transfer, so the switch has to be back
    // on once the call returns.
    EXPECT_TRUE(static_cast<bool>(*r.sw));

    // Extra bytes beyond the count are cut; the same rule for folders.
    r.meter->appendToNextReply(Bytes(50, 0xEE));
    const auto again = r.helper->_download_part(connectionHelper::construct_load_file_command(r.file, 100, 0));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 100u);
    // Asks for 8192 bytes and gets 96: the length of the result follows the count the meter
    // announces, not the one requested.
    const auto dir = r.helper->readFolderData(sim::SimFileSystem::kWorkingRoot, 0, 8192);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->size(), 3u * 32u);  // two entries and the end mark
    // Entry 0 is REC001.KXL, so the size read from the folder must match the content put there.
    EXPECT_EQ(r.helper->read_fat_size(0), 20000u);
    EXPECT_TRUE(static_cast<bool>(*r.sw));
}

TEST(CountedPayloads, FailuresLeaveLoggingOnAndTheLinkFree) {
    FileRig r;
    sim::LogCapture log;
    // An announced count of 0 and a count that is no number both give nothing, but with different
    // log lines, so a log tells an empty reply from a refused one.
    r.meter->setAnswer("#D,r,0,1,0,10;", "#D,r,0,1,0,0;");
    EXPECT_EQ(r.helper->_download_part("#D,r,0,1,0,10;"), std::nullopt);
    EXPECT_TRUE(log.contains("No data to download, 0 bytes incoming"));
    r.meter->setAnswer("#D,r,0,1,0,11;", "#D,r,0,1,0,?;");
    EXPECT_EQ(r.helper->readFolderData(1, 0, 11), std::nullopt);
    EXPECT_TRUE(log.contains("Error parsing parse first"));
    // A reply that stops short fails; logging comes back on.
    r.meter->setAnswer("#D,r,0,1,0,12;", "#D,r,0,1,0,500;abc");
    EXPECT_EQ(r.helper->readFolderData(1, 0, 12), std::nullopt);
    EXPECT_TRUE(static_cast<bool>(*r.sw));
    // Unplugged mid-transfer: Disconnected, the lock is free, logging is back on.
    r.meter->unplugAfterPackets(3);
    EXPECT_THROW(r.helper->_download_part(connectionHelper::construct_load_file_command(r.file, 4096, 0)),
                 Disconnected);
    EXPECT_TRUE(static_cast<bool>(*r.sw));
    r.conn->begin_transaction();  // would block for ever if the lock were still held
    r.conn->end_transaction();
}

TEST(CountedPayloads, ParseFirstTable) {
    struct Case {
        std::string packet;
        long long position;
        std::variant<long long, std::string> count;
    };
    // The position is the index of the first ";", so the payload starts one after it, and a later
    // ";" in the data does not matter: in the first case it is 12 and the data begins at 13. The
    // count is the last field, with blanks around it ignored. A field that is no number is handed
    // back as text for the caller to judge.
    const Case cases[] = {
        {"#D,r,0,1,0,4;ab;c", 12, 4LL},
        {"#D,r,0,1,0,4", -1, std::string("")},  // no ";": the text without its last character
        {"#D,r,0,1,0,?;", 12, std::string("?")},
        {"#D,r,0,1,0, 12 ;", 15, 12LL},
    };
    for (const auto& c : cases) {
        const auto r = connectionHelper::parse_first(toBytes(c.packet));
        EXPECT_EQ(r.commandposition, c.position) << c.packet;
        EXPECT_EQ(r.incoming_bytes, c.count) << c.packet;
    }
}

// --- spectra ---

TEST(Spectrum, RepliesTable) {
    struct Case {
        const char* name;
        Bytes reply;
        std::vector<double> values;
        bool nothing;  // the read fails as a whole
    };
    // After "#3;" come one state byte, a byte count and the values, low byte first. 2C 01 is
    // 0x012C = 300 bytes, so 150 values; each 64 00 is 100 hundredths, that is 1.0.
    Bytes big = toBytes("#3;");
    big.insert(big.end(), {0x01, 0x2C, 0x01});
    for (int i = 0; i < 150; ++i) big.insert(big.end(), {0x64, 0x00});
    const std::vector<double> ones(150, 1.0);
    // Announces 2 bytes, one value: 10 27 is 0x2710 = 10000, or 100.0. The three bytes after it
    // have to be read off the link and thrown away.
    Bytes longer = toBytes("#3;");
    longer.insert(longer.end(), {0x01, 0x02, 0x00, 0x10, 0x27, 0x99, 0x99, 0x99});
    const Case cases[] = {
        {"none", Bytes{'#', '3', ';', 0x20, 0, 0}, {}, false},
        {"two", Bytes{'#', '3', ';', 0x01, 0x04, 0x00, 0x10, 0x27, 0xF0, 0xD8}, {100.0, -100.0}, false},
        {"several_packets", big, ones, false},
        {"longer_than_announced", longer, {100.0}, false},
        {"foreign", toBytes("#3,?;"), {}, false},
        {"odd", Bytes{'#', '3', ';', 0x01, 0x03, 0x00, 0x10, 0x27, 0x01}, {}, true},
    };
    // Values are signed: F0 D8 is 0xD8F0, which as 16 bits is -10000 and gives -100.0. A reply
    // without data is a successful empty spectrum; an odd byte count, which would split a value,
    // fails the read as a whole.
    for (const auto& c : cases) {
        Rig r;
        sim::LogCapture log;
        r.meter->setRawAnswer("#3,A?;", c.reply);
        const auto s = r.helper->read_spectrum();
        if (std::string(c.name) == "two") {
            EXPECT_TRUE(log.contains("spectrum:  [100.0, -100.0]")) << log.text();
        }
        if (c.nothing) {
            EXPECT_FALSE(s) << c.name;
        } else {
            ASSERT_TRUE(s) << c.name;
            EXPECT_EQ(s->values, c.values) << c.name;
            EXPECT_EQ(s->separation, 0.0);
            EXPECT_EQ(s->fft, false);
        }
        // Nothing of the reply is left for the next exchange.
        EXPECT_EQ(r.helper->getFirmware(), "1.02") << c.name;
    }
}

TEST(Spectrum, AReplyThatIsNoSpectrumEndsAtOnceWithoutALogLine) {
    auto link = std::make_shared<ScriptedLink>();
    // The script holds a single packet, so a second read would find it empty, time out and raise
    // the count checked below.
    link->push(toBytes("#3,?;"));
    auto helper = helperOver(link);
    sim::LogCapture log;
    const auto values = helper->_read_spectrum(true, 5000, "#3,A?;");
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());
    // One read: no further wait under the meter's lock for a reply that is not coming.
    EXPECT_EQ(link->readCount, 1);
    EXPECT_FALSE(log.contains(" - WARNING - "));
    EXPECT_FALSE(log.contains(" - ERROR - "));
}

// --- setups ---

TEST(Setups, OnlyAnExplicitRefusalFailsAnUpload) {
    struct Case {
        const char* name;
        std::function<void(ScriptedLink&)> meter;
        bool uploaded;
    };
    // Silence or an unrelated reply still counts as uploaded, since the setup has been sent by
    // then. A failed write does not, because the setup never got out, and neither does a reply
    // with "?".
    const Case cases[] = {
        {"refused", [](ScriptedLink& l) { l.push(toBytes("#9,?;")); }, false},
        {"echoed", [](ScriptedLink& l) { l.push(toBytes("#9;")); }, true},
        {"other_group", [](ScriptedLink& l) { l.push(toBytes("#D,w;")); }, true},
        {"no_answer", [](ScriptedLink&) {}, true},
        {"write_failed", [](ScriptedLink& l) { l.onWrite = [] { throw TransportError("USB write failed"); }; }, false},
    };
    for (const auto& c : cases) {
        auto link = std::make_shared<ScriptedLink>();
        auto helper = helperOver(link);
        // Set up after the helper is built: a write that throws would otherwise already hit the
        // constructor's serial query.
        c.meter(*link);
        EXPECT_EQ(helper->writeSetup(Bytes(32 + 10, 0x22), true), c.uploaded) << c.name;
    }
    auto gone = std::make_shared<ScriptedLink>();
    // Unlike a timeout, an unplugged meter is not taken as a silent success; the exception reaches
    // the caller.
    gone->reads.push_back([]() -> Bytes { throw Disconnected(); });
    auto helper = helperOver(gone);
    EXPECT_THROW(helper->writeSetup(Bytes(42, 0x22), true), Disconnected);
}

TEST(Setups, DownloadAndUpload) {
    Rig r;
    // The reply's 9 leading bytes, then the setup (the setup file's header is the device layer's).
    const auto loaded = r.helper->loadSetup();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 109u);
    EXPECT_EQ(latin1(Bytes(loaded->begin(), loaded->begin() + 9)), "#4,4,DAT;");
    EXPECT_EQ(Bytes(loaded->begin() + 9, loaded->end()), Bytes(100, 0x11));

    // The first 32 bytes are the file's header and are not sent, so the command announces 1000 and
    // the meter stores 1000. The flag picks the 4 or the 2 in the command.
    Bytes upload(32 + 1000, 0x22);
    EXPECT_TRUE(r.helper->writeSetup(upload, true));
    EXPECT_EQ(r.meter->commands().back(), "#9,4,1000,");
    EXPECT_EQ(r.meter->activeSetup(), Bytes(1000, 0x22));
    EXPECT_TRUE(r.helper->writeSetup(upload, false));
    EXPECT_EQ(r.meter->commands().back(), "#9,2,1000,");

    r.meter->setRefuse("#9", true);
    EXPECT_FALSE(r.helper->writeSetup(upload, true));
    r.meter->setRefuse("#9", false);
    r.meter->setSilent(true);
    sim::LogCapture log;
    // The bytes went out; a meter that does not answer has not refused them.
    EXPECT_TRUE(r.helper->writeSetup(upload, true));
    EXPECT_TRUE(log.contains("Error writing setup for device "));
    r.meter->setSilent(false);
    // Twenty bytes are fewer than the 32 of the header, so there is nothing to send.
    EXPECT_FALSE(r.helper->writeSetup(Bytes(20, 1), true));  // no setup behind the header
}

TEST(Setups, EvenLengthRule) {
    Rig r;
    EXPECT_EQ(r.helper->prepareSetupBytes(Bytes(40, 1)), Bytes(40, 1));
    Bytes blank(41, 1);
    // Index 37 is the fourth byte from the end. A blank there is given up to make 41 bytes even,
    // leaving 40; without one a blank is added instead, giving 42. In both cases the last three
    // bytes come out as 00 FF FF, while a setup of even length is returned unchanged.
    blank[37] = 0x20;
    const auto shorter = r.helper->prepareSetupBytes(blank);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->size(), 40u);
    EXPECT_EQ(Bytes(shorter->end() - 3, shorter->end()), (Bytes{0x00, 0xFF, 0xFF}));
    const auto longer = r.helper->prepareSetupBytes(Bytes(41, 1));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->size(), 42u);
    EXPECT_EQ(Bytes(longer->end() - 4, longer->end()), (Bytes{0x20, 0x00, 0xFF, 0xFF}));
}

// --- meter file system ---

TEST(FileSystem, DeleteFileSequences) {
    // Stands in for the real folder search: it makes one folder read, as a search would, and then
    // answers from the path alone. No result means that the file lies in the top folder, and the
    // helper has to ask the meter which folder that is.
    const FolderLocator locator = [](DeviceFileInterface& meter, std::int64_t start,
                                     const std::string& path) -> std::optional<std::string> {
        EXPECT_TRUE(meter.readFolderData(start, 0, 8192).has_value());
        if (path.rfind("/DIR1/", 0) == 0) return std::string("101");
        return std::nullopt;
    };
    struct Case {
        const char* name;
        std::string path;
        const char* refuse;
        std::optional<std::string> junk;  // a foreign answer to the delete
        bool expected;
        // The closing "#D,d,0,2;" is the same in all cases: whatever went wrong with the change or
        // the delete, the meter is put back into its working folder, where it goes on recording.
        std::vector<std::string> tail;  // the commands after the tree read
    };
    const Case cases[] = {
        {"sub_folder",
         "/DIR1/REC002.KXL",
         nullptr,
         std::nullopt,
         true,
         {"#D,d,0,101;", "#D,e,REC002.KXL;", "#D,d,0,2;"}},
        {"top_folder",
         "/REC001.KXL",
         nullptr,
         std::nullopt,
         true,
         {"#D,d,?;", "#D,d,0,2;", "#D,e,REC001.KXL;", "#D,d,0,2;"}},
        {"change_refused", "/DIR1/REC002.KXL", "#D,d,0,101", std::nullopt, false, {"#D,d,0,101;", "#D,d,0,2;"}},
        {"delete_refused",
         "/DIR1/REC002.KXL",
         "#D,e",
         std::nullopt,
         false,
         {"#D,d,0,101;", "#D,e,REC002.KXL;", "#D,d,0,2;"}},
        {"junk_answer",
         "/DIR1/REC002.KXL",
         nullptr,
         std::string("#D,x;"),
         false,
         {"#D,d,0,101;", "#D,e,REC002.KXL;", "#D,d,0,2;"}},
    };
    for (const auto& c : cases) {
        FileRig r;
        if (c.refuse) r.meter->setRefuse(c.refuse, true);
        if (c.junk) r.meter->setAnswer("#D,e,REC002.KXL;", *c.junk);
        EXPECT_EQ(r.helper->deleteFile(c.path, locator), c.expected) << c.name;
        auto cmds = r.meter->commands();
        // Stops the test here, as the iterator below would otherwise point before the first
        // command.
        ASSERT_GE(cmds.size(), c.tail.size()) << c.name;
        EXPECT_EQ(std::vector<std::string>(cmds.end() - static_cast<std::ptrdiff_t>(c.tail.size()), cmds.end()), c.tail)
            << c.name;
    }
    FileRig r;
    r.meter->setBusy(1);
    // A comma would split the name into two fields, so the path is refused before the meter is
    // asked anything, even whether it is busy.
    EXPECT_FALSE(r.helper->deleteFile("/A,B.KXL", locator));
    EXPECT_TRUE(r.meter->commands().empty());
    r.meter->setBusy(0);
    // Busy file system: one wait of 1 s, then on.
    r.meter->withFileSystem([](sim::SimFileSystem&) {});
    r.meter->clearCommands();
    // Without a readable working folder there would be no folder to return to, so the delete
    // reports failure.
    r.meter->setAnswer("#D,d,?;", "#D,!;");
    EXPECT_FALSE(r.helper->deleteFile("/REC001.KXL", locator));  // working folder unreadable
    r.meter->clearAnswer("#D,d,?;");
}

TEST(FileSystem, CurrentRecordingAndBusyWait) {
    FileRig r;
    const auto cur = r.helper->read_current_file_data();
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->file_name, "REC001.KXL");
    EXPECT_EQ(cur->size, "20000");
    EXPECT_EQ(r.meter->commands().back(), "#D,L;");
    // Name, size and the next field are taken in order, the 0 is skipped and 320 ends the record.
    // The numbers stay text, as they came.
    r.meter->setAnswer("#D,L;", "#D,L,REC002.KXL,2048,77,0,320;");
    EXPECT_EQ(r.helper->read_current_file_data(), (CurrentFileData{"REC002.KXL", "2048", "77", "320"}));
    EXPECT_EQ(r.helper->read_current_file_data(true), std::nullopt);  // no wave file: "#D,W,?;"

    r.slept = {};
    int reads = 0;
    const FolderLocator locator = [&](DeviceFileInterface&, std::int64_t, const std::string&) {
        ++reads;
        return std::optional<std::string>{};
    };
    r.meter->setBusy(0);
    // The second "#D,d,?;" (after getWorkingDisk) is the busy one.
    bool armed = false;
    // Fires while the delete is under way, which a call made beforehand could not do. `armed`
    // keeps it to one time, so the total below is that of a single wait.
    r.meter->setCommandHook([&](const std::string& c) {
        if (c == "#D,d,?;" && !armed) {
            armed = true;
            r.meter->setBusy(1);
        }
    });
    EXPECT_TRUE(r.helper->deleteFile("/REC001.KXL", locator));
    EXPECT_EQ(r.slept, std::chrono::seconds(1));
}

}  // namespace
}  // namespace orva
