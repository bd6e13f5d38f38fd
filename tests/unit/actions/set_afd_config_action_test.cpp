// "setAfdConfig" over the service's action table, a settings store on disk, a download store of a
// set size and a free-space probe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "unit/actions/settings_test_support.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;
using test::readAll;

constexpr std::uint64_t kMiB = 1048576;
// The reply for failures that have no message of their own. Here it is expected when Params is
// absent, when the settings file cannot be written and when the store cannot tell its size.
constexpr const char* kGeneric = "An unhandled error occurred during execution. Please try again!";

// The helpers read the live settings anew on each call and return them by value. A result kept in
// a variable is therefore a snapshot from before a request, while a new call shows what the
// request changed.
class AfdRequests : public test::SettingsRequests {
protected:
    Json setAfd(Json params) { return request("setAfdConfig", std::move(params)); }
    Json storage() const { return liveAfd()["storageClearing"]["storage"]; }
    Json date() const { return liveAfd()["storageClearing"]["date"]; }
};

TEST_F(AfdRequests, ALimitBelowTheStoreIsRefusedAndNothingIsSaved) {
    // This is 6 MiB, above each limit below: 5 mb is 5242880 bytes and 2.5 kb is 2560 bytes. Two
    // cases also carry a valid switch, which must be dropped together with the refused limit.
    store->size = 6291456;
    const Json before = live();
    struct Case {
        Json params;
        const char* message;
    };
    const Case cases[] = {
        {{{"storageLimit", 5}, {"storageLimitUnit", "mb"}, {"enabled", true}},
         "The selected size limit 5 mb is smaller than the size of the downloaded files 6291456 bytes. Please "
         "remove files first to change the limit."},
        // "MB" is the same unit as "mb": 5 MiB, not 5 GiB.
        {{{"storageLimit", 5}, {"storageLimitUnit", "MB"}, {"deleteAfterDownload", true}},
         "The selected size limit 5 MB is smaller than the size of the downloaded files 6291456 bytes. Please "
         "remove files first to change the limit."},
        {{{"storageLimit", 2.5}, {"storageLimitUnit", "kb"}},
         "The selected size limit 2.5 kb is smaller than the size of the downloaded files 6291456 bytes. Please "
         "remove files first to change the limit."},
    };
    for (const auto& c : cases) {
        const Json reply = setAfd(c.params);
        EXPECT_EQ(reply["Status"], "error");
        EXPECT_EQ(reply["StatusMessage"], c.message);
    }
    EXPECT_EQ(live(), before);
    // Building the settings store does not write config.json, so its absence shows that no refused
    // request got as far as saving.
    EXPECT_FALSE(fs::exists(data_ / "config.json"));
}

TEST_F(AfdRequests, AcceptedLimitsAreStoredLowerCased) {
    // 6 mb is 6 * 1048576 = 6291456 bytes, exactly the size of the store. A limit is refused when
    // it is smaller than the store, not when it is equal.
    store->size = 6 * kMiB;
    ASSERT_EQ(setAfd({{"storageLimit", 6}, {"storageLimitUnit", "mb"}})["Status"], "ok");  // equal is enough
    EXPECT_EQ(storage()["value"], 6);
    ASSERT_EQ(setAfd({{"storageLimit", 7},
                      {"storageLimitUnit", "MB"},
                      {"storageTimeLimit", 30},
                      {"storageTimeUnit", "DAYS"}})["Status"],
              "ok");
    EXPECT_EQ(storage()["unit"], "mb");
    EXPECT_EQ(storage()["value"], 7);
    // The whole object is compared, so the switch that was not sent is shown to keep its false
    // while value and unit change.
    EXPECT_EQ(date(), Json::parse(R"({"value":30,"unit":"days","enabled":false})"));
    // The saved file and the settings in memory must agree after an accepted request.
    EXPECT_EQ(Json::parse(fileText())["app"]["autoDownload"], liveAfd());
}

