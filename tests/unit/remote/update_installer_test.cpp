/*
 * Runs UpdateInstaller against a stub manifest server and real shell scripts in a temporary
 * folder. SetUp() builds a state in which installing would work but for an elevation program, and
 * each test then adds a fake one or breaks a condition. The scripts write their arguments to
 * files, which show what was started and how. A successful install() also asks the finish manager
 * to end the service after exitDelay, so tests check both the files and the exit request. Options
 * go in at construction and have to be set before make().
 */
#include "remote/update_installer.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/command_runner.hpp"
#include "core/finish_program_manager.hpp"
#include "sim/log_capture.hpp"
#include "unit/remote/update_test_support.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsStub;

const std::string kManifest = std::string(test::kUpdatePath) + "/update.json";

// Gives the digest as lower-case hex, two digits a byte, so 32 bytes become 64 characters. The
// case matters, because the installer refuses the same digest in capitals.
std::string sha256Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        // The width of two keeps leading zeros: byte 10 gives "0a". With the closing null that
        // fills the three chars of pair.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class UpdateInstallerTest : public ::testing::Test {
protected:
    // The updater, the version file and the manifest agree with each other here, so a test that
    // spoils one of them knows which check should answer.
    void SetUp() override {
        fs::create_directories(folder);
        fs::create_directories(bin);
        fs::create_directories(destination);
        writeUpdater(updaterScript);
        test::writeText(folder / "version", "1.1.0");
        offer("1.1.0", sha256Of(updaterScript));
        options.finish = &finish;
        options.runner = &runner;
        // The search covers this folder alone, so the machine's real sudo or pkexec is not found,
        // and with no fake in it there is no way to elevate.
        options.searchPath = bin.string();
        options.destination = destination;
        options.exitDelay = 300ms;
    }

    void writeUpdater(const std::string& content) {
        test::writeText(folder / "updater", content);
        fs::permissions(folder / "updater", fs::perms(0755));
    }
    void offer(const std::string& version, const Json& hash) {
        Json entry = {{"url", "https://127.0.0.1/p.zip"}};
        // A null hash leaves the key out altogether, which is how a test offers an entry without a
        // digest.
        if (!hash.is_null()) entry["updaterHash"] = hash;
        stub.set(kManifest, test::manifestFor(version, entry).dump());
    }
    // A shell line that records `name` and the arguments, one a line, in "<name>.args": written
    // beside it and renamed, so the file is whole once it is there.
    std::string recordLine(const std::string& name) const {
        const std::string file = (home / (name + ".args")).string();
        // The shell's printf repeats its format for every argument, which puts the name and each
        // argument on a line of their own.
        return "printf '%s\\n' " + name + " \"$@\" > '" + file + ".part' && mv '" + file + ".part' '" + file + "'\n";
    }
    // A stand-in elevation program that records its name and arguments and ends with `status`.
    void fake(const std::string& name, int status = 0) {
        test::writeText(bin / name, "#!/bin/sh\n" + recordLine(name) + "exit " + std::to_string(status) + "\n");
        fs::permissions(bin / name, fs::perms(0755));
    }
    // What a fake program or the updater recorded, once it has (late on a busy machine).
    std::string recorded(const std::string& name) {
        const auto file = home / (name + ".args");
        // Tries for up to 3000 times 10 ms, 30 seconds, and returns as soon as the file is there.
        for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
        return test::readAll(file);
    }
    std::unique_ptr<UpdateInstaller> make(UpdatePlatform platform = {OperatingSystem::of(OsKind::Linux), "x64", ""}) {
        return std::make_unique<UpdateInstaller>(test::stubSetup(stub, folder, "1.0.0", std::move(platform)), options);
    }
    // The text of the error `install()` throws; empty when it throws none.
    std::string failure(UpdateInstaller& installer) {
        try {
            installer.install();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    void expectNothingStarted() {
        // Sleeps past the moment a wrongly requested exit would fall due: with the usual 300 ms
        // delay the checks come after 500 ms.
        std::this_thread::sleep_for(options.exitDelay + 200ms);
        EXPECT_FALSE(fs::exists(home / "sudo.args"));
        EXPECT_FALSE(fs::exists(home / "updater.args"));
        EXPECT_FALSE(finish.exitRequested());
    }

    HttpsStub stub;
    test::TempDir home{"orva-install"};
    fs::path folder = home / "update";
    fs::path bin = home / "bin";
    fs::path destination = home / "opt" / "orvalink";
    // Has to come after home, because recordLine() builds the file's path from it.
    const std::string updaterScript = "#!/bin/sh\n" + recordLine("updater");
    PosixCommandRunner runner;
    LoggerClass& log = logger();
    // Takes runner and log in its initialiser, so both have to be declared above it.
    FinishProgramManager finish{RestartPlatform{}, runner, [](std::chrono::milliseconds) {}, log};
    UpdateInstallerOptions options;
};

// With both programs present sudo is preferred. It gets the updater's path and the destination as
// its two arguments.
TEST_F(UpdateInstallerTest, SudoStartsTheUpdaterAndTheServiceEndsASecondLater) {
    fake("sudo");
    fake("pkexec");
    options.exitDelay = 1s;
    const auto installer = make();
    const auto started = std::chrono::steady_clock::now();
    installer->install();
    EXPECT_EQ(recorded("sudo"), "sudo\n" + (folder / "updater").string() + "\n" + destination.string() + "\n");
    EXPECT_FALSE(fs::exists(home / "pkexec.args"));
    EXPECT_TRUE(finish.waitForExit(5s));
    // Timed from before install(), with 100 ms of slack below the one-second delay.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

TEST_F(UpdateInstallerTest, PkexecServesWithoutSudo) {
    fake("pkexec");
    const auto installer = make();
    installer->install();
    EXPECT_EQ(recorded("pkexec"), "pkexec\n" + (folder / "updater").string() + "\n" + destination.string() + "\n");
    EXPECT_TRUE(finish.waitForExit(5s));
}

TEST_F(UpdateInstallerTest, WithoutAWayToElevateNothingStarts) {
    const auto installer = make();
    EXPECT_EQ(failure(*installer), "No method to elevate privileges (need pkexec or sudo)");
    expectNothingStarted();
    // The same installer finds a sudo that appeared after its construction, so the search is made
    // at each install().
    fake("sudo");
    EXPECT_EQ(failure(*installer), "") << "the failed attempt freed the guard";
}

// A service that already has the rights bypasses the sudo in the search path, and the updater gets
// the destination as its sole argument.
TEST_F(UpdateInstallerTest, ARootServiceStartsTheUpdaterItself) {
    fake("sudo");
    options.administrator = true;
    const auto installer = make();
    installer->install();
    EXPECT_EQ(recorded("updater"), "updater\n" + destination.string() + "\n");
    EXPECT_FALSE(fs::exists(home / "sudo.args"));
    EXPECT_TRUE(finish.waitForExit(5s));
}

TEST_F(UpdateInstallerTest, AnUpdaterThatDoesNotMatchTheManifestIsNotStarted) {
    fake("sudo");
    const std::string good = sha256Of(updaterScript);
    struct Case {
        const char* label;
        Json hash;
        std::string updater;
    };
    const Case cases[] = {
        {"one byte changed", good, updaterScript.substr(0, updaterScript.size() - 1) + "#"},
        {"upper-case digest", upper(good), updaterScript},
        {"no digest", nullptr, updaterScript},
        {"digest no text", 42, updaterScript},
    };
    for (const auto& c : cases) {
        offer("1.1.0", c.hash);
        writeUpdater(c.updater);
        EXPECT_EQ(failure(*make()), "Error checking checksum") << c.label;
    }
    expectNothingStarted();
}

TEST_F(UpdateInstallerTest, ServerAndFolderFailures) {
    fake("sudo");
    stub.set(kManifest, test::StubRoute{500, "<html>Internal error</html>", {}, {}, {}, {}});
    const std::string page = failure(*make());
    EXPECT_FALSE(page.empty());
    EXPECT_NE(page, "Update server is unavailable") << "an error page fails at the parse";

    // The platform is listed but holds nothing for x64.
    stub.set(kManifest, Json{{"version", "1.1.0"}, {"platforms", {{"linux", {}}}}}.dump());
    EXPECT_FALSE(failure(*make()).empty()) << "no entry for the architecture";

    // Made while the folder still exists, because the constructor would create it again. The
    // manifest is still the one without an entry, so the folder is checked before the entry.
    const auto installer = make();
    fs::remove_all(folder);
    EXPECT_EQ(failure(*installer), "Error update path");
    EXPECT_FALSE(fs::exists(folder)) << "the request does not make the folder again";

    fs::create_directories(folder);
    stub.stop();
    sim::LogCapture log;
    // The folder is now empty, yet the error is the server's: the manifest is asked for before a
    // missing updater or version file is reported.
    EXPECT_EQ(failure(*installer), "Update server is unavailable");
    EXPECT_TRUE(log.contains("Error verifying update ")) << log.text();
    expectNothingStarted();
}

TEST_F(UpdateInstallerTest, OnlyANewerOfferedPackageIsInstalled) {
    fake("sudo");
    test::writeText(folder / "version", "1.0.9");
    EXPECT_EQ(failure(*make()), "The downloaded package is not the offered version");
    fs::remove(folder / "version");
    EXPECT_EQ(failure(*make()), "The downloaded package is not the offered version");
    // The trailing newline is ignored: the stored text matches the offered 1.0.0 and passes the
    // first check, then fails because the running version is 1.0.0 too.
    test::writeText(folder / "version", "1.0.0\n");
    offer("1.0.0", sha256Of(updaterScript));
    EXPECT_EQ(failure(*make()), "No newer version to install");
    expectNothingStarted();
}

TEST_F(UpdateInstallerTest, AnUpdaterThatIsNotPlainlyOursIsNotStarted) {
    fake("sudo");
    // A link to a matching copy.
    test::writeText(home / "copy", updaterScript);
    // The link leads to a file with the right bytes, so the digest alone would accept it; being a
    // link is what has to stop it.
    fs::remove(folder / "updater");
    fs::create_symlink(home / "copy", folder / "updater");
    EXPECT_FALSE(failure(*make()).empty()) << "link";

    // The link goes first, as writing through it would change the copy and leave the link in
    // place.
    fs::remove(folder / "updater");
    writeUpdater(updaterScript);
    // 0775 adds write access for the group, and that alone is enough for a refusal.
    fs::permissions(folder / "updater", fs::perms(0775));
    EXPECT_EQ(failure(*make()), "The updater may be changed by other users");

    // Only root can give a file to another user, so this part is skipped otherwise. The mode goes
    // back to 0755 first, so that the earlier refusal does not answer in its place.
    if (::geteuid() == 0) {
        fs::permissions(folder / "updater", fs::perms(0755));
        ASSERT_EQ(::chown((folder / "updater").c_str(), 65534, 65534), 0);
        EXPECT_EQ(failure(*make()), "The updater does not belong to the service's user");
    }
    expectNothingStarted();
}

TEST_F(UpdateInstallerTest, AnUpdaterSwappedAfterHashingIsNotStarted) {
    fake("sudo");
    // The hook runs between the digest check and the start. The rename puts a different file with
    // a correct mode under the same path, so a digest taken earlier says nothing about it.
    options.afterHashing = [this] {
        test::writeText(home / "other", "#!/bin/sh\necho evil\n");
        fs::permissions(home / "other", fs::perms(0755));
        fs::rename(home / "other", folder / "updater");
    };
    EXPECT_EQ(failure(*make()), "The updater changed after it was checked");
    expectNothingStarted();
}

TEST_F(UpdateInstallerTest, OneInstallationAtATime) {
    fake("sudo");
    // Keeps the service waiting to end while the second call comes. The fake sudo has an exit
    // status of 0, and a successful start does not free the guard.
    options.exitDelay = 2s;
    const auto installer = make();
    installer->install();
    try {
        installer->install();
        FAIL();
    } catch (const UpdateRefusal& e) {
        EXPECT_STREQ(e.what(), "An update installation is already under way");
    }
    EXPECT_TRUE(finish.waitForExit(5s));
}

TEST_F(UpdateInstallerTest, AnElevationThatFailedAtOnceCancelsTheExit) {
    fake("sudo", 1);
    sim::LogCapture log;
    const auto installer = make();
    installer->install();
    // Waits 300 ms plus 700 ms, well past the point at which the exit would have come if the
    // failed start had not cancelled it.
    EXPECT_FALSE(finish.waitForExit(options.exitDelay + 700ms));
    EXPECT_TRUE(log.contains(" - ERROR - The updater's elevated start ended with status 1")) << log.text();
    fake("sudo", 0);
    EXPECT_EQ(failure(*installer), "") << "the guard is free again";
    EXPECT_TRUE(finish.waitForExit(5s));
}

TEST_F(UpdateInstallerTest, TheGatewayChecksAgainstTheKd72Entry) {
    fake("sudo");
    // The x64 entry carries a digest that cannot match, so checking against the wrong entry would
    // make install() throw and the test fail.
    Json manifest = test::manifestFor("1.1.0", {{"updaterHash", "0000"}}, {{"updaterHash", sha256Of(updaterScript)}});
    stub.set(kManifest, manifest.dump());
    const auto installer = make({OperatingSystem::of(OsKind::Linux), std::nullopt, "KD72-0042"});
    installer->install();
    EXPECT_TRUE(finish.waitForExit(5s));
}

TEST_F(UpdateInstallerTest, ConstructionMakesTheFolderOrLeavesTheRequestToFail) {
    fs::remove_all(folder);
    const auto installer = make();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(installer->updaterPath(), folder / "updater");
    // The updater's place depends on the platform: the name gains .exe for Windows, and on Darwin
    // with a running bundle it lies inside that bundle and not in the update folder.
    EXPECT_EQ(make({OperatingSystem::of(OsKind::Windows), "x64", ""})->updaterPath(), folder / "updater.exe");
    EXPECT_THROW(make({OperatingSystem::parse("plan9"), "x64", ""}), std::runtime_error);
    options.runningBundle = "/Applications/OrvaLINK.app";
    EXPECT_EQ(make({OperatingSystem::of(OsKind::Darwin), "arm64", ""})->updaterPath(),
              fs::path("/Applications/OrvaLINK.app/Contents/MacOS/updater"));

    fs::remove_all(folder);
    // With a file in its place the folder cannot be made. The constructor does not throw for that,
    // and the error appears when install() is called.
    test::writeText(folder, "a file in the folder's place");
    const auto blocked = make();
    EXPECT_EQ(failure(*blocked), "Error update path");
}

}  // namespace
}  // namespace orva
