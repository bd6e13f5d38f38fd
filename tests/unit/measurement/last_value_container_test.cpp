/*
 * Checks the store that keeps each meter's latest value and its past hour of measurements, in
 * memory and in an SQLite file. Builder functions make polls of several kinds, a clock moved by
 * hand decides which second an entry belongs to and when it ages out, and rendering() turns
 * records into text so that those rebuilt from rows can be compared with the ones filed. The first
 * two tests need only the stored text; the others take a fixture with its own database file. Many
 * run without the store's threads, so commits and clean-ups come where the test calls for them.
 * The clock has to be set before a history is read, because reading fills it with empty seconds up
 * to now.
 */
#include "measurement/last_value_container.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/logger.hpp"
#include "measurement/measurement.hpp"
#include "measurement/meteo_values.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fraction .25 and whole seconds added to it are exact in a double of this size, so timestamps
// can be compared after a trip through a REAL column without rounding getting in the way.
constexpr double kStart = 1766300000.25;

// Time stands still until a test moves it, which makes ages and filled seconds exact numbers. The
// value is atomic because the store's own threads may read it while the test thread sets it.
class FakeClock final : public TrustedClock {
public:
    explicit FakeClock(double t) : t_(t) {}
    double nowEpochSeconds() override { return t_.load(); }
    void set(double t) { t_.store(t); }
    // A load followed by a store, not one atomic step: only one thread may move the clock, and in
    // these tests that is the test's own.
    void advance(double dt) { t_.store(t_.load() + dt); }

private:
    std::atomic<double> t_;
};

using test::countOf;
using test::readAll;

// Counts occurrences in the whole log file, which may already hold text from earlier tests.
// Callers therefore take the count before the step and compare with it afterwards, unless the text
// holds a serial used nowhere else.
std::size_t logLines(const char* file, const std::string& what) {
    return countOf(readAll(logger().logsDir() / file), what);
}

DeviceIdentity meter(const std::string& serial, const std::string& type, const std::string& name) {
    return DeviceIdentity{serial, type, "1", name};
}

// A KX17 poll with a 1/3-octave spectrum, its LAeq carrying `level`.
MeasurementPtr soundPoll(const std::string& serial, double level) {
    MeasurementAnswers a;
    a.deviceInfo = meter(serial, "617", "KX17");
    a.general = "#1,F2:1,C1:1,J3:1,L0,D15m,f2,X;";
    // std::to_string writes six decimals, so level 50 becomes "R50.000000". Each level thus gives
    // its own strvalue, by which tests recognise a poll after it was rebuilt from its row.
    a.values = "#2,1,R" + std::to_string(level) + ",M60.1,P90.1,g50.2,h51.0;";
    a.averaged = "#2,1,R44.0,M59.0;";
    SpectrumData spectrum;
    // The level shifts the whole spectrum too: for level 50 the bands run from 20.5 to 39.0 in
    // steps of 0.5. Polls of different levels therefore differ in their spectra and not only in
    // their value strings.
    for (int band = 0; band < 38; ++band) spectrum.levels.push_back(20.0 + band * 0.5 + level / 100.0);
    spectrum.separation = 0.0;
    spectrum.isFFT = false;
    a.spectrumval = spectrum;
    a.spectrumtype = "3";
    a.status = "1";
    a.rollingtimes = {900, 3600};
    auto m = Measurement::create(std::move(a));
    m->parse();
    return m;
}

// Sets no spectrum, so this is the kind of record for which the level reader has to answer "none".
MeasurementPtr vibrationPoll(const std::string& serial, double level) {
    MeasurementAnswers a;
    a.deviceInfo = meter(serial, "620", "KX20");
    a.values = "#2,1,R" + std::to_string(level) + ",O80,2,R90;";
    a.status = "0";
    a.measurementType = MeasurementType::VIBRATION;
    auto m = Measurement::create(std::move(a));
    m->parse();
    return m;
}

// A KX20 poll with a three-axis spectrum (36 bands), its levels starting at `first`.
MeasurementPtr axesPoll(const std::string& serial, double first) {
    MeasurementAnswers a;
    a.deviceInfo = meter(serial, "620", "KX20");
    a.general = "#1,D10m;";
    a.values = "#2,1,R95.2,O80,2,R90;";
    SpectrumData spectrum;
    // 108 levels are the 36 bands of the three axes in one flat list; with `first` at 60 they run
    // from 60.0 to 86.75.
    for (int band = 0; band < 108; ++band) spectrum.levels.push_back(first + band * 0.25);
    // JSON has no literal for NaN, so one level of this spectrum has to pass through storage in
    // some other form. Comparisons by bits then check that it comes back as the same NaN.
    spectrum.levels[7] = std::nan("");
    spectrum.separation = 0.0;
    spectrum.isFFT = false;
    a.spectrumval = spectrum;
    a.spectrumtype = "3";
    a.status = "1";
    a.measurementType = MeasurementType::VIBRATION;
    auto m = Measurement::create(std::move(a));
    m->parse();
    return m;
}

MeasurementPtr weatherReport(const std::string& serial, double temperature) {
    MeasurementAnswers a;
    a.deviceInfo = meter(serial, "MAXIMET GMX600", "MAXIMET GMX600");
    a.status = "1";
    a.measurementType = MeasurementType::METEO;
    auto m = Measurement::create(std::move(a));
    ProfileValues values;
    values[1] = {std::make_shared<WindDirection>(RawValue(180.0)),     std::make_shared<WindSpeed>(RawValue(3.5)),
                 std::make_shared<Pressure>(RawValue(1013.2)),         std::make_shared<Humidity>(RawValue(55.0)),
                 std::make_shared<Temperature>(RawValue(temperature)), std::make_shared<DewPoint>(RawValue(9.5)),
                 std::make_shared<RainAccumulation>(RawValue(0.0)),    std::make_shared<RainIntensity>(RawValue(0.0)),
                 std::make_shared<RainFlag>(RawValue(false))};
    // The values are handed over ready made, so unlike the other polls this one has no answer
    // strings and is not parsed.
    m->setValues(std::move(values));
    return m;
}

// The placeholder stored as latest value when a meter goes: it has an identity and the
// disconnected flag but no values, and it is not parsed.
MeasurementPtr marker(const std::string& serial) {
    MeasurementAnswers a;
    a.deviceInfo = meter(serial, "617", "KX17");
    a.disconnected = true;
    return Measurement::create(std::move(a));
}

