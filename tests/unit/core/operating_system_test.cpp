/*
 * Checks that system names and OsKind values map to each other, first on fixed names and then on
 * the machine running the test. The last test therefore passes on a Linux host only.
 */
#include <gtest/gtest.h>

#include "core/operating_system.hpp"

namespace orva {
namespace {

// An unknown name is no error: it becomes Other, and the text is kept as given, so "freebsd" can
// still be shown.
TEST(OperatingSystem, NamesParseToTheirKindAndKeepTheirText) {
    const struct {
        const char* name;
        OsKind kind;
    } cases[] = {
        {"linux", OsKind::Linux},
        {"darwin", OsKind::Darwin},
        {"windows", OsKind::Windows},
        {"freebsd", OsKind::Other},
        {"", OsKind::Other},
        // Names arrive lower-case; uname's own spelling is lowered before it is parsed.
        {"Linux", OsKind::Other},
    };
    for (const auto& c : cases) {
        const OperatingSystem os = OperatingSystem::parse(c.name);
        EXPECT_EQ(os.kind, c.kind) << c.name;
        EXPECT_EQ(os.name, c.name);
        EXPECT_TRUE(os.is(c.kind)) << c.name;
    }
}

TEST(OperatingSystem, EachKnownKindCarriesTheNameThatParsesBackToIt) {
    // Other is left out because many names parse to it, so it has no single name to return to.
    for (const OsKind kind : {OsKind::Linux, OsKind::Windows, OsKind::Darwin}) {
        const OperatingSystem os = OperatingSystem::of(kind);
        EXPECT_EQ(os.kind, kind);
        EXPECT_EQ(OperatingSystem::parse(os.name), os) << os.name;
    }
    EXPECT_EQ(OperatingSystem::of(OsKind::Other), OperatingSystem{});
}

TEST(OperatingSystem, TheRunningSystemIsReadFromUnameLowerCase) {
    // uname reports "Linux", which parse() would take as Other; equality here shows that the name
    // was lowered first, while runningSystemNames() keeps the original spelling.
    EXPECT_EQ(runningOperatingSystem(), OperatingSystem::of(OsKind::Linux));
    const SystemNames names = runningSystemNames();
    EXPECT_EQ(names.system, "Linux");
    EXPECT_FALSE(names.release.empty());
    EXPECT_FALSE(names.machine.empty());
}

}  // namespace
}  // namespace orva
