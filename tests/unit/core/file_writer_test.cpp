/*
 * Checks file access in a folder where other kinds of entry may stand in place of the expected
 * file: reads and appends refuse links, and an atomic save swaps the link for a plain file. It
 * also checks the clean-up of temporary files by name pattern and kind. A second temporary folder
 * holds the target of each link, and its unchanged content shows that nothing was written through.
 */
#include "core/file_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/files.hpp"

namespace orva {
namespace {

using test::readAll;
using test::TempDir;
using test::writeText;

// Reads and appends in the data folder never go through a link planted in place of the file, nor
// hang on a pipe.
TEST(NoFollow, LinksAndOtherKindsAreRefused) {
    TempDir dir;
    TempDir elsewhere;
    writeText(elsewhere / "target", "theirs");
    writeText(dir / "plain", "ours");
    std::filesystem::create_symlink(elsewhere / "target", dir / "link");
    // No one writes to this pipe, so an ordinary blocking open for reading would wait forever and
    // the test would hang instead of fail.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    EXPECT_EQ(readFileNoFollow(dir / "plain"), "ours");
    EXPECT_THROW(readFileNoFollow(dir / "link"), LinkRefused);
    EXPECT_THROW(readFileNoFollow(dir / "pipe"), std::system_error);
    EXPECT_THROW(readFileNoFollow(dir / "missing"), std::system_error);
    EXPECT_THROW(readFileNoFollow(dir.path()), std::system_error);

    EXPECT_THROW(openForAppendNoFollow(dir / "link"), LinkRefused);
    // The descriptor comes back as a plain int, so the caller has to close it.
    const int fd = openForAppendNoFollow(dir / "plain");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "+", 1), 1);
    ::close(fd);
    EXPECT_EQ(readAll(dir / "plain"), "ours+");
    EXPECT_EQ(readAll(elsewhere / "target"), "theirs");

    writeFileAtomically(dir / "link", "replaced");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(readAll(elsewhere / "target"), "theirs") << "a save replaces the link, never writes through it";
}

// Temporary files of interrupted saves are removed, and nothing else: not the files themselves,
// not other names, not folders, and a link only as the link.
TEST(InterruptedSaves, OnlyTheirTemporaryFilesAreRemoved) {
    TempDir dir;
    TempDir elsewhere;
    writeText(elsewhere / "target", "theirs");
    // A leftover is a listed file name, a dot and six letters or digits; "password.a1B2c3" shows
    // that the leading dot may be absent.
    const std::vector<std::string> leftovers = {".config.json.Ab12Cd", ".websocketConfig.json.zzzzzz",
                                                "password.a1B2c3", ".password.QQQQQQ"};
    // Near misses, each wrong in one way: the real file, five characters, seven characters, a name
    // not in the list, an extra ending, and a hyphen within the six.
    const std::vector<std::string> kept = {"config.json",        ".config.json.Ab12C",     ".config.json.Ab12Cd7",
                                           ".other.json.Ab12Cd", "config.json.Ab12Cd.bak", ".config.json.Ab-2Cd"};
    for (const auto& name : leftovers) writeText(dir / name, std::string(1000, 'x'));
    for (const auto& name : kept) writeText(dir / name, "keep");
    // "folder" has six letters, so the name fits the pattern and only the entry's kind keeps it
    // from being removed.
    std::filesystem::create_directory(dir / ".mqttConfig.json.folder");
    std::filesystem::create_symlink(elsewhere / "target", dir / ".mqttConfig.json.LiNk00");

    const std::vector<std::string> names = {"config.json", "mqttConfig.json", "websocketConfig.json", "password"};
    auto removed = removeInterruptedSaves(dir.path(), names);
    std::vector<std::string> removedNames;
    for (const auto& p : removed) removedNames.push_back(p.filename().string());
    // Directory listings come in no fixed order, so both lists are sorted before they are
    // compared.
    std::sort(removedNames.begin(), removedNames.end());
    std::vector<std::string> expected = leftovers;
    expected.push_back(".mqttConfig.json.LiNk00");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removedNames, expected);
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".mqttConfig.json.folder"));
    EXPECT_EQ(readAll(elsewhere / "target"), "theirs");
}

}  // namespace
}  // namespace orva