// Everything a reader of the history sees of one record.
std::string rendering(const MeasurementPtr& m) {
    // A null pointer is an empty second of the history. It gets a text of its own, so that lists
    // with gaps can be compared entry by entry.
    if (!m) return "empty";
    std::string spectrum;
    try {
        spectrum = m->get_spectrum().toJson().dump();
    } catch (const std::exception& e) {
        // A record without a usable spectrum may throw here. The message becomes part of the text,
        // so a rebuilt record has to fail in the same way as the one that was filed.
        spectrum = std::string("error: ") + e.what();
    }
    return m->get().toJson().dump() + "|" + m->getaveraged().toJson().dump() + "|" + spectrum + "|" + m->toString() +
           "|" + (m->disconnected ? "gone" : "ok");
}

// What reading a stored record's levels straight from its text gives, against decoding it whole:
// the decoder's levels bit for bit, or "unsure" and the decoder decides.
void expectLevelsAsDecoded(std::string_view text, const std::string& note) {
    // Two readers see the same text: the direct one, which fills `levels`, and the full decoder,
    // which is the reference. When the direct reader is unsure or the decoder rejects the text,
    // there is nothing to compare and the helper returns.
    std::vector<double> levels;
    const StoredLevels found = storedSpectrumLevels(text, levels);
    const auto decoded = decodeHistoryValue(text);
    if (found == StoredLevels::unsure || !decoded) return;
    const auto& m = *decoded;
    // "found" must coincide with a decoded measurement that has a spectrum. A decoded null, the
    // empty second, counts as having none, and `m &&` keeps it from being dereferenced.
    ASSERT_EQ(found == StoredLevels::found, m && m->spectrumvalues) << note;
    if (found != StoredLevels::found) return;
    const auto& own = m->spectrumvalues->levels;
    // The loop below indexes `levels` by the decoder's count, so a difference in length has to end
    // the helper here.
    ASSERT_EQ(levels.size(), own.size()) << note;
    for (std::size_t i = 0; i < own.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(levels[i]), std::bit_cast<std::uint64_t>(own[i])) << note << " " << i;
}

// Runs the direct reader over each kind of record the store writes, and over the same records
// indented, against both a fixed answer and the decoder.
TEST(StoredLevels, AreTheLevelsOfTheDecodedRecord) {
    auto odd = soundPoll("11", 40.0);
    MeasurementAnswers a;
    // Serial and name contain text that looks like the keys "levels" and "spectrum". A reader that
    // merely searched for those words would stop inside these strings instead of at the real keys.
    a.deviceInfo = meter("11\"levels\":[1]", "617", "KX17 \"spectrum\": {");
    a.values = "#2,1,R45.3,\"spectrum\":null,";
    // Levels at the edges of a double: both zeros, the smallest subnormal 5e-324, the largest
    // finite value and a NaN. Plain == would take -0.0 for 0.0 and never match a NaN, hence the
    // comparison by bits in the helper.
    a.spectrumval = SpectrumData{
        {0.0, -0.0, 1e-300, 5e-324, 1.7976931348623157e308, 30.005, std::nan(""), -327.68, 1e22, 123456789.0},
        3.125,
        true};
    a.spectrumtype = "6";
    a.status = "1";
    auto exotic = Measurement::create(std::move(a));
    exotic->parse();
    struct Case {
        const char* note;
        MeasurementPtr m;
        StoredLevels expected;
    } const cases[] = {{"1/3 octave", odd, StoredLevels::found},
                       {"three axes", axesPoll("12", 60.0), StoredLevels::found},
                       {"exotic levels and names", exotic, StoredLevels::found},
                       {"weather", weatherReport("13", 20.0), StoredLevels::none},
                       {"no spectrum", vibrationPoll("14", 90.0), StoredLevels::none},
                       {"placeholder", marker("15"), StoredLevels::none},
                       {"empty second", nullptr, StoredLevels::none}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        const auto text = encodeHistoryValue(c.m);
        std::vector<double> levels;
        EXPECT_EQ(storedSpectrumLevels(text, levels), c.expected);
        expectLevelsAsDecoded(text, c.note);
        // The empty second has no object to call toJson() on, so only its stored text is checked.
        if (!c.m) continue;
        // Other writers' layout of the same record.
        expectLevelsAsDecoded(c.m->toJson().dump(2), std::string(c.note) + " indented");
    }
}

