#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

#include "core/logger.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using orva::test::readAll;
using orva::test::TempDir;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(Logger, RecordFormat) {
    TempDir dir;
    LoggerClass log(dir.path());
    log.info("a", 5, nullptr);
    log.info();
    log.warning("keep %s and %(message)s", true);
    const auto debug = readAll(dir / "debug.log");
    const std::regex record(
        R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) - INFO - a 5 None\n)"
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - INFO - \n)"
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - WARNING - keep %s and %\(message\)s True\n)");
    EXPECT_TRUE(std::regex_match(debug, record)) << debug;
}

TEST(Logger, LevelsAndCategoriesRouteToTheirFiles) {
    struct Case {
        std::function<void(LoggerClass&)> write;
        const char* text;
        bool debug, warning, error;
    };
    const Case cases[] = {
        {[](LoggerClass& l) { l.info("plain"); }, " - INFO - plain\n", true, false, false},
        {[](LoggerClass& l) { l.info(LogType::connection, "conn"); }, " - INFO - conn\n", true, false, false},
        {[](LoggerClass& l) { l.info(LogType::Orvanet, "cloud"); }, "cloud", false, false, false},
        {[](LoggerClass& l) { l.info("x", "connection"); }, " - INFO - x connection\n", true, false, false},
        {[](LoggerClass& l) { l.addMessage("Starting"); }, " - INFO - Starting\n", true, false, false},
        {[](LoggerClass& l) { l.warning("warn"); }, " - WARNING - warn\n", true, true, false},
        {[](LoggerClass& l) { l.error("err", std::runtime_error("boom")); }, " - ERROR - err boom\n", true, true, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        {
            LoggerClass log(dir.path());
            EXPECT_TRUE(std::filesystem::exists(dir / "debug.log"));
            EXPECT_TRUE(std::filesystem::exists(dir / "warning.log"));
            EXPECT_FALSE(std::filesystem::exists(dir / "error.log"));
            c.write(log);
        }
        EXPECT_EQ(count(readAll(dir / "debug.log"), c.text), c.debug ? 1u : 0u) << c.text;
        EXPECT_EQ(count(readAll(dir / "warning.log"), c.text), c.warning ? 1u : 0u) << c.text;
        EXPECT_EQ(std::filesystem::exists(dir / "error.log"), c.error) << c.text;
        if (c.error) {
            EXPECT_EQ(count(readAll(dir / "error.log"), c.text), 1u);
        }
    }
}

TEST(Logger, RollsOverBeforeTheLimitIntoNumberedBackups) {
    TempDir dir;
    const std::size_t record = std::string("2025-01-01 00:00:00,000 - WARNING - ").size() + 50 + 1;
    {
        LoggerClass log(dir.path(), 3 * record);  // two records fit, the third rolls over
        for (int i = 0; i < 20; ++i) {
            log.warning(std::string(48, 'a' + static_cast<char>(i)), i % 10);
            log.error(std::string(50, 'E'));
        }
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    const std::vector<std::string> expected = {"debug.log",   "debug.log.1", "debug.log.2",  "error.log",
                                               "error.log.1", "warning.log", "warning.log.1"};
    EXPECT_EQ(files, expected);
    for (const auto& name : files) {
        EXPECT_LT(std::filesystem::file_size(dir / name), 3 * record) << name;
        EXPECT_GT(std::filesystem::file_size(dir / name), 0u) << name;
    }
    // The newest records are kept, the oldest ones fell off the end of the backups.
    const auto newest = std::string(48, 'a' + 19) + " 9";
    const auto oldest = std::string(48, 'a') + " 0";
    EXPECT_EQ(count(readAll(dir / "warning.log") + readAll(dir / "warning.log.1"), newest), 1u);
    EXPECT_EQ(count(readAll(dir / "debug.log") + readAll(dir / "debug.log.1") + readAll(dir / "debug.log.2"), oldest),
              0u);
}

TEST(Logger, OversizedRecordIsWrittenWholeIntoAFreshFile) {
    TempDir dir;
    {
        LoggerClass log(dir.path(), 100);
        log.info(std::string(10, 'x'));
        log.info(std::string(200, 'y'));
    }
    EXPECT_NE(readAll(dir / "debug.log").find(std::string(200, 'y') + "\n"), std::string::npos);
    EXPECT_NE(readAll(dir / "debug.log.1").find(std::string(10, 'x')), std::string::npos);
}

// A link planted in place of a log file is never written through: it is reported and replaced
// by a file of the logger's own.
TEST(Logger, ALinkInPlaceOfALogIsNotFollowed) {
    TempDir dir;
    TempDir elsewhere;
    std::filesystem::create_symlink(elsewhere / "target", dir / "debug.log");
    std::filesystem::create_symlink("/dev/null", dir / "warning.log");
    testing::internal::CaptureStderr();
    {
        LoggerClass log(dir.path(), 100);
        for (int i = 0; i < 5; ++i) log.warning(std::string(60, 'z'));
    }
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("debug.log was a link to"), std::string::npos) << reported;
    EXPECT_NE(reported.find("warning.log was a link to /dev/null"), std::string::npos) << reported;
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "target"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "debug.log"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "warning.log"));
    EXPECT_EQ(count(readAll(dir / "debug.log") + readAll(dir / "debug.log.1") + readAll(dir / "debug.log.2"),
                    std::string(60, 'z')),
              3u);  // two backups and the current file: the two oldest records rolled away
}

