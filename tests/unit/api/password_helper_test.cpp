#include "api/password_helper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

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

// Files written by hand or by checksum tools: the digest counts in either case, with white space
// around it; anything else matches no password.
TEST_F(PasswordStore, FileFormsOfTheDigest) {
    PasswordHelper store(dir / "password", defaultPassword);
    const std::string digest = PasswordHelper::digest("NewPass123");
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        bool holdsTheDigest;
    } cases[] = {
        {digest, true},         {digest + "\n", true},         {"  " + digest + "\r\n", true},
        {upper, true},          {digest + "  -\n", true},  // as sha256sum writes it
        {std::string(), false}, {digest.substr(0, 10), false}, {digest + "0", false},
        {"x" + digest, false},  {std::string(64, 'g'), false},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(store.isPasswordValid("NewPass123"), c.holdsTheDigest) << c.text;
        EXPECT_FALSE(store.isPasswordValid("Varquel406")) << c.text;
    }
}

// A link in place of the file is no password file: nobody gets in, the default password
// included, until the file is set anew.
TEST_F(PasswordStore, LinkInPlaceOfTheFileIsRefused) {
    const auto elsewhere = dir / "elsewhere";
    write("");
    std::ofstream(elsewhere) << PasswordHelper::digest("NewPass123");
    fs::remove(dir / "password");
    fs::create_symlink(elsewhere, dir / "password");
    PasswordHelper store(dir / "password", defaultPassword);
    EXPECT_ANY_THROW(store.isPasswordValid("NewPass123"));
    EXPECT_ANY_THROW(store.isPasswordValid("Varquel406"));
    store.savePassword("Fresh1234x");
    EXPECT_FALSE(fs::is_symlink(dir / "password"));
    EXPECT_TRUE(store.isPasswordValid("Fresh1234x"));
    std::ifstream in(elsewhere);
    std::string untouched;
    in >> untouched;
    EXPECT_EQ(untouched, PasswordHelper::digest("NewPass123"));
}

// Changes made at once with the right old password: one wins, the others are told the old
// password is wrong, and the password in force is the one the winner set.
TEST_F(PasswordStore, SimultaneousChangesOneSucceeds) {
    PasswordHelper store(dir / "password", defaultPassword);
    store.savePassword("OldPass123");
    constexpr int kChanges = 10;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<int> won(kChanges, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChanges; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go) std::this_thread::yield();
            won[i] = store.changePassword("OldPass123", "NewPass12" + std::to_string(i)) ? 1 : 0;
        });
    }
    while (ready < kChanges) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    int winners = 0;
    for (int i = 0; i < kChanges; ++i) {
        if (!won[i]) continue;
        ++winners;
        EXPECT_TRUE(store.isPasswordValid("NewPass12" + std::to_string(i)));
    }
    EXPECT_EQ(winners, 1);
    EXPECT_FALSE(store.isPasswordValid("OldPass123"));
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
        {"Abcdef1", false},   // 7 characters
        {"abcdefg1", false},  // no upper case
        {"ABCDEFG1", false},  // no lower case
        {"Abcdefgh", false},  // no digit
        {"\xC3\x84"
         "bcdefg1x",
         false},  // only upper-case letter outside A-Z
        {"Abc defg 1!", true},
        {"Abcdefg1\n", false},  // a trailing line feed could never be typed at login
        {"Abcd\nefg1", false},
        {"Abcdefg1\t", false},
        {"Abcdefg1\x7F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PasswordHelper::isValidNewPassword(c.text), c.accepted) << c.text;
}

}  // namespace
}  // namespace orva