// Starts from one well-formed stored text and alters it. Where the direct reader can't vouch for
// the result it must answer "unsure"; an altered text it does accept must give the decoder's
// levels.
TEST(StoredLevels, TextsNotLaidOutAsStoredAreLeftToTheDecoder) {
    auto json = axesPoll("21", 70.0)->toJson();
    const std::string stored = json.dump();
    // Replaces the first occurrence only. A pattern that is not there fails the test, because the
    // case would otherwise run on the unaltered text and prove nothing.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = stored;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Ends with the opening bracket, so appending "7,-12," to it puts new numbers in front of the
    // first stored level and leaves the list well formed.
    const std::string levelsAt = "\"levels\":[";
    struct Case {
        const char* note;
        std::string text;
        StoredLevels expected;
    } const cases[] = {
        {"a key written with an escape", with("\"spectrum\"", "\"spe\\u0063trum\""), StoredLevels::unsure},
        {"the spectrum twice", with("\"spectrum\":", "\"spectrum\":null,\"spectrum\":"), StoredLevels::unsure},
        {"levels twice", with(levelsAt, "\"levels\":[],\"levels\":["), StoredLevels::unsure},
        {"a whole zero with a sign", with(levelsAt, levelsAt + "-0,"), StoredLevels::found},
        {"a whole number", with(levelsAt, levelsAt + "7,-12,"), StoredLevels::found},
        {"beyond a double", with(levelsAt, levelsAt + "1e400,"), StoredLevels::unsure},
        {"a leading zero", with(levelsAt, levelsAt + "01,"), StoredLevels::unsure},
        {"a bare fraction", with(levelsAt, levelsAt + ".5,"), StoredLevels::unsure},
        {"a plus sign", with(levelsAt, levelsAt + "+1,"), StoredLevels::unsure},
        {"text for a level", with(levelsAt, levelsAt + "\"1\","), StoredLevels::unsure},
        {"no levels", with(levelsAt, "\"other\":["), StoredLevels::unsure},
        {"no spectrum at all", with("\"spectrum\":", "\"elsewhere\":"), StoredLevels::unsure},
        {"something after the record", stored + "x", StoredLevels::unsure},
        {"a list", "[" + stored + "]", StoredLevels::unsure},
        {"nothing", "", StoredLevels::unsure},
        {"null and more", "null null", StoredLevels::unsure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        std::vector<double> levels;
        EXPECT_EQ(storedSpectrumLevels(c.text, levels), c.expected);
        expectLevelsAsDecoded(c.text, c.note);
    }

    // Decimals of every length and point, as any writer may give them: read as the decoder reads
    // them, each to the same double.
    std::string decimals;
    // A fixed seed with three xor-shift steps per round gives the same 3000 numbers in each run,
    // so a failure can be repeated.
    std::uint64_t seed = 88172645463325252ull;
    for (int i = 0; i < 3000; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // Takes 1 to 17 leading digits. to_string writes no leading zero except for 0 itself, so
        // the results stay valid JSON numbers, and even 17 digits without a point fit a 64-bit
        // integer.
        std::string digits = std::to_string(seed % 10000000000000000000ull).substr(0, 1 + seed % 17);
        // The point may fall before, between or after the digits. For "4217", 0 gives "0.4217", 2
        // gives "42.17" and 4 leaves the whole number "4217".
        const std::size_t point = (seed >> 20) % (digits.size() + 1);
        if (point < digits.size()) digits.insert(point == 0 ? 0 : point, point == 0 ? "0." : ".");
        if (seed & 1) digits.insert(0, "-");
        decimals += (i ? "," : "") + digits;
    }
    // Lengths chosen around 15 significant digits, the number a double is sure to hold. Past that,
    // a conversion that takes a shortcut could round differently from the decoder.
    decimals += ",0.000000000000001,999999999999999.0,99999999999999.9,-0.0,0.1,1234567890123456.0";
    // The trailing comma joins the generated numbers to the levels already in the list.
    const std::string many = with(levelsAt, levelsAt + decimals + ",");
    std::vector<double> levels;
    EXPECT_EQ(storedSpectrumLevels(many, levels), StoredLevels::found);
    expectLevelsAsDecoded(many, "decimals");

    // Damaged rows: every prefix and single changed bytes read as the decoder reads them, or are
    // left to it.
    for (std::size_t n = 0; n <= stored.size(); ++n)
        expectLevelsAsDecoded(std::string_view(stored).substr(0, n), "prefix");
    // Characters with a meaning in JSON, and a zero byte. They can turn a key into something else,
    // end a string early or change the nesting, where an ordinary letter would mostly just alter a
    // name.
    const char kBytes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', '0', '.', 'e', '-', ' ', 'n', '\0'};
    // Every third position is enough to reach keys, strings and numbers while keeping the number
    // of decodings down: 15 bytes are tried at each.
    for (std::size_t at = 0; at < stored.size(); at += 3) {
        for (const char b : kBytes) {
            std::string text = stored;
            text[at] = b;
            expectLevelsAsDecoded(text, "byte " + std::to_string(at));
        }
    }
}

// googletest builds a new fixture for each test, so no test sees another's rows or clock. Stores
// are locals of the test bodies and are closed before the members here are destroyed.
class LastValueContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_ / "buffer.db";
        clock_ = std::make_shared<FakeClock>(kStart);
    }

    // With `threads` false nothing takes measurements off the queue until shutdown() and no
    // clean-up runs by itself, so tests use putBuffer(), flush() and cleanup() directly. Tests
    // that go through file() need the threads.
    LastValueContainer::Options options(bool threads = true) const {
        LastValueContainer::Options o;
        o.databasePath = file_;
        o.clock = clock_;
        o.startThreads = threads;
        return o;
    }

    // Files one measurement at the clock's present time.
    static void file(LastValueContainer& store, MeasurementPtr m) {
        // Waiting until the queue is worked off matters: if the caller moved the clock earlier,
        // the measurement could be filed under a later second.
        store.Queue.put(std::move(m));
        ASSERT_TRUE(store.waitIdle(5s));
    }

    // Counts through a connection of its own, which sees committed rows only. Rows the store still
    // holds back are not in the result, and several tests rely on that. The default condition "1"
    // is true for every row.
    long long rows(const std::string& where = "1") const {
        SQLite::Database reader(file_.string(), SQLite::OPEN_READONLY);
        return reader.execAndGet("SELECT COUNT(*) FROM buffer WHERE " + where).getInt64();
    }

    void insertRow(const std::string& serial, double timestamp, const std::string& value) const {
        SQLite::Database db(file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // Creates the table when it is missing, so a test can lay down rows before any store has
        // opened the file.
        db.exec("CREATE TABLE IF NOT EXISTS buffer (serial TEXT, timestamp REAL, value BLOB)");
        SQLite::Statement insert(db, "INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)");
        insert.bind(1, serial);
        insert.bind(2, timestamp);
        // Bound as a blob with its length, so a value with zero bytes inside is stored whole.
        insert.bind(3, static_cast<const void*>(value.data()), static_cast<int>(value.size()));
        insert.exec();
    }

    test::TempDir dir_{"orva-lvc"};
    fs::path file_;
    std::shared_ptr<FakeClock> clock_;
};

// Files ten seconds for three meters, closes the store and opens the file again. The clock does
// not move in between, so both stores add the same filled second and the renderings can be
// compared one to one.
TEST_F(LastValueContainerTest, HistorySurvivesARestartAndRendersTheSame) {
    std::map<std::string, std::vector<std::string>> before;
    {
        LastValueContainer store(options());
        for (int i = 0; i < 10; ++i) {
            const MeasurementPtr polls[] = {soundPoll("1001", 40.0 + i), vibrationPoll("2002", 90.0 + i),
                                            weatherReport("3003", 15.0 + i)};
            for (const auto& m : polls) file(store, m);
            if (i == 4) store.putBuffer(nullptr, "1001");  // an overrun second
            clock_->advance(1.0);
        }
        // Rendered while the first store is still open; the texts outlive it and become the
        // expectation for the second.
        for (const auto& serial : store.serials())
            for (const auto& m : store.get_allBuffer(serial)) before[serial].push_back(rendering(m));
        EXPECT_EQ(store.at("2002")->strvalue, "#2,1,R99.000000,O80,2,R90;");
    }  // shut down: waiting rows are committed
    // Ten polls for each of three meters and one empty second: 30 + 1.
    EXPECT_EQ(rows(), 31);

    LastValueContainer reopened(options());
    EXPECT_EQ(reopened.serials(), (std::vector<std::string>{"1001", "2002", "3003"}));
    for (const auto& [serial, expected] : before) {
        SCOPED_TRACE(serial);
        std::vector<std::string> after;
        for (const auto& m : reopened.get_allBuffer(serial)) after.push_back(rendering(m));
        // The last poll is at kStart + 9 and the clock stands at kStart + 10, so one empty second
        // is added: 10 + 1 + 1 for "1001", which also has the overrun second, and 10 + 1 for the
        // others.
        ASSERT_EQ(after.size(), serial == "1001" ? 12u : 11u);  // with one second filled up to now
        EXPECT_EQ(after, expected);
    }
    // A reload brings history only; latest values come with the meters.
    EXPECT_EQ(reopened.find("1001"), nullptr);
    EXPECT_THROW(reopened.at("1001"), std::out_of_range);
}