// A logs folder moved by a link (to an SD card or a tmpfs) is followed when the service's own user
// or root made it, and the folder it names is made when missing; a link of another user is refused
// with its reason, and nothing is written through it. Before, every link stopped the service.
TEST(Logger, ALogsFolderThatIsALinkIsFollowedOnlyWhenItsOwnUserOrRootMadeIt) {
    // Ids that are neither this process's user nor root: another user's link.
    constexpr uid_t kOtherUser = 65534;
    struct Case {
        const char* name;
        bool targetThere;
        bool relative;
        bool otherUser;
    };
    const Case cases[] = {
        {"to a folder that is there", true, false, false},
        {"to a folder still to be made", false, false, false},
        {"relative, to a folder still to be made", false, true, false},
        {"made by another user", true, false, true},
        {"made by another user, to a folder still to be made", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TempDir elsewhere;
        const auto target = c.relative ? dir / "moved" / "logs" : elsewhere / "logs";
        if (c.targetThere) std::filesystem::create_directory(target);
        const auto named = c.relative ? std::filesystem::path("moved/logs") : target;
        std::filesystem::create_directory_symlink(named, dir / "logs");
        // Only root can give a link to another user; the row is left out elsewhere.
        if (c.otherUser && ::lchown((dir / "logs").c_str(), kOtherUser, kOtherUser) != 0) continue;
        try {
            {
                LoggerClass log(dir / "logs");
                log.error("through the link");
            }
            EXPECT_FALSE(c.otherUser) << "a link of another user was followed";
            EXPECT_NE(readAll(target / "error.log").find("through the link"), std::string::npos);
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.otherUser) << e.what();
            EXPECT_NE(std::string(e.what()).find("The logs folder " + (dir / "logs").string() + " is a link to " +
                                                 named.string() + " made by the user with id 65534"),
                      std::string::npos)
                << e.what();
            EXPECT_EQ(std::filesystem::exists(target), c.targetThere);
            EXPECT_TRUE(!c.targetThere || std::filesystem::is_empty(target));
        }
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "logs"));
    }
}

// A link put in place of the logs folder while the service runs is not written through either:
// the logger keeps to the folder it opened, for files it opens later and for its rollovers.
TEST(Logger, ALinkPutInPlaceOfTheLogsFolderLaterIsNotWrittenThrough) {
    TempDir dir;
    TempDir elsewhere;
    LoggerClass log(dir / "logs", 200);
    log.info("before");
    std::filesystem::rename(dir / "logs", dir / "logs.moved");
    std::filesystem::create_directory_symlink(elsewhere.path(), dir / "logs");
    log.error("the first error opens error.log");
    for (int i = 0; i < 4; ++i) log.warning(std::string(80, 'w'));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    EXPECT_NE(readAll(dir / "logs.moved" / "error.log").find("the first error opens error.log"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir / "logs.moved" / "warning.log.1"));
}

// Outside text (a channel name, a serial) cannot forge a record: every record is one line.
TEST(Logger, ControlCharactersAreEscaped) {
    TempDir dir;
    {
        LoggerClass log(dir.path());
        log.info("channel", "evil\n2026-01-01 00:00:00,000 - ERROR - forged\r\x1b[31m\t\x7f");
        log.warning("plain caf\xc3\xa9 and \\n stay");
    }
    const auto debug = readAll(dir / "debug.log");
    EXPECT_EQ(count(debug, "\n"), 2u) << debug;
    EXPECT_NE(debug.find(R"(channel evil\n2026-01-01 00:00:00,000 - ERROR - forged\r\x1b[31m\t\x7f)"),
              std::string::npos)
        << debug;
    EXPECT_NE(debug.find("plain caf\xc3\xa9 and \\n stay\n"), std::string::npos) << debug;
}

TEST(Logger, LongTextsAreCutToTheirHeadAndLength) {
    EXPECT_EQ(logExcerpt("short"), "short");
    const std::string exact(kLogExcerptLimit, 'a');
    EXPECT_EQ(logExcerpt(exact), exact);
    EXPECT_EQ(logExcerpt(std::string(5000, 'b')), std::string(200, 'b') + "... (5000 bytes)");
    // Never inside a UTF-8 sequence.
    const std::string wide = std::string(199, 'c') + "\xc3\xa9" + std::string(2000, 'd');
    EXPECT_EQ(logExcerpt(wide), std::string(199, 'c') + "... (2201 bytes)");
}

TEST(Logger, AppendsToTheFilesOfAnEarlierRun) {
    TempDir dir;
    { LoggerClass(dir.path()).info("first run"); }
    { LoggerClass(dir.path()).info("second run"); }
    const auto debug = readAll(dir / "debug.log");
    EXPECT_EQ(count(debug, "first run"), 1u);
    EXPECT_EQ(count(debug, "second run"), 1u);
}

// A thread still logging while the process exits (a meter's loop ends on its own) logs to the
// end: nothing a record needs is destroyed with the process's other objects. Under the
// sanitizers, a record read from such an object ends the process with a report, or hangs it.
TEST(Logger, AThreadStillLoggingAtExitLogsToTheEnd) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* log = new LoggerClass(dir.path());
        std::atomic<bool> logging{false};
        std::thread([log, &logging] {
            for (;;) {
                log->info(LogType::connection, "still here");
                logging = true;
            }
        }).detach();
        while (!logging) std::this_thread::yield();
        std::exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the process did not end";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Logger, ProcessWideInstanceStartsWithItsGreeting) {
    auto& log = LoggerClass::instance();
    EXPECT_EQ(&log, &logger());
    const auto debug = readAll(log.logsDir() / "debug.log");
    EXPECT_NE(debug.find(" - INFO - Logger initiallized.\n"), std::string::npos);
}

}  // namespace
}  // namespace orva
