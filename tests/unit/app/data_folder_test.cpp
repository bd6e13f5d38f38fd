#include <gtest/gtest.h>

#include "app/entry.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

// Start-up looks at the data folder first: a missing one is made, and one that cannot be made or
// is no folder gives the one line of reason that the program prints before it exits with 1.
TEST(DataFolder, MadeWhenMissingElseTheReason) {
    test::TempDir dir;
    test::writeText(dir / "file", "x");
    struct Case {
        std::filesystem::path folder;
        const char* problem;  // nullptr: none
    } cases[] = {
        {dir.path(), nullptr},
        {dir / "new" / "data", nullptr},
        {dir / "file" / "data", "cannot be created"},
        {dir / "file", "is not a folder"},
    };
    for (const auto& c : cases) {
        const auto problem = dataFolderProblem(c.folder);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << *problem;
            EXPECT_TRUE(std::filesystem::is_directory(c.folder));
        } else {
            ASSERT_TRUE(problem) << c.folder;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
            EXPECT_NE(problem->find(c.folder.string()), std::string::npos) << *problem;
        }
    }
}

}  // namespace
}  // namespace orva