// Compares pointers to tell where an entry came from: the same object means it was still held in
// memory, another object with the same rendering means it was rebuilt from its row.
TEST_F(LastValueContainerTest, MeasurementsAreHeldUntilTheirRowIsCommittedAndReadTheSameAfter) {
    auto o = options(false);
    o.database.commitRows = 4;
    LastValueContainer store(o);
    std::vector<MeasurementPtr> polls;
    for (int i = 0; i < 6; ++i) {
        polls.push_back(i % 2 ? weatherReport("31", 10.0 + i) : soundPoll("31", 50.0 + i));
        store.putBuffer(polls.back(), "31", kStart + i);
        if (i == 2) store.putBuffer(nullptr, "31", kStart + 2.5);  // the fourth row: a commit
    }
    // The newest entry is at this very second, so reading adds no filled seconds and the history
    // has exactly the seven entries put in.
    clock_->set(kStart + 5);
    const std::vector<MeasurementPtr> expected{polls[0], polls[1], polls[2], nullptr, polls[3], polls[4], polls[5]};
    // The order of the passes matters: the flush in the second one commits the three rows the
    // first one needs to find waiting. Entries 0 to 3 went with the commit of the fourth row.
    for (const bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "all committed" : "the newest three waiting");
        if (committed) {
            ASSERT_TRUE(store.flush());
        }
        const auto history = store.get_allBuffer("31");
        ASSERT_EQ(history.size(), 7u);
        for (std::size_t i = 0; i < history.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rendering(history[i]), rendering(expected[i]));
            // Waiting ones are the very objects filed; committed ones are rebuilt from their rows.
            if (!committed && i >= 4) {
                EXPECT_EQ(history[i], expected[i]);
            } else if (expected[i]) {
                EXPECT_NE(history[i], expected[i]);
            }
        }
    }
}

// Held: the store keeps the measurement itself; released: only its row is left.
TEST_F(LastValueContainerTest, AMeasurementIsHeldUntilItsRowIsCommittedAndForGoodWhenTheWriteFails) {
    auto o = options(false);
    // High enough that the row count never triggers a commit, which leaves flush() as the only way
    // to one in this test.
    o.database.commitRows = 1000;
    // Lets the write give up quickly while another connection holds the lock further down.
    o.database.busyTimeout = 10ms;
    LastValueContainer store(o);
    auto file = [&](double at, double level) {
        auto m = soundPoll("81", level);
        // Only a weak pointer stays with the test and the measurement is moved into the store.
        // Whether the pointer has expired therefore tells directly whether the store still keeps
        // the object.
        std::weak_ptr<const Measurement> held = m;
        store.putBuffer(std::move(m), "81", at);
        return held;
    };
    const auto first = file(kStart, 50.0);
    EXPECT_FALSE(first.expired()) << "waiting for its commit";
    EXPECT_EQ(store.get_allBuffer("81", 1).front(), first.lock());
    ASSERT_TRUE(store.flush());
    EXPECT_TRUE(first.expired()) << "committed: read from its row";

    std::weak_ptr<const Measurement> failed;
    {
        SQLite::Database other(file_.string(), SQLite::OPEN_READWRITE);
        // An exclusive transaction on a second connection keeps the store from writing. It ends
        // with this block, so the flush after it can succeed.
        SQLite::Transaction holdsTheWriteLock(other, SQLite::TransactionBehavior::EXCLUSIVE);
        failed = file(kStart + 1, 51.0);
        EXPECT_FALSE(store.flush());
    }
    const auto third = file(kStart + 2, 52.0);
    ASSERT_TRUE(store.flush());
    EXPECT_TRUE(third.expired());
    ASSERT_FALSE(failed.expired()) << "its row is not in the file: the measurement is the history";
    clock_->set(kStart + 2);
    {
        const auto history = store.get_allBuffer("81");
        ASSERT_EQ(history.size(), 3u);
        EXPECT_EQ(history[0]->strvalue, soundPoll("81", 50.0)->strvalue);
        EXPECT_EQ(history[1], failed.lock());
        EXPECT_EQ(history[2]->strvalue, soundPoll("81", 52.0)->strvalue);
    }
    // The first and the third row. The later successful flush did not bring in the row whose write
    // had failed.
    EXPECT_EQ(rows("serial = '81'"), 2);

    // Aged out: nothing of it is kept.
    clock_->set(kStart + 1 + 3600.0);
    store.cleanup();
    // The failed entry is exactly 3600 seconds old and goes; the third, at 3599 seconds, stays.
    EXPECT_TRUE(failed.expired());
    ASSERT_EQ(store.get_allBuffer("81", 1).size(), 1u);
}

// Commits are told to the seconds by their number, which stays right while the front of the
// history goes: seconds cleaned up before their commit came, a history emptied and begun again,
// and another meter's rows in the same batch.
TEST_F(LastValueContainerTest, CommitsFindTheirSecondsWhileTheFrontOfTheHistoryGoes) {
    auto o = options(false);
    o.database.commitRows = 1000;
    LastValueContainer store(o);
    std::vector<MeasurementPtr> polls;
    // Each poll gets its level from the list's size, so all of them render differently and a
    // mix-up of seconds would show. The first loop puts "61" at even positions of `polls` and "62"
    // at odd ones.
    auto put = [&](const std::string& serial, double at) {
        polls.push_back(soundPoll(serial, 40.0 + static_cast<double>(polls.size())));
        store.putBuffer(polls.back(), serial, at);
    };
    for (int i = 0; i < 5; ++i) {
        put("61", kStart + i);
        put("62", kStart + i);
    }
    // The two oldest of each reach one hour while their rows still wait: gone before their commit.
    clock_->set(kStart + 3601.5);
    store.cleanup();
    // No flush came before this, and the count sees only committed rows: cleanup() itself brought
    // the waiting rows into the file. Of the ten, those at kStart and kStart + 1 are past the hour
    // for both meters, which leaves three each.
    EXPECT_EQ(rows(), 6);
    put("61", kStart + 3601.0);
    put("61", kStart + 3601.25);
    store.putBuffer(nullptr, "61", kStart + 3601.5);
    ASSERT_TRUE(store.flush());

    struct Expect {
        const char* serial;
        std::vector<std::size_t> polls;  // into `polls`; none: an empty second
    } const kept[] = {{"61", {4, 6, 8, 10, 11}}, {"62", {5, 7, 9}}};
    for (const auto& k : kept) {
        SCOPED_TRACE(k.serial);
        const auto history = store.get_allBuffer(k.serial);
        // Only a lower bound, because "62" has had no entry since kStart + 4 and its history is
        // filled with empty seconds up to now.
        ASSERT_GE(history.size(), k.polls.size());
        for (std::size_t i = 0; i < k.polls.size(); ++i) {
            ASSERT_NE(history[i], nullptr) << i;
            EXPECT_NE(history[i], polls[k.polls[i]]) << "rebuilt from its row";
            EXPECT_EQ(rendering(history[i]), rendering(polls[k.polls[i]])) << i;
        }
    }
    // Five measurements and the empty second put at the clock's present time, so nothing is filled
    // in.
    EXPECT_EQ(store.get_allBuffer("61").size(), 6u);
    EXPECT_EQ(store.get_allBuffer("61", 1), std::vector<MeasurementPtr>{nullptr});

    // Everything goes, and the history begins again.
    clock_->set(kStart + 9000.0);
    store.cleanup();
    EXPECT_TRUE(store.get_allBuffer("61").empty());
    EXPECT_EQ(rows(), 0);
    put("61", kStart + 9000.0);
    ASSERT_TRUE(store.flush());
    const auto again = store.get_allBuffer("61");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(rendering(again[0]), rendering(polls.back()));
    // Another object with the same content: the commit reached the right entry even though the
    // history had been emptied and begun again.
    EXPECT_NE(again[0], polls.back());
}

