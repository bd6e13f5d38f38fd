#include "platform/elevated_start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/text.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;

// Quotes are added only for an empty argument or one with a blank or a quote in it. Inside them a
// backslash matters only before a quote: the one ending "OrvaLINK\" is doubled so that it does not
// escape the closing quote, and a\"b gets three backslashes, two for its own and one for the
// quote.
TEST(ElevatedStart, WindowsArgumentsComeBackUnchangedFromTheCommandLineParser) {
    struct Case {
        const char* argument;
        const char* quoted;
    };
    const Case cases[] = {
        {R"(C:\OrvaLINK)", R"(C:\OrvaLINK)"},
        {R"(C:\Program Files\OrvaLINK)", R"("C:\Program Files\OrvaLINK")"},
        {R"(C:\Program Files\OrvaLINK\)", R"("C:\Program Files\OrvaLINK\\")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(ElevatedStart::windowsQuoted(c.argument), c.quoted) << c.argument;
    // The first item, the program, is left out: Windows is given it apart from its parameters.
    EXPECT_EQ(ElevatedStart::windowsParameterText({"C:\\u\\updater.exe", "C:\\Program Files\\O", "x"}),
              "\"C:\\Program Files\\O\" x");
}

TEST(ElevatedStart, ShellPartsAreQuotedOnlyWhenNeeded) {
    EXPECT_EQ(ElevatedStart::shellQuoted("/Applications/OrvaLINK.app"), "/Applications/OrvaLINK.app");
    EXPECT_EQ(ElevatedStart::shellQuoted(""), "''");
    EXPECT_EQ(ElevatedStart::shellQuoted("/Users/a b/x"), "'/Users/a b/x'");
    // A single quote cannot stand inside single quotes, so the text is closed, the quote is added
    // in double quotes, and the text is opened again. Single quotes also keep $(id) from being
    // run.
    EXPECT_EQ(ElevatedStart::shellQuoted("it's"), "'it'\"'\"'s'");
    EXPECT_EQ(ElevatedStart::shellQuoted("a$(id)"), "'a$(id)'");
}

// The order of the two steps matters: the shell sees the line after AppleScript has undone its own
// escapes, so shell quoting comes first and AppleScript escaping wraps it.
TEST(ElevatedStart, MacScriptQuotesForTheShellThenForAppleScript) {
    const auto cmd = ElevatedStart::macAdministratorCommand("/Users/an \"x\"/OrvaLINK.app", "/Users/b/update");
    ASSERT_EQ(cmd.size(), 3u);
    EXPECT_EQ(cmd[0], "osascript");
    EXPECT_EQ(cmd[1], "-e");
    const std::string line =
        "'/Users/an \"x\"/OrvaLINK.app/Contents/MacOS/updater' '/Users/an \"x\"/OrvaLINK.app' "
        "/Users/b/update/OrvaLINK.app";
    EXPECT_EQ(cmd[2], "do shell script \"" + appleScriptEscaped(line) + "\" with administrator privileges");
    // The line above builds its expected text with appleScriptEscaped itself and would pass even
    // if that did nothing; this one looks for the backslashes directly.
    EXPECT_NE(cmd[2].find("\\\"x\\\""), std::string::npos) << cmd[2];
}

class LinuxElevation : public ::testing::Test {
protected:
    void program(const std::string& name) {
        const auto path = dir / name;
        // The unnamed stream closes at the end of this statement, so the file exists before its
        // mode is set.
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, fs::perms(0755));
    }
    ElevatedCommand command(bool root = false) const {
        // The search path begins with a directory that does not exist, so the lookup must step
        // over it to reach the temporary one.
        ElevationPlatform platform{
            OperatingSystem::of(OsKind::Linux), root, "/nonexistent:" + dir.path().string(), {}, {}};
        return ElevatedStart(platform).command({"/u/updater", "/opt/o"});
    }
    test::TempDir dir{"orva-elevate"};
};

// The directory fills up step by step, and each command() call searches it afresh. With pkexec
// alone, pkexec is used in the same session; once sudo is there too, it wins and asks for a new
// session.
TEST_F(LinuxElevation, SudoFirstDetachedThenPkexecThenNone) {
    EXPECT_THROW(
        {
            try {
                command();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "No method to elevate privileges (need pkexec or sudo)");
                // Rethrown so that EXPECT_THROW can check the type after the message has been
                // compared.
                throw;
            }
        },
        std::runtime_error);
    program("pkexec");
    auto started = command();
    EXPECT_EQ(started.argv, (std::vector<std::string>{(dir / "pkexec").string(), "/u/updater", "/opt/o"}));
    EXPECT_FALSE(started.newSession);
    program("sudo");
    started = command();
    EXPECT_EQ(started.argv, (std::vector<std::string>{(dir / "sudo").string(), "/u/updater", "/opt/o"}));
    EXPECT_TRUE(started.newSession);
}

// No program is placed in the directory, so this also shows that root needs neither sudo nor
// pkexec.
TEST_F(LinuxElevation, RootStartsTheProgramItself) {
    const auto started = command(true);
    EXPECT_EQ(started.argv, (std::vector<std::string>{"/u/updater", "/opt/o"}));
    EXPECT_TRUE(started.newSession);
}

TEST_F(LinuxElevation, OnlyExecutableFilesAreFound) {
    std::ofstream(dir / "sudo") << "not executable";
    // A directory usually carries execute bits too, so testing the mode alone would take it for a
    // program.
    fs::create_directory(dir / "pkexec");
    EXPECT_FALSE(findOnSearchPath("sudo", dir.path().string()));
    EXPECT_FALSE(findOnSearchPath("pkexec", dir.path().string()));
    EXPECT_FALSE(findOnSearchPath("../sudo", dir.path().string()));
}

// On Windows argv holds just the program, and the remaining arguments travel as one quoted string
// in windowsParameters. A system without a known way to raise rights throws instead of starting
// the program without them.
TEST(ElevatedStart, WindowsGoesThroughTheShellAndOthersAreUnsupported) {
    const auto started = ElevatedStart({OperatingSystem::of(OsKind::Windows), false, "", {}, {}})
                             .command({"C:\\u\\updater.exe", "C:\\a b"});
    EXPECT_EQ(started.argv, (std::vector<std::string>{"C:\\u\\updater.exe"}));
    EXPECT_EQ(started.windowsParameters, "\"C:\\a b\"");
    EXPECT_THROW(ElevatedStart({OperatingSystem::parse("haiku"), false, "", {}, {}}).command({"x"}),
                 std::runtime_error);
}

}  // namespace
}  // namespace orva
