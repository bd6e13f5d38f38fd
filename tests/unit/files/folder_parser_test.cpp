// The folder reader over a meter that serves folder images: windows, bounds, skipped entries,
// the views and their order, the lookups, and the stored trees under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "files/file_errors.hpp"
#include "files/folder_parser.hpp"
#include "link/exceptions.hpp"
#include "sim/log_capture.hpp"
#include "unit/files/directory_entries.hpp"

namespace orva {
namespace {

using test::Entry;
using test::FakeMeterFolders;
using test::FolderRead;

// The name is split at its first dot; without one the whole text is the name and the extension
// becomes blanks.
Entry file(const std::string& name, std::uint32_t address, std::uint32_t size = 10) {
    Entry e;
    const auto dot = name.find('.');
    e.name = name.substr(0, dot);
    e.ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    e.address = address;
    e.size = size;
    return e;
}

// Joins each file's folder path and name, so a wrong path fails the comparison just as a wrong
// name does.
std::vector<std::string> names(const std::vector<DeviceFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(filePathText(f.path(), f.name()));
    return out;
}

// Top folder (address 2): A.KXL, DIR (address 20, holding B.KXL), C.KXL.
void standardTree(FakeMeterFolders& meter) {
    meter.setFolder(
        2, test::directory({file("A.KXL", 100).bytes(), Entry::folder("DIR", 20).bytes(), file("C.KXL", 102).bytes()}));
    // The "." and ".." entries point at this folder and its parent. The reader has to skip them,
    // or it would walk in circles.
    meter.setFolder(20, test::directory({Entry::folder(".", 20).bytes(), Entry::folder("..", 2).bytes(),
                                         file("B.KXL", 101).bytes()}));
}

// Names and addresses differ for each file, so none can stand in for another; "F299" still fits
// the 8 name bytes.
std::vector<Bytes> manyFiles(std::size_t n) {
    std::vector<Bytes> entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back(file("F" + std::to_string(i) + ".KXL", 1000 + i).bytes());
    return entries;
}

TEST(FolderReader, WindowsAndReadOffsets) {
    struct Case {
        const char* what;
        std::size_t files;
        std::size_t window;
        std::vector<std::int64_t> offsets;
    };
    // 256 entries of 32 bytes fill 8192 bytes exactly, which leaves the end mark to a second read.
    // 300 entries and the mark take 9632 bytes, so 4096-byte windows start at 0, 4096 and 8192.
    const Case cases[] = {
        {"an empty folder: one read", 0, 0, {0}},
        {"256 entries: the end mark comes in a second window", 256, 0, {0, 8192}},
        {"4096-byte windows", 300, 4096, {0, 4096, 8192}},
    };
    for (const auto& c : cases) {
        FakeMeterFolders meter;
        meter.window = c.window;
        meter.setFolder(2, test::directory(manyFiles(c.files)));
        FolderParser reader(2, meter);
        const auto tree = reader.parseFolder();
        EXPECT_EQ(tree->files.size(), c.files) << c.what;
        std::vector<std::int64_t> offsets;
        for (const auto& r : meter.reads()) {
            offsets.push_back(r.offset);
            // The reader asks for 8192 bytes each time, however little came back before; only the
            // offset moves, by the bytes received.
            EXPECT_EQ(r.length, 8192) << c.what;
        }
        EXPECT_EQ(offsets, c.offsets) << c.what;
    }
    FakeMeterFolders empty;
    empty.setFolder(2, test::directory({}));
    FolderParser reader(2, empty);
    EXPECT_EQ(reader.FolderFlatAsJson().dump(), "[]");
    // The top folder's own files stand under the key ".", which is present even when there are
    // none.
    EXPECT_EQ(reader.FolderTreeAsJson().dump(), R"({".":[]})");
    EXPECT_TRUE(reader.FolderFlat().empty());
}

TEST(FolderReader, AWindowOf8200BytesLeavesAShortRecord) {
    FakeMeterFolders meter("w8200");
    Bytes image = test::directory(manyFiles(300));
    meter.setFolder(2, image);
    meter.setScript([&](const FolderRead& r) -> std::optional<Bytes> {
        // Only the first read is scripted; later ones fall back to the folder's image, which has
        // no window limit here.
        if (r.offset != 0) return std::nullopt;
        // 8200 = 256 * 32 + 8, so the window ends 8 bytes into record 257.
        return Bytes(image.begin(), image.begin() + 8200);
    });
    // The capture has to exist before the parse whose messages it counts.
    sim::LogCapture log;
    const auto tree = FolderParser(2, meter).parseFolder();
    EXPECT_EQ(meter.reads()[1].offset, 8200);
    // Record 257 is cut at 8 bytes: logged and left out; the rest is read from 8200 on, shifted.
    EXPECT_EQ(log.count("Error parsing file in folder at address 2 with error: index out of range"), 1u);
    EXPECT_EQ(tree->files.front().name(), "F0.KXL");
    EXPECT_EQ(tree->files[255].name(), "F255.KXL");
}

TEST(FolderReader, EmptyWindowsAreReadAgainAFewTimes) {
    FakeMeterFolders meter("empty-then-data");
    meter.setFolder(2, test::directory({file("A.KXL", 100).bytes()}));
    int reads = 0;
    meter.setScript([&](const FolderRead&) -> std::optional<Bytes> {
        // The first two reads get an empty window, the third the real image.
        return ++reads <= 2 ? std::optional<Bytes>(Bytes{}) : std::nullopt;
    });
    EXPECT_EQ(FolderParser(2, meter).parseFolder()->files.size(), 1u);
    // An empty window does not move the offset: all three reads ask for the same place.
    EXPECT_EQ(meter.reads(), (std::vector<FolderRead>{{2, 0, 8192}, {2, 0, 8192}, {2, 0, 8192}}));

    FakeMeterFolders silent("never-data");
    silent.setScript([](const FolderRead&) { return std::optional<Bytes>(Bytes{}); });
    EXPECT_THROW(FolderParser(2, silent).parseFolder(), FolderReadError);
    // One first read plus the allowed repeats, after which the reader gives up.
    EXPECT_EQ(silent.reads().size(), 1u + FolderParser::kEmptyWindowRepeats);
    // A failed parse stores nothing, so this serial still has no tree.
    EXPECT_FALSE(FolderParser::lastParseResult("never-data"));
}

TEST(FolderReader, BoundsEndTheParseAndKeepTheOldTree) {
    struct Case {
        const char* what;
        std::function<void(FakeMeterFolders&)> damage;
    };
    const Case cases[] = {
        {"a sub-folder that points at its parent",
         [](FakeMeterFolders& m) { m.setFolder(20, test::directory({Entry::folder("UP", 2).bytes()})); }},
        {"a sub-folder that points at itself",
         [](FakeMeterFolders& m) { m.setFolder(20, test::directory({Entry::folder("SELF", 20).bytes()})); }},
        {"folders nested deeper than 32",
         [](FakeMeterFolders& m) {
             // Folders 20 to 59 each hold the next one, 40 levels in all, so the depth limit is
             // passed before the chain runs out.
             for (std::uint32_t a = 20; a < 60; ++a)
                 m.setFolder(a, test::directory({Entry::folder("D", a + 1).bytes()}));
         }},
        {"more than 65536 entries in a folder",
         [](FakeMeterFolders& m) {
             // Deleted entries yield no files but still count towards the limit; one more than
             // allowed is enough to end the parse.
             std::vector<Bytes> deleted(FolderParser::kMaxEntriesPerFolder + 1, test::deletedEntry());
             m.setFolder(20, test::directory(deleted));
         }},
        {"the meter goes away",
         [](FakeMeterFolders& m) {
             m.setScript([](const FolderRead& r) -> std::optional<Bytes> {
                 // The top folder is still read normally; the link drops only when the reader goes
                 // down into DIR, in the middle of the parse.
                 if (r.address == 20) throw Disconnected();
                 return std::nullopt;
             });
         }},
    };
    for (const auto& c : cases) {
        FakeMeterFolders meter("bounds");
        standardTree(meter);
        // The good parse comes first, so there is a stored tree that the failed one could wrongly
        // replace. Each case does this anew, because all of them share the serial "bounds".
        const auto good = FolderParser(2, meter).parseFolder();
        c.damage(meter);
        // The cases fail for different reasons, so the kind of exception is left open.
        EXPECT_ANY_THROW(FolderParser(2, meter).parseFolder()) << c.what;
        EXPECT_EQ(FolderParser::lastParseResult("bounds"), good) << c.what;
    }
}

TEST(FolderReader, SkippedEntriesAndBadDates) {
    FakeMeterFolders meter("skips");
    Entry badDate = file("BAD.KXL", 103);
    // 13 fits the four month bits, so it reaches the decoder unchanged and is refused there.
    badDate.month = 13;
    meter.setFolder(2, test::directory({file("A.KXL", 100).bytes(), test::deletedEntry(), badDate.bytes(),
                                        Entry::folder(".", 2).bytes(), file("C.KXL", 102).bytes()}));
    sim::LogCapture log;
    const auto tree = FolderParser(2, meter).parseFolder();
    // A bad entry costs only itself: C.KXL after it is still read. The deleted entry and "." leave
    // no record.
    EXPECT_EQ(names(tree->files), (std::vector<std::string>{"A.KXL", "C.KXL"}));
    EXPECT_TRUE(log.contains("Error parsing file in folder at address 2 with error: month must be in 1..12"));
}

TEST(FolderReader, ViewsAndTheirOrder) {
    FakeMeterFolders meter("views");
    standardTree(meter);
    FolderParser reader(2, meter);
    // Files of sub-folders come before the folder's own, though A.KXL is the first entry on the
    // meter. Paths in the flat list start with a slash.
    EXPECT_EQ(names(reader.FolderFlat()), (std::vector<std::string>{"/DIR/B.KXL", "/A.KXL", "/C.KXL"}));
    const auto flat = reader.FolderFlatAsJson();
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(flat[0]["name"], "/DIR/B.KXL");
    EXPECT_EQ(flat[1].dump(), R"({"name":"/A.KXL","size":10,"dateCreated":"2024-03-05 07:08:10","type":"KXL"})");
    EXPECT_EQ(flat[2]["name"], "/C.KXL");
    const auto tree = reader.FolderTreeAsJson();
    // Sub-folders again come before ".", and the names here carry no path, since the nesting
    // already shows it.
    EXPECT_EQ(tree.dump(),
              R"({"DIR":{".":[{"name":"B.KXL","size":10,"dateCreated":"2024-03-05 07:08:10","type":"KXL"}]},)"
              R"(".":[{"name":"A.KXL","size":10,"dateCreated":"2024-03-05 07:08:10","type":"KXL"},)"
              R"({"name":"C.KXL","size":10,"dateCreated":"2024-03-05 07:08:10","type":"KXL"}]})");
    // A filter keeps the folders of the tree and drops files.
    const FileFilter onlyB({"kxt"});
    EXPECT_EQ(reader.FolderTreeAsJson(onlyB).dump(), R"({"DIR":{".":[]},".":[]})");
    // The stored records keep the tree's relative folder paths; the flat list gets copies.
    reader.FolderFlat();
    const auto stored = FolderParser::lastParseResult("views");
    EXPECT_EQ(stored->files[0].path(), "");
    // The stored path is "DIR", while the flat list showed "/DIR/B.KXL"; a flat view that changed
    // the stored records would show up here.
    EXPECT_EQ(stored->folders[0].tree->files[0].path(), "DIR");
    EXPECT_EQ(stored->folders[0].address, 20);
    // Every view reads the meter again.
    meter.clearReads();
    reader.FolderFlatAsJson();
    // One read for the top folder and one for DIR, each fitting a single window.
    EXPECT_EQ(meter.reads().size(), 2u);
}

TEST(FolderReader, SameNamedSubFoldersKeepTheLaterTreeAtTheEarlierPlace) {
    FakeMeterFolders meter("twins");
    // X stands between the two DIR entries so that the result can tell places apart: DIR, X means
    // that the later DIR took over the earlier one's place.
    meter.setFolder(2, test::directory({Entry::folder("DIR", 20).bytes(), file("A.KXL", 100).bytes(),
                                        Entry::folder("X", 30).bytes(), Entry::folder("DIR", 21).bytes()}));
    meter.setFolder(20, test::directory({file("OLD.KXL", 101).bytes()}));
    meter.setFolder(21, test::directory({file("NEW.KXL", 102).bytes()}));
    meter.setFolder(30, test::directory({}));
    const auto tree = FolderParser(2, meter).parseFolder();
    ASSERT_EQ(tree->folders.size(), 2u);
    EXPECT_EQ(tree->folders[0].name, "DIR");
    EXPECT_EQ(tree->folders[0].address, 21);
    EXPECT_EQ(tree->folders[0].tree->files[0].name(), "NEW.KXL");
    EXPECT_EQ(tree->folders[1].name, "X");
}

TEST(FolderReader, Lookups) {
    FakeMeterFolders meter("lookups");
    standardTree(meter);
    // The returned tree is not needed; the parse stores it under the meter's serial, where the
    // lookups by serial find it.
    FolderParser(2, meter).parseFolder();
    struct Case {
        const char* path;
        const char* available;  // "true", "false" or the error
        const char* folder;     // name, "none" or the error
        const char* address;    // number, "none" or the error
    };
    // The results fit a path split at its slashes with the first part ignored: "DIR/A.KXL" finds
    // the top folder's A.KXL just as "/A.KXL" does. "A.KXL" has only one part, hence the index
    // error. In "/DIR" the last part counts as a file name, so no folder is named, while "/DIR/"
    // names DIR with an empty file name.
    const Case cases[] = {
        {"/A.KXL", "true", "none", "none"},
        {"/DIR/B.KXL", "true", "DIR", "20"},
        {"/DIR/A.KXL", "false", "DIR", "File not found"},
        {"/NODIR/A.KXL", "false", "Folder structure corrupted", "File not found"},
        {"/DIR", "false", "none", "File not found"},
        {"/DIR/", "false", "DIR", "File not found"},
        {"/DIR/ANY", "false", "DIR", "File not found"},
        {"/./A.KXL", "false", "Folder structure corrupted", "File not found"},
        {"A.KXL", "list index out of range", "list index out of range", "File not found"},
        {"DIR/A.KXL", "true", "none", "none"},
    };
    const auto tree = FolderParser::lastParseResult("lookups");
    for (const auto& c : cases) {
        std::string available, folder, address;
        // Each lookup has its own try block, because one path can be an error for one of them and
        // a plain answer for another.
        try {
            available = FolderParser::isFileAvailable("lookups", c.path) ? "true" : "false";
        } catch (const std::exception& e) {
            available = e.what();
        }
        try {
            // No value means the file belongs in the top folder. The folder is named without
            // checking that the file exists, as "/DIR/ANY" shows.
            folder = FolderParser::getFileFolder("lookups", c.path).value_or("none");
        } catch (const std::exception& e) {
            folder = e.what();
        }
        try {
            const auto a = FolderParser::locateFileFolder(*tree, c.path);
            // A file of the top folder has no folder address, whereas a file that is missing
            // raises an error.
            address = a ? std::to_string(*a) : "none";
        } catch (const std::exception& e) {
            address = e.what();
        }
        EXPECT_EQ(available, c.available) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(address, c.address) << c.path;
    }
    // A serial that was never parsed is an error, not a "false", so callers can tell "no tree yet"
    // from "no such file".
    EXPECT_THROW(FolderParser::isFileAvailable("no-such-meter", "/A.KXL"), NoFolderTree);
    EXPECT_THROW(FolderParser::getFileFolder("no-such-meter", "/A.KXL"), NoFolderTree);

    FakeMeterFolders bare("bare-top");
    bare.setFolder(2, test::directory({Entry::folder("DIR", 20).bytes()}));
    bare.setFolder(20, test::directory({}));
    FolderParser(2, bare).parseFolder();
    // The same text raised an index error above. With no files in the top folder, nothing is
    // compared and the answer is simply false.
    EXPECT_FALSE(FolderParser::isFileAvailable("bare-top", "A.KXL"));  // no file to compare with
}

TEST(FolderReader, TheLocatorReadsAFreshTree) {
    FakeMeterFolders meter("locator");
    standardTree(meter);
    const FolderLocator locate = meterFolderLocator();
    // The folder's address comes back as text, and a file in the top folder gives no value.
    EXPECT_EQ(locate(meter, 2, "/DIR/B.KXL"), std::optional<std::string>("20"));
    EXPECT_EQ(locate(meter, 2, "/A.KXL"), std::nullopt);
    // The file left the meter since: the fresh tree says so.
    meter.setFolder(20, test::directory({}));
    // The test does not parse again itself, so only a locator that reads the meter on each call
    // can notice the change.
    EXPECT_THROW(locate(meter, 2, "/DIR/B.KXL"), FileNotFound);
}

TEST(FolderReader, ParsesRaceLookupsSafely) {
    FakeMeterFolders one("race");
    standardTree(one);
    // Both meters have one serial, so their parses replace each other's tree under the same key.
    FakeMeterFolders two("race");
    two.setFolder(2, test::directory({file("Z.KXL", 200).bytes()}));
    // A tree must be stored before the thread starts, or its first lookup could find none.
    FolderParser(2, one).parseFolder();
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    std::thread reader([&] {
        while (!done) {
            // Whichever tree is stored, it is seen whole and stays alive while it is walked.
            const auto tree = FolderParser::lastParseResult("race");
            const bool a = FolderParser::isFileAvailable(*tree, "/A.KXL");
            const bool z = FolderParser::isFileAvailable(*tree, "/Z.KXL");
            // One tree holds only A.KXL of the two names, the other only Z.KXL. Exactly one answer
            // is true for a whole tree; a mixed or half-built one would make them equal.
            EXPECT_NE(a, z);
            // This call fetches the stored tree itself and may get the other one. It must not
            // throw either way, since the path names no folder.
            EXPECT_NO_THROW(FolderParser::getFileFolder("race", "/A.KXL"));
            ++lookups;
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Runs until the thread has done 500 lookups; the 5-second limit turns a stuck reader into a
    // failed check below instead of an endless loop.
    for (int i = 0; lookups < 500 && std::chrono::steady_clock::now() < end; ++i) {
        FolderParser(2, i % 2 ? one : two).FolderFlat();
    }
    // Has to be set before the join, as the thread's loop ends on nothing else.
    done = true;
    reader.join();
    EXPECT_GE(lookups.load(), 500);
}

}  // namespace
}  // namespace orva