// A window is the seconds as they were when it was taken, whatever is committed or cleaned up
// after; rows that went meanwhile read as empty seconds. Levels come straight from the rows and
// are the measurements' own.
TEST_F(LastValueContainerTest, AWindowKeepsItsSecondsAndReadsTheirLevels) {
    auto o = options(false);
    o.database.commitRows = 3;
    LastValueContainer store(o);
    const std::vector<MeasurementPtr> polls{soundPoll("71", 50.0), axesPoll("71", 60.0), nullptr,
                                            weatherReport("71", 12.0), axesPoll("71", 61.0)};
    for (std::size_t i = 0; i < polls.size(); ++i) store.putBuffer(polls[i], "71", kStart + double(i));
    clock_->set(kStart + 4.5);
    // Five rows with a commit at every third: entries 0 to 2 are in the file, 3 and 4 still in
    // memory, so the window has to draw on both.
    ASSERT_EQ(store.database().pendingRows(), 2u) << "three committed, two waiting";
    auto window = store.window("71", 100);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(window->size(), polls.size());
    auto seen = [&] {
        std::vector<std::string> out;
        window->visit([&](const Measurement* m) {
            // rendering() wants a shared pointer, but visit() lends a plain one. The empty deleter
            // makes a pointer that doesn't own the object, so nothing is destroyed twice.
            out.push_back(m ? rendering(std::shared_ptr<const Measurement>(m, [](const Measurement*) {})) : "empty");
        });
        return out;
    };
    std::vector<std::string> expected;
    for (const auto& m : polls) expected.push_back(rendering(m));
    EXPECT_EQ(seen(), expected);
    store.putBuffer(soundPoll("71", 55.0), "71", kStart + 5.0);
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(seen(), expected) << "the same seconds after the commit and a new one";

    std::map<std::size_t, std::vector<double>> levels;
    // The first function picks entries by their position in the window, the second receives the
    // levels. Entry 1 has a spectrum but is turned down, which leaves entries 0 and 4.
    window->visitLevels([](std::size_t i) { return i != 1; },
                        [&](std::size_t i, const std::vector<double>& l) { levels[i] = l; });
    ASSERT_EQ(levels.size(), 2u) << "the weather and the empty second have none, the second was not asked for";
    for (const std::size_t i : {0u, 4u}) {
        const auto& own = polls[i]->spectrumvalues->levels;
        ASSERT_EQ(levels[i].size(), own.size()) << i;
        for (std::size_t k = 0; k < own.size(); ++k)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(levels[i][k]), std::bit_cast<std::uint64_t>(own[k]))
                << i << " " << k;
    }

    // A clean-up after the window was taken leaves the file the rows the window may still read.
    clock_->set(kStart + 3601.5);
    // At kStart + 3601.5 the entries at kStart and kStart + 1 are past the hour. The window taken
    // earlier still refers to their rows, so these must stay readable without a warning.
    store.cleanup();
    EXPECT_EQ(store.get_allBuffer("71", 1).size(), 1u);
    const auto warnings = logLines("warning.log", "stored entries could not be read");
    EXPECT_EQ(seen(), expected);
    EXPECT_EQ(logLines("warning.log", "stored entries could not be read"), warnings);
    // Rows another writer took out read as empty seconds, with one warning a visit.
    {
        SQLite::Database db(file_.string(), SQLite::OPEN_READWRITE);
        // Removes the rows at kStart and kStart + 1 behind the store's back; four of the six
        // remain.
        db.exec("DELETE FROM buffer WHERE timestamp < " + std::to_string(kStart + 1.5));
    }
    auto after = seen();
    EXPECT_EQ(after[0], "empty");
    EXPECT_EQ(after[1], "empty");
    EXPECT_EQ(std::vector<std::string>(after.begin() + 2, after.end()),
              std::vector<std::string>(expected.begin() + 2, expected.end()));
    EXPECT_EQ(logLines("warning.log", "stored entries could not be read"), warnings + 1);
    levels.clear();
    window->visitLevels([](std::size_t) { return true; },
                        [&](std::size_t i, const std::vector<double>& l) { levels[i] = l; });
    // With every entry asked for, only the last answers: 0 and 1 have lost their rows, 2 is an
    // empty second and 3 is weather without a spectrum.
    EXPECT_EQ(levels.size(), 1u);
    EXPECT_TRUE(levels.contains(4));
    // Once the window is gone the next clean-up takes its old rows.
    EXPECT_EQ(rows(), 4);
    window.reset();
    clock_->set(kStart + 3604.5);
    store.cleanup();
    // Now the hour has passed for kStart + 2 to kStart + 4 as well. The entry at kStart + 5 is
    // 3599.5 seconds old and stays.
    EXPECT_EQ(rows(), 1);
}

TEST_F(LastValueContainerTest, AVisitHandsOverTheSecondsOfTheHistoryInOrder) {
    auto o = options(false);
    o.database.commitRows = 7;
    LastValueContainer store(o);
    // More stored seconds than one batch of rebuilt rows, empty ones among them.
    for (int i = 0; i < 90; ++i) store.putBuffer(i % 9 == 4 ? nullptr : soundPoll("41", 40.0 + i), "41", kStart + i);
    store.flush();
    // The newest entry is at kStart + 89, so three seconds are filled in and the history has 93
    // entries. Windows of 1 and 2 lie wholly in the filled part, 5 and 40 reach into the stored
    // seconds, and 1000 is more than there is.
    clock_->set(kStart + 92.5);
    for (const std::size_t window :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{40}, std::size_t{1000}}) {
        SCOPED_TRACE(window);
        std::vector<std::string> expected;
        for (const auto& m : store.get_allBuffer("41", window)) expected.push_back(rendering(m));
        std::vector<std::string> visited;
        EXPECT_TRUE(store.visitBuffer("41", window, [&](const Measurement* m) {
            visited.push_back(m ? rendering(std::shared_ptr<const Measurement>(m, [](const Measurement*) {}))
                                : "empty");
        }));
        EXPECT_EQ(visited, expected);
    }
    // An unknown serial is told by the return value, and the function must not be called even
    // once.
    EXPECT_FALSE(store.visitBuffer("never seen", 10, [](const Measurement*) { FAIL(); }));
}