TEST_F(AfdRequests, WrongValuesAreRefusedBeforeAnythingChanges) {
    const Json before = live();
    struct Case {
        Json params;
        const char* message;
    };
    // Types are strict: true is no number, 1 and "yes" are no switches, and "5" is no limit. A
    // unit that is not a text is printed as JSON in the message. 2024-02-30 has the right form but
    // is no calendar day, and 2024-01-01 lacks the time. The last case also sends a valid switch,
    // which must not be applied when the filter is refused.
    const Case cases[] = {
        {{{"storageLimit", 1}, {"storageLimitUnit", "tb"}},
         "The \"storageLimitUnit\" parameter must be gb, mb or kb, not tb"},
        {{{"storageTimeLimit", 2}, {"storageTimeUnit", "weeks"}},
         "The \"storageTimeUnit\" parameter must be days, not weeks"},
        {{{"storageLimit", -1}, {"storageLimitUnit", "gb"}},
         "The \"storageLimit\" parameter must be a positive number"},
        {{{"storageLimit", "5"}, {"storageLimitUnit", "gb"}},
         "The \"storageLimit\" parameter must be a positive number"},
        {{{"storageLimit", true}, {"storageLimitUnit", "gb"}},
         "The \"storageLimit\" parameter must be a positive number"},
        {{{"storageLimitUnit", Json::array({1})}}, "The \"storageLimitUnit\" parameter must be gb, mb or kb, not [1]"},
        {{{"enabled", "yes"}}, "The \"enabled\" parameter must be true or false"},
        {{{"deleteAfterDownload", 1}}, "The \"deleteAfterDownload\" parameter must be true or false"},
        {{{"enableDateClearing", "false"}}, "The \"enableDateClearing\" parameter must be true or false"},
        {{{"path", 5}}, "The \"path\" parameter must be a non-empty text"},
        {{{"filters", "wav"}}, "The \"filters\" parameter must be an object"},
        {{{"filters", {{"fileTypes", {"wav", 3}}}}},
         "The \"filters\" parameter: \"fileTypes\" must be a list of texts"},
        {{{"filters", {{"devices", {"a", 1.5}}}}},
         "The \"filters\" parameter: \"devices\" must be a list of texts or integers"},
        {{{"filters", {{"startDate", "2024-02-30 00:00:00"}}}},
         "The \"filters\" parameter: \"startDate\" must be \"\" or a date as %Y-%m-%d %H:%M:%S"},
        {{{"enabled", true}, {"filters", {{"startDate", "2024-01-01"}}}},
         "The \"filters\" parameter: \"startDate\" must be \"\" or a date as %Y-%m-%d %H:%M:%S"},
    };
    for (const auto& c : cases) {
        const Json reply = setAfd(c.params);
        EXPECT_EQ(reply["Status"], "error") << c.params.dump();
        EXPECT_EQ(reply["StatusMessage"], c.message) << c.params.dump();
    }
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(fs::exists(data_ / "config.json"));
    // A request without Params is not treated like one with an empty object: it ends in the
    // general error, while the empty object is accepted and saved.
    EXPECT_EQ(call({{"Request", "setAfdConfig"}})["StatusMessage"], kGeneric);
}

TEST_F(AfdRequests, ValuesLeftOutOrHalfGivenKeepWhatIsStored) {
    const Json storageBefore = storage(), dateBefore = date();
    // A limit and its unit count only as a pair. If "kb" were taken alone, a stored 10 gb would
    // turn into 10 kb. A limit of 0 counts as not given, unlike -1, which is refused, and so do an
    // empty path and a null switch.
    const Json cases[] = {
        Json::object(),
        {{"storageLimit", 0}, {"storageLimitUnit", "mb"}},
        {{"storageLimit", 5}},
        {{"storageLimitUnit", "kb"}},
        {{"storageTimeLimit", 30}},
        {{"storageTimeUnit", "days"}},
        {{"path", ""}, {"enabled", nullptr}},
    };
    for (const auto& params : cases) {
        ASSERT_EQ(setAfd(params)["Status"], "ok") << params.dump();
        EXPECT_EQ(storage(), storageBefore) << params.dump();
        EXPECT_EQ(date(), dateBefore) << params.dump();
        // Saved every time, with the same content.
        EXPECT_EQ(fileText(), settingsFileText(live()));
    }
    // The three switches are independent of each other: date clearing goes on while the main
    // switch is sent as false, and storage clearing, which was not sent, stays off.
    ASSERT_EQ(setAfd({{"enableDateClearing", true}, {"enabled", false}})["Status"], "ok");
    EXPECT_EQ(date()["enabled"], true);
    EXPECT_EQ(storage()["enabled"], false);
    EXPECT_EQ(liveAfd()["enabled"], false);
    ASSERT_EQ(setAfd({{"enableStorageClearing", true}})["Status"], "ok");
    EXPECT_EQ(storage()["enabled"], true);
    // Turning on storage clearing must not reset the date clearing turned on by the request
    // before.
    EXPECT_EQ(date()["enabled"], true);
}

