// The streaming ZIP writer, checked by an independent reader: pieces, entries, flags, times,
// ZIP64 fields, modes and entry names.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/buffered_zipper.hpp"
#include "sim/sim_meter_files.hpp"
#include "support/files.hpp"
#include "unit/files/zip_reader.hpp"

namespace orva {
namespace {

using test::le16;
using test::le32;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes pattern(std::size_t n, std::uint64_t seed = 1) { return sim::simBytes(sim::SimFill::noise, seed, 0, n); }

std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Lets mktime find out whether daylight saving applies, so the wall clock time holds in any
    // time zone and season.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

class ZipWriter : public ::testing::Test {
protected:
    ZipOptions options() {
        ZipOptions o;
        // A directory of the test's own, so a test can check that nothing shows up in it.
        o.tempDir = temp.path();
        return o;
    }
    test::TempDir temp{"orva-zip"};
};

TEST_F(ZipWriter, PiecesJoinIntoTheArchiveAndTheFirstPieceIsTheFirstEntry) {
    BufferedZipper zip(options());
    const Bytes one = pattern(5000, 1);
    const Bytes two = pattern(70000, 2);
    zip.add_file("A/L1.KXL", one);
    // Each call hands over what has been added since the last one; with nothing new the piece is
    // empty.
    const std::string first = zip.get_chunk_and_clear();
    EXPECT_EQ(zip.get_chunk_and_clear(), "");
    zip.add_file("A/L2.KXL", two);
    const std::string second = zip.get_chunk_and_clear();
    const std::string last = zip.get_final_chunk_and_close();

    // The first piece is the first entry exactly: its local header with CRC and sizes, its data.
    ASSERT_GE(first.size(), 30u);
    EXPECT_EQ(le32(first, 0), 0x04034b50u);
    EXPECT_EQ(le16(first, 6) & 0x0008, 0);  // no data descriptor
    EXPECT_EQ(le16(first, 8), 8);
    EXPECT_EQ(le32(first, 22), 5000u);
    // 30 bytes of fixed header, the 8 characters of "A/L1.KXL" and the compressed data, whose size
    // stands at offset 18. The sum leaves no room for an extra field or a trailing descriptor.
    EXPECT_EQ(first.size(), 30u + 8u + le32(first, 18));
    EXPECT_EQ(le32(second, 0), 0x04034b50u);

    const auto read = test::readZip(first + second + last);
    ASSERT_TRUE(read.opened) << read.error;
    ASSERT_EQ(read.items.size(), 2u);
    EXPECT_EQ(read.items[0].name, "A/L1.KXL");
    EXPECT_EQ(read.items[0].data, text(one));
    EXPECT_EQ(read.items[0].crc, le32(first, 14));
    EXPECT_EQ(read.items[1].name, "A/L2.KXL");
    EXPECT_EQ(read.items[1].data, text(two));
    EXPECT_EQ(read.items[1].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(read.items[1].opsys, ZIP_OPSYS_UNIX);
    // The upper 16 bits carry the Unix mode, here read and write for the owner only.
    EXPECT_EQ(read.items[1].attributes, 0600u << 16);
}

TEST_F(ZipWriter, EmptyArchiveClosedTwiceAndAddsAfterClose) {
    BufferedZipper empty(options());
    const std::string end = empty.get_final_chunk_and_close();
    // Without entries the archive is just the end record, 22 bytes when it has no comment.
    EXPECT_EQ(end.size(), 22u);
    EXPECT_EQ(le32(end, 0), 0x06054b50u);
    // Closing again is allowed and gives nothing, unlike adding or fetching a piece after the
    // close, which throw.
    EXPECT_EQ(empty.get_final_chunk_and_close(), "");
    EXPECT_TRUE(test::readZip(end).opened);

    BufferedZipper zip(options());
    zip.add_file("A.KXL", pattern(100));
    std::string archive = zip.get_chunk_and_clear();
    zip.add_file("A.KXL", pattern(100));  // a name added twice gives two entries
    zip.add_file("E.KXL", {});
    archive += zip.get_final_chunk_and_close();
    try {
        zip.add_file("B.KXL", pattern(10));
        ADD_FAILURE() << "added after close";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cannot add file after zipper is closed.");
    }
    EXPECT_THROW(zip.get_chunk_and_clear(), std::logic_error);
    const auto read = test::readZip(archive, false);
    ASSERT_TRUE(read.opened) << read.error;
    ASSERT_EQ(read.items.size(), 3u);
    EXPECT_EQ(read.items[1].name, "A.KXL");
    EXPECT_EQ(read.items[2].data, "");
    // The CRC-32 of no data is 0.
    EXPECT_EQ(read.items[2].crc, 0u);
}

TEST_F(ZipWriter, Utf8FlagOnlyOutsideAscii) {
    BufferedZipper zip(options());
    zip.add_file("DIR/\xC3\x84.KXL", pattern(10));
    const std::string utf8 = zip.get_chunk_and_clear();
    zip.add_file("DIR/A.KXL", pattern(10));
    const std::string ascii = zip.get_chunk_and_clear();
    const std::string end = zip.get_final_chunk_and_close();
    // Bit 11 declares the name to be UTF-8. Comparing the whole flag word also shows that no other
    // bit is set.
    EXPECT_EQ(le16(utf8, 6), 0x0800);
    EXPECT_EQ(le16(ascii, 6), 0);
    const auto read = test::readZip(utf8 + ascii + end);
    ASSERT_TRUE(read.opened) << read.error;
    EXPECT_EQ(read.items[0].name, "DIR/\xC3\x84.KXL");
}

TEST_F(ZipWriter, ClockOutsideTheFormatIsClamped) {
    // ZIP packs the time as hour, minute and half the second, the date as years since 1980, month
    // and day. 1979 becomes 1980-01-01 00:00:00 and 2150 becomes 2107-12-31 23:59:58. For 08:01:03
    // the second is stored as 3 / 2 = 1, which reads back as 2.
    struct Case {
        std::chrono::system_clock::time_point now;
        std::uint16_t time, date;
    } cases[] = {
        {localTime(1979, 12, 31, 23, 0, 0), 0, (0 << 9) | (1 << 5) | 1},
        {localTime(2150, 6, 1, 12, 0, 0), (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
        {localTime(2024, 3, 6, 8, 1, 3), (8 << 11) | (1 << 5) | 1, (44 << 9) | (3 << 5) | 6},
    };
    for (const auto& c : cases) {
        ZipOptions o = options();
        // Copies the time into the closure, so the clock stands still for the whole archive.
        o.clock = [now = c.now] { return now; };
        BufferedZipper zip(o);
        zip.add_file("A.KXL", pattern(10));
        const std::string entry = zip.get_chunk_and_clear();
        EXPECT_EQ(le16(entry, 10), c.time);
        EXPECT_EQ(le16(entry, 12), c.date);
        EXPECT_TRUE(test::readZip(entry + zip.get_final_chunk_and_close()).opened);
    }
}

TEST_F(ZipWriter, Zip64FieldsWithSmallLimits) {
    ZipOptions o = options();
    // Lowered limits bring out the ZIP64 fields with files of 2000 bytes instead of several
    // gigabytes; the third entry also exceeds the entry limit of 2.
    o.zip64Limit = 1000;
    o.zip64EntryLimit = 2;
    BufferedZipper zip(o);
    std::string archive;
    std::vector<Bytes> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(pattern(2000, 10 + i));  // noise: the compressed size is above the limit too
        zip.add_file("F" + std::to_string(i) + ".KXL", files.back());
        archive += zip.get_chunk_and_clear();
    }
    // Version 45 stands for ZIP 4.5, the first with ZIP64. Both 32-bit size fields are filled with
    // ones, which sends the reader to the extra field for the real sizes.
    EXPECT_EQ(le16(archive, 4), 45);
    EXPECT_EQ(le32(archive, 18), 0xFFFFFFFFu);
    EXPECT_EQ(le32(archive, 22), 0xFFFFFFFFu);
    archive += zip.get_final_chunk_and_close();
    // The ZIP64 end record and, after it, the locator that leads a reader to it.
    EXPECT_NE(archive.find(std::string("PK\x06\x06", 4)), std::string::npos);
    EXPECT_NE(archive.find(std::string("PK\x06\x07", 4)), std::string::npos);
    const auto read = test::readZip(archive);
    ASSERT_TRUE(read.opened) << read.error;
    ASSERT_EQ(read.items.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read.items[i].data, text(files[i]));
}

TEST_F(ZipWriter, StreamedEntriesGoOutInBoundedPiecesFromUnnamedFiles) {
    ZipOptions o = options();
    o.pieceBytes = 4096;
    o.gauge = std::make_shared<ZipTempGauge>();
    BufferedZipper zip(o);
    std::vector<std::string> pieces;
    // The sink takes over each piece and answers whether the writer may go on.
    const BufferedZipper::Sink sink = [&](std::string piece) {
        pieces.push_back(std::move(piece));
        return true;
    };
    const Bytes data = pattern(50000);
    {
        auto entry = zip.newEntry("BIG.KXL");
        // 50000 bytes in steps of 7000 make seven full writes and a last one of 1000, hence the
        // min().
        for (std::size_t at = 0; at < data.size(); at += 7000) {
            entry->write(
                std::span<const std::uint8_t>(data.data() + at, std::min<std::size_t>(7000, data.size() - at)));
        }
        EXPECT_TRUE(std::filesystem::is_empty(temp.path()));  // the temporary file has no name
        EXPECT_TRUE(zip.add(*entry, sink));
        // Sending the entry out does not free its temporary space; that happens when entry is
        // destroyed at the end of this block.
        EXPECT_GT(o.gauge->current(), 0u);
    }
    EXPECT_EQ(o.gauge->current(), 0u);
    // Noise barely compresses, so most of the 50000 bytes had to lie in the temporary file.
    EXPECT_GT(o.gauge->peak(), 40000u);
    EXPECT_TRUE(zip.close(sink));
    std::string archive;
    for (const auto& p : pieces) {
        // The bound holds for the pieces from close() as well, since they went through the same
        // sink.
        EXPECT_LE(p.size(), 4096u);
        archive += p;
    }
    const auto read = test::readZip(archive);
    ASSERT_TRUE(read.opened) << read.error;
    EXPECT_EQ(read.items[0].data, text(data));

    // A sink that stops taking pieces gives the archive up.
    BufferedZipper refused(o);
    auto entry = refused.newEntry("A.KXL");
    entry->write(data);
    EXPECT_FALSE(refused.add(*entry, [](std::string) { return false; }));
    // The refusal is final: a later entry fails too, even with a sink that accepts everything.
    auto next = refused.newEntry("B.KXL");
    EXPECT_FALSE(refused.add(*next, sink));
}

TEST(ZipEntryNames, PathsBecomeSafeEntryNames) {
    // One leading slash is dropped, and a segment that is empty, "." or ".." becomes "_", so no
    // entry climbs out of the directory it is unpacked in. A backslash, a control character or an
    // invalid byte also turns into "_"; U+0085 takes two bytes but gives a single one. The name
    // ends at a NUL, and that row passes its length of 8 because a plain literal would already
    // stop there.
    const std::pair<std::string, std::string> cases[] = {
        {"/DIR/A.KXL", "DIR/A.KXL"},
        {"/A.KXL", "A.KXL"},
        {"DIR/A.KXL", "DIR/A.KXL"},
        {std::string("/A\0B.KXL", 8), "A"},
        {"/../../etc/passwd", "_/_/etc/passwd"},
        {"/./A.KXL", "_/A.KXL"},
        {"/DIR//A.KXL", "DIR/_/A.KXL"},
        {"/DIR/", "DIR/_"},
        {"/", "_"},
        {"/A\\B.KXL", "A_B.KXL"},
        {"/A\x01\x7F.KXL", "A__.KXL"},
        {"/\xC3\x84\xC2\x85.KXL", "\xC3\x84_.KXL"},  // U+0085 is a control character
        {"/\xFF.KXL", "_.KXL"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(zipEntryName(path), name) << path;
}

}  // namespace
}  // namespace orva