// The gap is the number of whole seconds since the newest entry: 5.9 gives 5 and 0.6 gives 0. A
// newest entry in the future adds nothing, though its negative count is logged, and at 3600.0 the
// entry itself has aged out, so there is nothing to fill from.
TEST_F(LastValueContainerTest, ReconnectionFillsTheGapSinceTheNewestEntry) {
    struct Case {
        double age;
        int added;
        int logged;  // the "missing" count in the log line
    } const cases[] = {{5.9, 5, 5}, {0.6, 0, 0}, {-3.0, 0, -3}, {3599.5, 3599, 3599}, {3600.0, 0, 0}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        // All rounds open the same file, so each one needs a serial of its own to keep its rows
        // and log lines apart.
        const std::string serial = "55" + std::to_string(round++);
        LastValueContainer store(options(false));
        clock_->set(kStart);
        store.putBuffer(soundPoll(serial, 50.0), serial);
        clock_->set(kStart + c.age);
        const std::string line = "missing " + std::to_string(c.logged) + " in buffer for " + serial + ", dbg vals n:";
        const auto logged = logLines("debug.log", line);
        store.deviceConnected(serial);
        // The gap's rows are read below through another connection, which sees them only once they
        // are committed.
        ASSERT_TRUE(store.flush());

        const auto history = store.get_allBuffer(serial);
        const std::size_t kept = c.age >= 3600.0 ? 0 : 1;
        ASSERT_EQ(history.size(), kept + c.added);
        for (std::size_t i = kept; i < history.size(); ++i) EXPECT_EQ(history[i], nullptr);
        if (kept == 0) {
            EXPECT_EQ(logLines("debug.log", "in buffer for " + serial + ","), 0u);
            continue;
        }
        EXPECT_EQ(logLines("debug.log", line), logged + 1);
        // The gap's rows: one second apart from the newest entry, each an empty value.
        SQLite::Database reader(file_.string(), SQLite::OPEN_READONLY);
        // The size of the history would be the same if the empty seconds were merely filled in on
        // reading. Looking into the file shows that deviceConnected() really stored them.
        SQLite::Statement gap(reader, "SELECT timestamp, value FROM buffer WHERE serial = ? ORDER BY timestamp");
        gap.bind(1, serial);
        std::vector<double> times;
        while (gap.executeStep())
            if (gap.getColumn(1).getString() == "null") times.push_back(gap.getColumn(0).getDouble());
        ASSERT_EQ(times.size(), static_cast<std::size_t>(c.added));
        for (int i = 0; i < c.added; ++i) EXPECT_DOUBLE_EQ(times[i], kStart + i + 1);
    }
}

