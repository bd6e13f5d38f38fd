// Directory entries to file records, the records' names, texts and equality.
#include <gtest/gtest.h>

#include "files/device_file.hpp"
#include "files/file_factory.hpp"
#include "unit/files/directory_entries.hpp"

namespace orva {
namespace {

using test::Entry;

// A DirectoryEntryError becomes its message, so one string compare checks both that decoding
// failed and why. Any other exception type passes through and fails the test, and a successful
// decode gives "no error", which no expected message equals.
std::string decodeError(const Bytes& bytes) {
    try {
        FileFactory::parseBytes(bytes);
    } catch (const DirectoryEntryError& e) {
        return e.what();
    }
    return "no error";
}

// The fields are packed without a check, so impossible dates can be built too: month 13 still fits
// its 4 bits and reaches the decoder as 13. The time stays at the default 07:08:10.
Entry withDate(int month, int day, int year = 2024) {
    Entry e;
    e.year = year;
    e.month = month;
    e.day = day;
    return e;
}

TEST(DirectoryEntries, DecodedFields) {
    struct Case {
        const char* what;
        Entry entry;
        std::string name;
        std::int64_t size;
        std::string created;
        std::int64_t address;
        bool folder;
    };
    Entry spaced;
    spaced.name = "AB CD";
    Entry noExt;
    // Three blanks give the same bytes as an empty extension, since bytes() pads with blanks. With
    // size 10 the decoder still writes the dot, hence "A.".
    noExt.ext = "   ";
    Entry empty;
    empty.name = "REC1";
    // The extension bytes still hold KXL. Size 0 alone makes the decoder leave out both the dot
    // and the extension.
    empty.size = 0;
    Entry dot = Entry::folder(".", 7);
    Entry dotdot = Entry::folder("..", 2);
    Entry attr30;
    // 0x30 is 0x10 and 0x20 together. It must decode as a file, so a plain test of the 0x10 bit
    // would be wrong.
    attr30.attribute = 0x30;
    Entry big;
    // All 32 bits set must come out as 4294967295 in the 64-bit size; a signed 32-bit step on the
    // way would give -1.
    big.size = 0xFFFFFFFF;
    Entry address;
    // The halves lie apart in the entry, 0x0001 at bytes 20-21 and 0x0002 at bytes 26-27. Joined
    // they give 65536 + 2 = 65538; a decoder that read only the low half would give 2.
    address.address = 0x00010002;
    Entry latin;
    // 0xC4 is one Latin-1 byte and becomes the two UTF-8 bytes C3 84 in the decoded name. 0x85 and
    // 0xA0 are dropped as blanks, one inside the name and one at its end.
    latin.name = "\xC4R\x85X\xA0";
    Entry seconds;
    // Only the low five bits are set, so hour and minute are 0 and the seconds field 29 counts
    // two-second steps: 29 * 2 = 58.
    seconds.rawTime = 29;
    // A year divisible by 100 is a leap year only when 400 divides it too, so 2000 has a 29
    // February; the error cases below use 2100, which has none.
    Entry leap2000 = withDate(2, 29, 2000);
    Entry plain;
    plain.name = "REC1";
    const Case cases[] = {
        {"four letters and an extension", plain, "REC1.KXL", 10, "2024-03-05 07:08:10", 100, false},
        {"an empty file has no extension", empty, "REC1", 0, "2024-03-05 07:08:10", 100, false},
        {"blanks inside the name go", spaced, "ABCD.KXL", 10, "2024-03-05 07:08:10", 100, false},
        {"a blank extension leaves the dot", noExt, "A.", 10, "2024-03-05 07:08:10", 100, false},
        {"the current folder", dot, ".", 0, "2024-03-05 07:08:10", 7, true},
        {"the parent folder", dotdot, "..", 0, "2024-03-05 07:08:10", 2, true},
        {"attribute 0x30 is a file", attr30, "A.KXL", 10, "2024-03-05 07:08:10", 100, false},
        {"the largest size", big, "A.KXL", 4294967295, "2024-03-05 07:08:10", 100, false},
        {"high and low halves of the address", address, "A.KXL", 10, "2024-03-05 07:08:10", 65538, false},
        {"bytes above 0x7F are Latin-1, 0x85 and 0xA0 are blanks", latin, "\xC3\x84RX.KXL", 10, "2024-03-05 07:08:10",
         100, false},
        {"seconds field 29 is 58 s", seconds, "A.KXL", 10, "2024-03-05 00:00:58", 100, false},
        {"29 February 2000", leap2000, "A.KXL", 10, "2000-02-29 07:08:10", 100, false},
    };
    for (const auto& c : cases) {
        const DeviceFile file = FileFactory::parseBytes(c.entry.bytes());
        EXPECT_TRUE(file.exists()) << c.what;
        EXPECT_EQ(file.name(), c.name) << c.what;
        EXPECT_EQ(file.size(), c.size) << c.what;
        EXPECT_EQ(file.creationDate().text(), c.created) << c.what;
        EXPECT_EQ(file.address(), c.address) << c.what;
        EXPECT_EQ(file.isFolder(), c.folder) << c.what;
        // An entry holds no folder name, so the path stays empty until setPath is called on the
        // record.
        EXPECT_EQ(file.path(), "") << c.what;
    }
}

TEST(DirectoryEntries, DeletedSlotsAndNulBytes) {
    Bytes deleted = test::deletedEntry();
    deleted[16] = deleted[17] = 0;  // an impossible date is not even read
    EXPECT_FALSE(FileFactory::parseBytes(deleted).exists());
    // Three bytes are far too few for an entry, yet no error comes: the 0xE5 mark is looked at
    // before the other bytes are needed.
    EXPECT_FALSE(FileFactory::parseBytes(Bytes{0xE5, 1, 2}).exists());
    EXPECT_EQ(FileFactory::parseBytes(deleted).text(), "None file");

    // Only the first of the eight name bytes becomes zero. It is kept as a character of the name,
    // so the expected string needs its explicit length 5; read as a C string it would end at once.
    Bytes nulFirst = Entry{}.bytes();
    nulFirst[0] = 0;
    EXPECT_EQ(FileFactory::parseBytes(nulFirst).name(), std::string("\0.KXL", 5));
    // The same 32 zero bytes close a folder image, but parseBytes does not treat them as an end
    // mark. It decodes them as an entry and stops at month 0.
    EXPECT_EQ(decodeError(Bytes(32, 0)), "month must be in 1..12");
}

TEST(DirectoryEntries, ImpossibleDatesAndShortEntries) {
    struct Case {
        Entry entry;
        const char* error;
    };
    Entry hour;
    // The hour has five bits, so values up to 31 can be stored and 24 has to be refused by the
    // range check.
    hour.rawTime = static_cast<std::uint16_t>(24 << 11);
    Entry minute;
    minute.rawTime = static_cast<std::uint16_t>(60 << 5);
    Entry second;
    // 30 two-second steps make 60 seconds, the first value past the range; field 29 above still
    // passes.
    second.rawTime = 30;
    Entry both = withDate(13, 1);
    // Month 13 and hour 25 are both wrong. The expected message is the month's, which fixes the
    // order: date first, then time.
    both.rawTime = static_cast<std::uint16_t>(25 << 11);
    Entry zero;
    // Month and day are both 0 here, and the month is the one reported.
    zero.rawDate = 0;
    const Case cases[] = {
        {zero, "month must be in 1..12"},
        {withDate(3, 0), "day is out of range for month"},
        {withDate(2, 29, 2100), "day is out of range for month"},
        {withDate(4, 31), "day is out of range for month"},
        {hour, "hour must be in 0..23"},
        {minute, "minute must be in 0..59"},
        {second, "second must be in 0..59"},
        {both, "month must be in 1..12"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.entry.bytes()), c.error);
    const Bytes whole = Entry{}.bytes();
    // Eight bytes cover the name only, so the first read past them fails. The error must still be
    // a DirectoryEntryError, or decodeError would let it through.
    EXPECT_EQ(decodeError(Bytes(whole.begin(), whole.begin() + 8)), "index out of range");
    EXPECT_EQ(decodeError(Bytes{}), "index out of range");
}

TEST(FileRecords, ExtensionsAndDefaults) {
    // A name has an extension only when it holds exactly one dot: "A.B.C" has two and gives none,
    // ".TXT" gives "TXT". The letters keep their case, and a dot at the end gives an empty text.
    const std::pair<const char*, const char*> names[] = {{"A.B.C", ""}, {"README", ""}, {".TXT", "TXT"},
                                                         {"LOG.", ""},  {".", ""},      {"L12.kxl", "kxl"}};
    for (const auto& [name, extension] : names) EXPECT_EQ(DeviceFile(name).extension(), extension) << name;

    const DeviceFile blank;
    EXPECT_EQ(blank.name(), "");
    EXPECT_EQ(blank.size(), 0);
    EXPECT_EQ(blank.creationDate().text(), "1900-01-01 00:00:00");
    // -1 marks a record without a place on the meter; a decoded address is an unsigned 32-bit
    // value and cannot be negative.
    EXPECT_EQ(blank.address(), -1);
    EXPECT_FALSE(blank.isFolder());
    EXPECT_TRUE(blank.exists());

    const DeviceFile report("REPORT.TXT", 1024, FileDateTime{2024, 3, 5, 7, 8, 10}, 9);
    // The prefix is set directly before the name, and the type comes from the name's extension.
    // Key order matters because the dumped text is compared whole.
    EXPECT_EQ(report.asDict("/").dump(),
              R"({"name":"/REPORT.TXT","size":1024,"dateCreated":"2024-03-05 07:08:10","type":"TXT"})");
    EXPECT_EQ(report.asDict()["name"], "REPORT.TXT");
    EXPECT_EQ(report.text(), "File: REPORT.TXT size: 1024, created at: 2024-03-05 07:08:10");
    // Size, date and address are set here and leave the hash unchanged, so records that share a
    // name but differ in size or date still hash alike.
    EXPECT_EQ(report.hash(), std::hash<std::string>{}("REPORT.TXT"));
}

TEST(FileRecords, EqualityWithPathTexts) {
    struct Case {
        const char* folder;
        const char* text;
        bool equal;
    };
    // A text is equal when it is the whole path or the bare name, letter for letter. A part of the
    // path, a missing or added leading slash, other case or a trailing blank makes it differ.
    const Case cases[] = {
        {"/DATA/2024", "/DATA/2024/REPORT.TXT", true},
        {"/DATA/2024", "REPORT.TXT", true},
        {"/DATA/2024", "DATA/2024/REPORT.TXT", false},
        {"/DATA/2024", "/2024/REPORT.TXT", false},
        {"/DATA/2024", "/REPORT.TXT", false},
        {"/DATA/2024", "report.txt", false},
        {"/DATA/2024", "/DATA/2024/REPORT.TXT ", false},
        {"DATA/2024", "DATA/2024/REPORT.TXT", true},
        {"DATA/2024", "REPORT.TXT", true},
        {"DATA/2024", "/DATA/2024/REPORT.TXT", false},
        {"/", "/REPORT.TXT", true},
        {"/", "REPORT.TXT", true},
        {"", "REPORT.TXT", true},
    };
    for (const auto& c : cases) {
        DeviceFile file("REPORT.TXT", 10, {}, 4);
        file.setPath(c.folder);
        EXPECT_EQ(file.equalsText(c.text), c.equal) << c.folder << " vs " << c.text;
    }
    EXPECT_EQ(filePathText("/DATA/2024", "REPORT.TXT"), "/DATA/2024/REPORT.TXT");
    // The root folder already ends in the separator, so no second slash is added; an empty folder
    // adds none at all.
    EXPECT_EQ(filePathText("/", "REPORT.TXT"), "/REPORT.TXT");
    EXPECT_EQ(filePathText("", "REPORT.TXT"), "REPORT.TXT");
}

TEST(FileRecords, EqualityWithRecordsAndRows) {
    const DeviceFile a("A.KXL", 10, FileDateTime{2024, 3, 5, 7, 8, 10}, 5);
    // Size, date and folder flag all differ, yet the records are equal: name and address decide.
    EXPECT_EQ(a, DeviceFile("A.KXL", 99, FileDateTime{2020, 1, 1, 0, 0, 0}, 5, true));
    EXPECT_NE(a, DeviceFile("A.KXL", 10, FileDateTime{2024, 3, 5, 7, 8, 10}, 6));
    EXPECT_EQ(NoneFile(), NoneFile());
    // An ordinary record named "None" with address -1 equals the none record by the same rule.
    EXPECT_EQ(NoneFile(), DeviceFile("None", 0, {}, -1));

    DeviceFile listed = a;
    // A row is matched by its full path, so the copy needs its folder; the original keeps its
    // empty path.
    listed.setPath("/DIR");
    struct Case {
        FileRowKey row;
        bool equal;
    } cases[] = {
        {{"/DIR/A.KXL", 10, "2024-03-05 07:08:10"}, true},
        {{"/DIR/A.KXL", 11, "2024-03-05 07:08:10"}, false},  // the file grew on the meter
        {{"/DIR/A.KXL", 10, "2024-03-05 07:08:12"}, false},
        {{"/A.KXL", 10, "2024-03-05 07:08:10"}, false},
        {{"/OTHER/A.KXL", 10, "not a date"}, false},  // the date is read only when path and size match
    };
    for (const auto& c : cases) EXPECT_EQ(listed.matchesRow(c.row), c.equal) << c.row.onDevicePath;
    // Path and size match here, so the date text is parsed, and the "T" makes it throw. The "not a
    // date" row above returns false because its path already differs.
    EXPECT_THROW(listed.matchesRow({"/DIR/A.KXL", 10, "2024-03-05T07:08:10"}), std::invalid_argument);
}

}  // namespace
}  // namespace orva
