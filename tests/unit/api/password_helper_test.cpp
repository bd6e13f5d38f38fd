#include "api/password_helper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "unit/api/no_file_growth.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;

class PasswordStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("orva-password-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }
    std::string content() const {
        std::ifstream in(dir / "password", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void write(const std::string& text) { std::ofstream(dir / "password", std::ios::binary) << text; }

    fs::path dir;
    const std::string defaultPassword = "Varquel406";
};

TEST_F(PasswordStore, DefaultPasswordWhileNoFile) {
    PasswordHelper store(dir / "password", defaultPassword);
    EXPECT_TRUE(store.isPasswordValid("Varquel406"));
    EXPECT_FALSE(store.isPasswordValid("varquel406"));
    EXPECT_FALSE(store.isPasswordValid("Varquel406 "));
    EXPECT_FALSE(store.isPasswordValid(""));
}

TEST_F(PasswordStore, SavedDigestFileFormatAndMode) {
    PasswordHelper store(dir / "password", defaultPassword);
    store.savePassword("NewPass123");
    EXPECT_TRUE(std::regex_match(content(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(content(), PasswordHelper::digest("NewPass123"));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "password").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(store.isPasswordValid("NewPass123"));
    EXPECT_FALSE(store.isPasswordValid("Varquel406"));
    // Another store sees it at once: nothing is cached.
    EXPECT_TRUE(PasswordHelper(dir / "password", defaultPassword).isPasswordValid("NewPass123"));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    fs::remove(dir / "password");
    EXPECT_TRUE(store.isPasswordValid("Varquel406"));
    store.resetPassword();
    EXPECT_TRUE(fs::exists(dir / "password"));
    EXPECT_TRUE(store.isPasswordValid("Varquel406"));
}

TEST_F(PasswordStore, ForeignFileContentMatchesNoPassword) {
    PasswordHelper store(dir / "password", defaultPassword);
    const std::string digest = PasswordHelper::digest("NewPass123");
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& text : {digest + "\n", upper, std::string(), digest.substr(0, 10)}) {
        write(text);
        EXPECT_FALSE(store.isPasswordValid("NewPass123")) << text;
        EXPECT_FALSE(store.isPasswordValid("Varquel406")) << text;
    }
}

TEST_F(PasswordStore, FailedSaveKeepsThePasswordInForce) {
    PasswordHelper store(dir / "password", defaultPassword);
    store.savePassword("OldPass123");
    {
        test::NoFileGrowth diskFull;
        EXPECT_ANY_THROW(store.savePassword("NewPass123"));
    }
    EXPECT_TRUE(store.isPasswordValid("OldPass123"));
    EXPECT_EQ(content(), PasswordHelper::digest("OldPass123"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temp left
}

TEST_F(PasswordStore, UnreadableFileIsAnError) {
    fs::create_directories(dir / "password");
    PasswordHelper store(dir / "password", defaultPassword);
    EXPECT_ANY_THROW(store.isPasswordValid("x"));
}

TEST(NewPasswordRule, Table) {
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"Abcdefg1", true},
        {"Abcdef1", false},            // 7 characters
        {"abcdefg1", false},           // no upper case
        {"ABCDEFG1", false},           // no lower case
        {"Abcdefgh", false},           // no digit
        {"\xC3\x84" "bcdefg1x", false}, // only upper-case letter outside A-Z
        {"Abc defg 1!", true},
        {"Abcdefg1\n", false},         // a trailing line feed could never be typed at login
        {"Abcd\nefg1", false},
        {"Abcdefg1\t", false},
        {"Abcdefg1\x7F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PasswordHelper::isValidNewPassword(c.text), c.accepted) << c.text;
}

}  // namespace
}  // namespace orva