// Filling counts from the newest entry, whether that is a measurement or an empty second. With
// four stored seconds and 3.5 s since the last one, three are added and the history has 7 entries.
TEST_F(LastValueContainerTest, HistoryIsFilledUpToNowFromTheNewestEntry) {
    struct Case {
        const char* name;
        std::vector<bool> stored;  // true: a measurement, false: an empty second; one per second
        double sinceNewest;
        std::size_t fill;
    } const cases[] = {
        {"newest measurement 2.7 s old", {true, true}, 2.7, 2},
        {"newest measurement 0.4 s old", {true}, 0.4, 0},
        {"three empty seconds after a measurement", {true, false, false, false}, 3.5, 3},
        {"only empty seconds", {false, false}, 2.5, 2},
        {"newest entry in the future", {true}, -5.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LastValueContainer store(options(false));
        const std::string serial = std::string("fill-") + c.name;
        for (std::size_t i = 0; i < c.stored.size(); ++i)
            store.putBuffer(c.stored[i] ? soundPoll(serial, 50.0) : nullptr, serial, kStart + double(i));
        // The newest entry is at kStart plus the number of stored seconds less one, so
        // `sinceNewest` is measured from there.
        clock_->set(kStart + double(c.stored.size() - 1) + c.sinceNewest);
        const auto history = store.get_allBuffer(serial);
        ASSERT_EQ(history.size(), c.stored.size() + c.fill);
        for (std::size_t i = 0; i < history.size(); ++i)
            EXPECT_EQ(history[i] != nullptr, i < c.stored.size() && c.stored[i]) << i;
        // A window is the tail of the same list.
        for (std::size_t window : {0u, 1u, 2u, 3u, 100u}) {
            const auto tail = store.get_allBuffer(serial, window);
            // For a history of 7 a window of 3 starts at 4. The minimum keeps a window of 100 from
            // reaching before the beginning, and a window of 0 gives an empty list.
            const auto from = history.size() - std::min(window, history.size());
            EXPECT_EQ(tail, std::vector<MeasurementPtr>(history.begin() + from, history.end())) << window;
        }
    }
    LastValueContainer store(options(false));
    EXPECT_TRUE(store.get_allBuffer("never seen").empty());
}

// Rows are placed in the file before a store exists. Three of the four are older than an hour, and
// the one that is left gets ten filled seconds.
TEST_F(LastValueContainerTest, OldHistoryAgesOutOfMemoryAndFile) {
    const auto stored = encodeHistoryValue(vibrationPoll("7", 95.0));
    insertRow("7", kStart - 4000.0, stored);
    insertRow("7", kStart - 3700.0, HistoryDatabase::emptyValue());
    insertRow("7", kStart - 10.0, stored);
    insertRow("8", kStart - 5000.0, stored);

    auto o = options();
    o.cleanupInterval = 20ms;
    LastValueContainer store(o);
    // Aged while the service was not running: gone at start, from memory and file.
    EXPECT_EQ(store.get_allBuffer("7").size(), 1u + 10u);
    EXPECT_EQ(rows(), 1);
    // "8" comes first although its row was inserted last: its timestamp is the oldest.
    EXPECT_EQ(store.serials(), (std::vector<std::string>{"8", "7"}));  // "8" stays, empty
    EXPECT_TRUE(store.get_allBuffer("8").empty());

    // Aged while running: the periodic clean-up takes it.
    clock_->advance(3600.0);
    // The clean-up runs on the store's own thread, so the test polls for up to two seconds instead
    // of expecting the result at once. The file is waited for separately below.
    for (int i = 0; i < 200 && !store.get_allBuffer("7").empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(store.get_allBuffer("7").empty());
    for (int i = 0; i < 200 && rows() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rows(), 0);
}

// With the file locked by another connection the write is given up after 10 ms. The error is
// logged once, and the entry stays in the history as the very object that was filed.
TEST_F(LastValueContainerTest, AFailedWriteKeepsTheEntryInMemory) {
    auto o = options(false);
    o.database.busyTimeout = 10ms;
    LastValueContainer store(o);
    const auto m = soundPoll("9", 61.0);
    const auto errors = logLines("error.log", "Error saving to database: ");
    {
        SQLite::Database other(file_.string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction holdsTheWriteLock(other, SQLite::TransactionBehavior::EXCLUSIVE);
        store.putBuffer(m, "9");
        EXPECT_FALSE(store.flush());
        store.deviceConnected("9");  // its clean-up fails on the lock too; logged, not thrown
    }
    EXPECT_EQ(logLines("error.log", "Error saving to database: "), errors + 1);
    const auto history = store.get_allBuffer("9");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], m);
    EXPECT_EQ(rows(), 0);
}

// A poll that arrives after its meter has gone belongs in the history but must not replace the
// marker as latest value. Only deviceConnected() lifts that.
TEST_F(LastValueContainerTest, AMeterMarkedGoneStaysGoneUntilItConnects) {
    LastValueContainer store(options(false));
    const auto late = soundPoll("42", 70.0);
    store.Queue.put(late);                       // still waiting for the consumer ...
    store.markDisconnected("42", marker("42"));  // ... when the meter goes
    store.shutdown();                            // files what was queued
    EXPECT_TRUE(store.at("42")->disconnected);
    // Committed by the shutdown: read back from its row.
    EXPECT_EQ(rendering(store.get_allBuffer("42").back()), rendering(late));

    LastValueContainer live(options());
    live.set("42", soundPoll("42", 1.0));  // placeholder of a new device
    file(live, soundPoll("42", 71.0));
    // This store has seen no marker, since latest values are not reloaded from the file. An
    // ordinary poll therefore replaces the placeholder.
    EXPECT_FALSE(live.at("42")->disconnected);
    live.set("42", marker("42"));  // the device stores its marker the usual way
    file(live, soundPoll("42", 72.0));
    EXPECT_TRUE(live.at("42")->disconnected);
    // Without this call the next poll would be filed in the history while at() went on returning
    // the marker, as it did just above.
    live.deviceConnected("42");
    const auto back = soundPoll("42", 73.0);
    file(live, back);
    EXPECT_EQ(live.at("42"), back);
    // A marker that comes through the queue is a latest value only, never history.
    const auto before = live.get_allBuffer("42").size();
    file(live, marker("42"));
    EXPECT_TRUE(live.at("42")->disconnected);
    EXPECT_EQ(live.get_allBuffer("42").size(), before);
}

// No thread empties the queue, so with room for 3 the five puts push out the first two. shutdown()
// then files the three that are left, in their order.
TEST_F(LastValueContainerTest, AStalledConsumerDropsTheOldestQueuedMeasurements) {
    auto o = options(false);
    o.queueCapacity = 3;
    LastValueContainer store(o);
    const auto warnings = logLines("warning.log", "Measurement queue full");
    std::vector<MeasurementPtr> polls;
    for (int i = 0; i < 5; ++i) polls.push_back(soundPoll("77", 50.0 + i));
    for (const auto& m : polls) store.Queue.put(m);
    EXPECT_EQ(store.Queue.droppedCount(), 2u);
    EXPECT_EQ(logLines("warning.log", "Measurement queue full"), warnings + 1);  // not one per drop
    store.shutdown();
    std::vector<std::string> kept;
    for (const auto& m : store.get_allBuffer("77")) kept.push_back(rendering(m));
    EXPECT_EQ(kept, (std::vector<std::string>{rendering(polls[2]), rendering(polls[3]), rendering(polls[4])}));
}

TEST_F(LastValueContainerTest, UnreadableFilesAndRowsDoNotStopTheStart) {
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the store opens the file.
    std::ofstream(file_, std::ios::binary)
        << "this is no database, just bytes that fill a page" << std::string(4096, '#');
    {
        LastValueContainer store(options(false));
        // The unreadable file is put out of the way and the store goes on with a new one under the
        // same path, which the flush below and the rows inserted later depend on.
        ASSERT_TRUE(store.database().movedAside().has_value());
        EXPECT_TRUE(store.serials().empty());
        store.putBuffer(soundPoll("5", 50.0), "5");
        EXPECT_TRUE(store.flush());
    }
    // Left out at start: plainly no stored value.
    insertRow("5", kStart + 1, "{\"not\": \"a measurement\"");
    // Well-formed JSON, but a list is neither a record nor the empty value; the text before it
    // lacks its closing brace.
    insertRow("5", kStart + 2, "[1, 2, 3]");
    insertRow("5", kStart + 3, std::string("\0\1\2", 3));
    // Found out when read: shown as an empty second.
    insertRow("5", kStart + 4, "{\"values\": 5}");
    insertRow("5", kStart + 5, HistoryDatabase::emptyValue());
    clock_->set(kStart + 5);
    LastValueContainer store(options(false));
    const auto warnings = logLines("warning.log", "stored entries could not be read");
    const auto history = store.get_allBuffer("5");
    // The measurement, the row that fails to decode and the stored empty value; the three rows
    // left out at start do not count.
    ASSERT_EQ(history.size(), 3u);
    ASSERT_NE(history[0], nullptr);
    EXPECT_EQ(history[0]->strvalue, soundPoll("5", 50.0)->strvalue);
    EXPECT_EQ(history[1], nullptr);
    EXPECT_EQ(history[2], nullptr);
    // One warning for the undecodable row. The stored empty value is read as intended and adds
    // none.
    EXPECT_EQ(logLines("warning.log", "stored entries could not be read"), warnings + 1);
}

// Row identifiers are the index: rows that another writer numbered below 1 are left out.
TEST_F(LastValueContainerTest, RowsNumberedBelowOneAreLeftOut) {
    const auto stored = encodeHistoryValue(soundPoll("6", 50.0));
    insertRow("6", kStart + 1, stored);
    {
        SQLite::Database db(file_.string(), SQLite::OPEN_READWRITE);
        for (const int rowid : {-7, 0}) {
            SQLite::Statement insert(db, "INSERT INTO buffer (rowid, serial, timestamp, value) VALUES (?, '6', ?, ?)");
            insert.bind(1, rowid);
            // Places the two rows at kStart + 1.3 and kStart + 2, between the valid ones, so that
            // they would show up in the middle of the history if they were taken in.
            insert.bind(2, kStart + 2 + rowid / 10.0);
            insert.bind(3, static_cast<const void*>(stored.data()), static_cast<int>(stored.size()));
            insert.exec();
        }
    }
    insertRow("6", kStart + 3, HistoryDatabase::emptyValue());
    clock_->set(kStart + 3);
    const auto warnings = logLines("warning.log", "rows that are no history values");
    LastValueContainer store(options(false));
    // One line covers both rejected rows.
    EXPECT_EQ(logLines("warning.log", "rows that are no history values"), warnings + 1);
    const auto history = store.get_allBuffer("6");
    ASSERT_EQ(history.size(), 2u);
    ASSERT_NE(history[0], nullptr);
    EXPECT_EQ(history[0]->strvalue, soundPoll("6", 50.0)->strvalue);
    EXPECT_EQ(history[1], nullptr);
    store.putBuffer(soundPoll("6", 51.0), "6", kStart + 4);
    ASSERT_TRUE(store.flush());
    clock_->set(kStart + 4);
    EXPECT_EQ(store.get_allBuffer("6").back()->strvalue, soundPoll("6", 51.0)->strvalue);
}

// A file whose highest row is numbered below 0 numbers the rows written next below 1 as well
// (-1 and 0 after -2, -6 and -5 after -7): their measurements are still read back.
TEST_F(LastValueContainerTest, RowsCommittedBelowOneKeepTheirMeasurements) {
    for (const int highest : {-7, -2}) {
        SCOPED_TRACE(highest);
        fs::remove(file_);
        insertRow("6", kStart, HistoryDatabase::emptyValue());
        {
            SQLite::Database db(file_.string(), SQLite::OPEN_READWRITE);
            // Renumbers the only row in the file. SQLite gives the next row the highest number
            // plus one, which is what takes the new rows below 1 too.
            db.exec("UPDATE buffer SET rowid = " + std::to_string(highest));
        }
        clock_->set(kStart + 1);
        LastValueContainer store(options(false));
        store.putBuffer(soundPoll("6", 51.0), "6", kStart + 1);
        store.putBuffer(soundPoll("6", 52.0), "6", kStart + 2);
        ASSERT_TRUE(store.flush());
        EXPECT_EQ(rows("rowid < 1"), 3);
        clock_->set(kStart + 2);
        const auto history = store.get_allBuffer("6");
        // The empty second counts although its row is numbered below 1 as well, unlike the
        // measurement rows in the test before.
        ASSERT_EQ(history.size(), 3u);
        EXPECT_EQ(history[0], nullptr);
        ASSERT_NE(history[1], nullptr);
        ASSERT_NE(history[2], nullptr);
        EXPECT_EQ(history[1]->strvalue, soundPoll("6", 51.0)->strvalue);
        EXPECT_EQ(history[2]->strvalue, soundPoll("6", 52.0)->strvalue);
    }
}

// Four producers, two readers and a clean-up every 5 ms run against one store. The clock stands
// still, so nothing ages or gets filled in and the final counts are exact.
TEST_F(LastValueContainerTest, ProducersReadersAndCleanUpTogetherLoseNothing) {
    auto o = options();
    o.database.commitRows = 10;
    o.cleanupInterval = 5ms;
    LastValueContainer store(o);
    constexpr int kPerMeter = 150;
    std::atomic<bool> done{false};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                for (const auto& serial : store.serials()) {
                    for (const auto& m : store.get_allBuffer(serial)) {
                        if (m) {
                            ASSERT_EQ(historySerialOf(*m), serial);
                        }
                    }
                    store.find(serial);
                }
            }
        });
    {
        // The block ends by joining the producers, so everything has been put on the queue before
        // waitIdle() is called.
        std::vector<std::jthread> meters;
        for (int p = 0; p < 4; ++p)
            meters.emplace_back([&store, p] {
                const std::string serial = "90" + std::to_string(p);
                store.deviceConnected(serial);
                for (int i = 0; i < kPerMeter; ++i) {
                    store.Queue.put(p % 2 ? vibrationPoll(serial, i) : soundPoll(serial, i));
                    // Goes past the queue, straight from the producer's thread, while the consumer
                    // files the same meter's polls. It happens at 0, 50 and 100, hence the 3 added
                    // to the expected size.
                    if (i % 50 == 0) store.putBuffer(nullptr, serial);
                }
            });
    }
    ASSERT_TRUE(store.waitIdle(10s));
    // Has to come before clear(): destroying a jthread joins it, and the readers loop until this
    // flag is set.
    done.store(true);
    readers.clear();
    for (int p = 0; p < 4; ++p) {
        const std::string serial = "90" + std::to_string(p);
        const auto history = store.get_allBuffer(serial);
        ASSERT_EQ(history.size(), static_cast<std::size_t>(kPerMeter + 3));
        std::size_t measurements = 0;
        for (const auto& m : history) measurements += m != nullptr;
        EXPECT_EQ(measurements, static_cast<std::size_t>(kPerMeter));
        EXPECT_FALSE(store.at(serial)->disconnected);
    }
}

