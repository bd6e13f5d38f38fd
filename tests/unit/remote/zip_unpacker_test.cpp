/*
 * Checks where the entries of an archive land and which archives are refused with UnpackError.
 * Entry names are first tried alone through safeEntryPath; the fixture then writes archives made
 * in memory into a temporary folder and sends them through the checks and both ways of unpacking.
 * Unpacking by the unzip command is tried with a real command runner and with one that reports a
 * failure.
 */
#include "remote/zip_unpacker.hpp"

#include <gtest/gtest.h>

#include "core/command_runner.hpp"
#include "unit/remote/update_test_support.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

TEST(SafeEntryPath, NamesStayBelowTheTarget) {
    struct Case {
        const char* name;
        const char* path;
    };
    // Parts that are ".." are dropped, not resolved: "a/../../b" gives "a/b", where resolving
    // would climb above the start. Backslashes separate parts as slashes do. A name with nothing
    // left, such as "../", gives an empty path.
    const Case cases[] = {
        {"updater", "updater"},
        {"bin/tool", "bin/tool"},
        {"../x", "x"},
        {"/x", "x"},
        {"a/../../b", "a/b"},
        {"./a/./b", "a/b"},
        {"..\\..\\evil", "evil"},
        {"C:\\Windows\\x", "Windows/x"},
        {"c:/x", "x"},
        {"dir/", "dir"},
        {"a//b", "a/b"},
        {"../", ""},
        {"", ""},
        {"x/C:/y", "x/C:/y"},  // only a leading drive letter is one
    };
    for (const auto& c : cases) EXPECT_EQ(safeEntryPath(c.name).string(), c.path) << c.name;
}

class ZipUnpackerTest : public ::testing::Test {
protected:
    // Each call writes to the same package.zip, so a path kept from an earlier call then leads to
    // the newer archive.
    fs::path archive(const std::string& bytes) {
        const auto path = dir / "package.zip";
        test::writeText(path, bytes);
        return path;
    }
    // Must stay declared before target, whose initializer creates a folder inside it; members are
    // initialized in the order of their declaration.
    test::TempDir dir{"orva-unzip"};
    fs::path target = [this] {
        fs::create_directory(dir / "target");
        return dir / "target";
    }();
};

TEST_F(ZipUnpackerTest, FilesAndFoldersLandBelowTheTarget) {
    ZipUnpacker::unpack(archive(test::makeZip({{"updater", "run me"},
                                               {"data/", "", ZipEntry::Kind::folder},
                                               {"data/a.txt", "A"},
                                               {"../escape", "E"},
                                               {"/rooted", "R"}})),
                        target);
    EXPECT_EQ(test::readAll(target / "updater"), "run me");
    EXPECT_EQ(test::readAll(target / "data" / "a.txt"), "A");
    EXPECT_EQ(test::readAll(target / "escape"), "E");
    EXPECT_EQ(test::readAll(target / "rooted"), "R");
    // Taken literally, "../escape" would have landed here, beside the target.
    EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST_F(ZipUnpackerTest, EntriesThatAreNeitherFileNorFolderFailTheArchive) {
    for (const auto kind : {ZipEntry::Kind::link, ZipEntry::Kind::fifo}) {
        // The plain file "a" comes first, so one bad entry is shown to fail an archive that also
        // holds a good one. For the link, the content "/bin/sh" is where it points.
        const auto path = archive(test::makeZip({{"a", "A"}, {"updater", "/bin/sh", kind}}));
        EXPECT_THROW(ZipUnpacker::check(path), UnpackError);
        EXPECT_THROW(ZipUnpacker::unpack(path, target), UnpackError);
        EXPECT_FALSE(fs::is_symlink(target / "updater"));
    }
}

// The folder's own names may come as files only, in any case of letters; the names beside them,
// and the same names further down, are free.
TEST_F(ZipUnpackerTest, ReservedTopNamesMustBeFiles) {
    // These are whole names: "versions/" passes below, while "Version/" is refused because case
    // does not count.
    const std::string_view reserved[] = {"version", "update.zip"};
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        bool refused;
    };
    // The names are judged as they would land. "./../version/x" becomes "version/x", which would
    // make "version" a folder, so it is refused, while "lib/version/x" leaves the top name free.
    const Case cases[] = {
        {"a file", {{"version", "1.2.0"}, {"update.zip", "Z"}}, false},
        {"the names further down", {{"lib/version/", "", ZipEntry::Kind::folder}, {"lib/version/x", "X"}}, false},
        {"a longer name", {{"versions/", "", ZipEntry::Kind::folder}}, false},
        {"a folder", {{"updater", "U"}, {"version/", "", ZipEntry::Kind::folder}}, true},
        {"only entries below it", {{"version/x", "X"}}, true},
        {"below it, the name made safe", {{"./../version/x", "X"}}, true},
        {"another case", {{"Version/", "", ZipEntry::Kind::folder}}, true},
        {"the other name", {{"update.zip/a", "A"}}, true},
        {"a link", {{"version", "/etc/passwd", ZipEntry::Kind::link}}, true},
    };
    for (const auto& c : cases) {
        const auto path = archive(test::makeZip(c.entries));
        if (c.refused) {
            EXPECT_THROW(ZipUnpacker::requireFilesAtTop(path, reserved), UnpackError) << c.what;
        } else {
            EXPECT_NO_THROW(ZipUnpacker::requireFilesAtTop(path, reserved)) << c.what;
        }
    }
}