TEST_F(AfdRequests, AFilterSentReplacesTheFilterWithDefaultsForWhatItLeavesOut) {
    // The device list may mix texts and integers, and 29 February is accepted because 2024 is a
    // leap year.
    ASSERT_EQ(
        setAfd({{"filters",
                 {{"fileTypes", {"wav"}}, {"devices", {"50001", 7}}, {"startDate", "2024-02-29 23:59:59"}}}})["Status"],
        "ok");
    // Only the file types are sent now. The devices and the start date from the first request must
    // go back to empty instead of being merged in.
    ASSERT_EQ(setAfd({{"filters", {{"fileTypes", {"txt"}}}}})["Status"], "ok");
    EXPECT_EQ(liveAfd()["filters"], Json::parse(R"({"fileTypes":["txt"],"devices":[],"startDate":""})"));
}

TEST_F(AfdRequests, ShortFreeSpaceWarnsEvenWithTheLimitOff) {
    const Json warning = Json::array({"Storage clearing may be required to free up space for downloads."});
    store->size = 2 * kMiB;
    // What the store already holds counts towards the limit, so the free space needed is
    // 10737418240 - 2097152 = 10735321088 bytes. The probe reports 10735321087.
    freeSpace = 10ull * 1073741824 - 2 * kMiB - 1;  // one byte short of the default 10 gb
    Json reply = setAfd(Json::object());
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_EQ(reply["Warnings"], warning);
    // Calling back() on an empty vector is undefined, so the test has to stop here if the probe
    // was never asked.
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed.back(), fs::path(liveAfd()["path"].get<std::string>()));

    // Exactly the needed amount is enough, so the warning goes away.
    freeSpace += 1;
    reply = setAfd(Json::object());
    EXPECT_FALSE(reply.contains("Warnings")) << reply.dump();

    // From here on the probe throws. The free-space check is advisory: its failure is logged,
    // gives no warning and does not keep the settings from being changed.
    freeSpaceError = "no such folder";
    reply = setAfd({{"enabled", true}});
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_FALSE(reply.contains("Warnings"));
    EXPECT_EQ(liveAfd()["enabled"], true);
    EXPECT_NE(logText().find(" - ERROR - Error checking storage space:  no such folder"), std::string::npos);
}