// The child stores polls and reports through a pipe how many are committed; the parent kills it in
// the middle of its work and opens the file. The level of each poll is its number, so a missing or
// misplaced entry shows.
TEST_F(LastValueContainerTest, AProcessKilledWhileStoringReopensWithWhatWasCommitted) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        auto o = options();
        o.database.commitRows = 10;
        // Created after the fork, because only the forking thread goes on in the child and a
        // store's threads would not come along.
        LastValueContainer store(o);
        for (int i = 0;; ++i) {
            store.Queue.put(soundPoll("66", i));
            if ((i + 1) % 10 == 0) {
                // The queue has to be worked off before the flush, or the reported number could
                // include polls that have no row yet. The child leaves by _exit() so that it
                // doesn't run on into the parent's tests or clean-up.
                if (!store.waitIdle(5s)) ::_exit(1);
                store.flush();
                const int committed = i + 1;
                if (::write(report[1], &committed, sizeof committed) != sizeof committed) ::_exit(1);
            }
        }
    }
    ::close(report[1]);
    int committed = 0;
    while (committed < 300) {
        int n = 0;
        // The parent has closed its own write end, so if the child dies early the read returns 0
        // and the assertion fails instead of waiting forever.
        ASSERT_EQ(::read(report[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
        committed = n;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    // Shows that the child was ended by the signal; an exit of its own after a failed step would
    // not pass.
    ASSERT_TRUE(WIFSIGNALED(status));

    LastValueContainer store(options(false));
    // The file left by the killed process must open as it is and not be put aside as unreadable.
    EXPECT_FALSE(store.database().movedAside().has_value());
    const auto history = store.get_allBuffer("66");
    // The child may have committed more between its last report and the signal, so the reported
    // number is a minimum.
    ASSERT_GE(history.size(), static_cast<std::size_t>(committed));
    for (std::size_t i = 0; i < history.size(); ++i) {
        ASSERT_NE(history[i], nullptr) << i;
        ASSERT_EQ(history[i]->strvalue, soundPoll("66", double(i))->strvalue) << i;
    }
}

}  // namespace
}  // namespace orva