TEST_F(ZipUnpackerTest, DamagedEntriesAndBrokenArchivesFail) {
    const std::string good = test::makeZip({{"updater", "UPDATER-CONTENT-0123456789"}});
    EXPECT_THROW(ZipUnpacker::unpack(archive(test::damaged(good, "UPDATER-CONTENT")), target), UnpackError);
    // A zip archive keeps its central directory at the end, so the first half of the bytes has
    // none.
    EXPECT_THROW(ZipUnpacker::check(archive(good.substr(0, good.size() / 2))), UnpackError);
    EXPECT_THROW(ZipUnpacker::check(archive("<html>Bad gateway</html>")), UnpackError);
    EXPECT_NO_THROW(ZipUnpacker::check(archive(good)));
}

TEST_F(ZipUnpackerTest, SystemUnzipUnpacksWhatTheCheckPassed) {
    PosixCommandRunner runner;
    const std::string good = test::makeZip({{"OrvaLINK.app/Contents/Info.plist", "plist"}, {"../up", "U"}});
    // The "../up" entry must end up below the target here too, as it does with unpack.
    ZipUnpacker::unpackWithUnzip(archive(good), target, runner);
    EXPECT_EQ(test::readAll(target / "OrvaLINK.app" / "Contents" / "Info.plist"), "plist");
    EXPECT_EQ(test::readAll(target / "up"), "U");

    const std::string link = test::makeZip({{"evil", "/etc", ZipEntry::Kind::link}});
    EXPECT_THROW(ZipUnpacker::unpackWithUnzip(archive(link), target, runner), UnpackError);
    // symlink_status looks at the entry itself, so a link would be found even if it led nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "evil")));
}

// A runner whose unzip always fails, as one that cannot write its target.
class FailingUnzip : public CommandRunner {
public:
    void startDetached(const std::vector<std::string>&, bool) override {}
    CommandResult run(const std::vector<std::string>&, const CommandOptions&) override {
        CommandResult result;
        // The status and the error text both have to reach the message of the UnpackError, which
        // the test below looks for as "status 50: disk full".
        result.exitCode = 50;
        result.errorOutput = "disk full";
        return result;
    }
};

TEST_F(ZipUnpackerTest, FailingUnzipIsAFailedUnpack) {
    FailingUnzip runner;
    try {
        ZipUnpacker::unpackWithUnzip(archive(test::makeZip({{"a", "A"}})), target, runner);
        // Without this line, an unpack that throws nothing would pass the test.
        FAIL() << "no error";
    } catch (const UnpackError& e) {
        EXPECT_NE(std::string(e.what()).find("status 50: disk full"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace orva