// Never in the service's own folders either: the pages' static files are served without a login,
// the logs bundled, the certificates and the update folder used as they lie. Before, "static" was
// taken, and every stored meter file served to anyone.
TEST_F(AfdRequests, TheDownloadFolderStaysBelowTheDataFolderOrOnAMount) {
    // Three links stand inside the data folder: one leads out of it, one to an ordinary folder in
    // it and one to a folder of the service. The text of a path alone cannot tell them apart, so
    // the request has to resolve links before it decides.
    fs::create_directories(dir_ / "outside");
    fs::create_symlink(dir_ / "outside", data_ / "link-out");
    fs::create_directories(data_ / "real");
    fs::create_symlink(data_ / "real", data_ / "link-in");
    fs::create_directories(data_ / "static");
    fs::create_symlink(data_ / "static", data_ / "link-static");
    constexpr const char* kOwn = "must not be or lie inside";
    struct Case {
        std::string path;
        std::string stored;  // empty: refused
        // Looked at when stored is empty. Cases that hit one of the service's own folders replace
        // it with kOwn.
        const char* refusal = "must lie below the data folder or on a drive mounted below /media or /mnt";
    };
    // Relative paths start at the data folder, even after an earlier case has moved the download
    // folder. The resolved path is what gets stored: a/b/../c becomes a/c and link-in/x becomes
    // real/x. The data folder itself and /mnt itself are refused. Reserved names match as a whole
    // first component, so staticx and afd/static are accepted while static/afd is not.
    const Case cases[] = {
        {"afd2", (data_ / "afd2").string()},
        {(data_ / "a/b/../c").string(), (data_ / "a/c").string()},
        {"link-in/x", (data_ / "real/x").string()},
        {"/etc", ""},
        {"..", ""},
        {".", ""},
        {"afd/../../x", ""},
        {"link-out", ""},
        {"link-out/deeper", ""},
        {"/mnt", ""},
        {"/media/not-a-mount-" + std::to_string(::getpid()), ""},
        {"static", "", kOwn},
        {"static/afd", "", kOwn},
        {(data_ / "templates").string(), "", kOwn},
        {"link-static/x", "", kOwn},
        {"logs", "", kOwn},
        {"logs/../logs/afd", "", kOwn},
        {"certificates", "", kOwn},
        {update_path().string(), "", kOwn},
        {"staticx", (data_ / "staticx").string()},
        {"afd/static", (data_ / "afd/static").string()},
    };
    for (const auto& c : cases) {
        const Json reply = setAfd({{"path", c.path}});
        if (c.stored.empty()) {
            EXPECT_EQ(reply["Status"], "error") << c.path;
            // The message is searched for a part, since the two kinds of refusal must be told
            // apart and not merely counted as errors.
            EXPECT_NE(reply.value("StatusMessage", "").find(c.refusal), std::string::npos) << c.path << reply.dump();
        } else {
            EXPECT_EQ(reply["Status"], "ok") << c.path << reply.dump();
            EXPECT_EQ(liveAfd()["path"], c.stored) << c.path;
        }
    }
}

TEST_F(AfdRequests, AFolderOnAFileSystemMountedBelowARootIsAccepted) {
    struct stat shm {
    }, dev{};
    // Different device numbers show that /dev/shm is a file system of its own. Without such a
    // mount there is nothing to accept, so the test is skipped.
    if (::stat("/dev/shm", &shm) != 0 || ::stat("/dev", &dev) != 0 || shm.st_dev == dev.st_dev)
        GTEST_SKIP() << "/dev/shm is no mount here";
    // The roots are handed to the actions when the dispatcher is built, so the change needs a new
    // build() to take effect.
    mountRoots = {"/dev"};
    build();
    const std::string folder = "/dev/shm/orva-afd-" + std::to_string(::getpid());
    EXPECT_EQ(setAfd({{"path", folder}})["Status"], "ok");
    EXPECT_EQ(liveAfd()["path"], folder);
    // This path lies below the same root but on no mount of its own. Being below a root is
    // therefore not enough.
    EXPECT_EQ(setAfd({{"path", "/dev/orva-not-mounted"}})["Status"], "error");
}

TEST_F(AfdRequests, AFailedSaveOrStoreQueryLeavesTheLiveSettings) {
    // A folder stands where the settings file should be written, so the save fails after the
    // values themselves have passed.
    std::filesystem::create_directories(data_ / "blocked");
    build(data_ / "blocked");
    const Json before = live();
    EXPECT_EQ(setAfd({{"enabled", true}})["StatusMessage"], kGeneric);
    EXPECT_EQ(live(), before);

    // Back to the usual file. Nothing was saved so far, so the new store starts from the same
    // defaults and can still be compared with the earlier snapshot.
    build();
    store->failing = true;
    // The store is asked for its size because a full limit is given. When that query throws, the
    // switch sent along with it must not be applied either.
    EXPECT_EQ(setAfd({{"storageLimit", 5}, {"storageLimitUnit", "gb"}, {"enabled", true}})["StatusMessage"], kGeneric);
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(fs::exists(data_ / "config.json"));
}

}  // namespace
}  // namespace orva
