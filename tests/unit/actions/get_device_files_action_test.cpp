// "getFileList" over simulated meters: selection, modes, filters and per-meter failures.
#include <gtest/gtest.h>

#include "actions/get_device_files_action.hpp"
#include "files/folder_parser.hpp"
#include "unit/actions/file_request_rig.hpp"

namespace orva {
namespace {

using test::json;

// Two meters with files and a weather station without any. The first meter's files have creation
// times on three successive days, which the date filters need, and one of them lies in a folder,
// which the tree mode and the list order need.
class GetFileListTest : public ::testing::Test {
protected:
    void SetUp() override {
        first = rig.meter("34567");
        second = rig.meter("45678");
        rig.fleet.addWeatherStation();
        addFile(first, "/A.KXL", 2024, 3, 5, 7, 8, 10);
        addFile(first, "/DIR/B.KXL", 2024, 3, 6, 8, 0, 0);
        addFile(first, "/C.KXT", 2024, 3, 4, 0, 0, 0);
        addFile(second, "/Z.KXL", 2024, 1, 1, 0, 0, 0);
        // Forgets the commands recorded during setup, so that later checks see only what a request
        // sends.
        rig.fleet.clearCommands();
    }
    static void addFile(const std::shared_ptr<sim::SimMeter>& meter, const std::string& path, int y, int mo, int d,
                        int h, int mi, int s) {
        meter->withFileSystem([&](sim::SimFileSystem& fs) {
            // Each file is 10 bytes long; only path and creation time differ between them.
            sim::addSimFile(fs, path, std::make_shared<sim::PatternContent>(10), sim::SimCreated{y, mo, d, h, mi, s});
        });
    }
    json request(json params) { return test::run(action, test::withParams(std::move(params))); }
    static std::vector<std::string> names(const json& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f["name"]);
        return out;
    }

    test::FileRig rig;
    std::shared_ptr<sim::SimMeter> first, second;
    // Must stay below `rig`, because members are initialised in the order of declaration and this
    // one uses the rig. It is built before SetUp adds the meters, so the listing has to look at
    // the fleet when a request runs.
    GetDeviceFiles action{rig.fleet.listing(), rig.readTimes.recorder()};
};

TEST_F(GetFileListTest, EveryMeterAsAFlatListByDefault) {
    const json reply = test::run(action, json::object());
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    ASSERT_EQ(reply["Response"].size(), 2u);  // meters only: the weather station has no files
    const json& one = reply["Response"][0];
    EXPECT_EQ(one["serial"], "34567");
    EXPECT_EQ(one["type"], rig.fleet.meters[0]->info().name);
    // The file in the folder comes before those in the root, and paths are given in full from the
    // root.
    EXPECT_EQ(names(one["files"]), (std::vector<std::string>{"/DIR/B.KXL", "/A.KXL", "/C.KXT"}));
    // Comparing the dumped text also fixes the key order, the size as a number and the zero
    // padding of the date: 2024, 3, 5, 7, 8, 10 becomes "2024-03-05 07:08:10".
    EXPECT_EQ(one["files"][1].dump(),
              R"({"name":"/A.KXL","size":10,"dateCreated":"2024-03-05 07:08:10","type":"KXL"})");
    EXPECT_EQ(reply["Response"][1]["serial"], "45678");
    EXPECT_EQ(rig.readTimes.serials, (std::vector<std::string>{"34567", "45678"}));
    // The listing is the meter's last tree from now on.
    EXPECT_TRUE(FolderParser::isFileAvailable("34567", "/DIR/B.KXL"));
}

TEST_F(GetFileListTest, SelectionModesAndFilters) {
    struct Case {
        const char* what;
        json params;
        const char* status;
        // The outer size is also the number of meters expected in the reply, so an empty list
        // means that no meter is listed.
        std::vector<std::vector<std::string>> files;  // per listed meter
        const char* message;
    };
    // The first meter's files date from 4 March (C), 5 March at 07:08 (A) and 6 March (B). A
    // startDate of 5 March keeps A and B, while an endDate of 5 March keeps only C, so the end day
    // itself is left out. Devices may be text or integers and are answered in fleet order. A bad
    // mode is reported once per selected meter: without "devices" both meters add their text,
    // hence the doubled message, while the null mode on one meter gives it once.
    const Case cases[] = {
        {"empty list selects all",
         {{"devices", json::array()}},
         "ok",
         {{"/DIR/B.KXL", "/A.KXL", "/C.KXT"}, {"/Z.KXL"}},
         nullptr},
        {"registry order",
         {{"devices", {"45678", 34567}}},
         "ok",
         {{"/DIR/B.KXL", "/A.KXL", "/C.KXT"}, {"/Z.KXL"}},
         nullptr},
        {"a meter not connected", {{"devices", {"99999"}}}, "ok", {}, nullptr},
        {"types", {{"devices", {"34567"}}, {"types", {"kxl"}}}, "ok", {{"/DIR/B.KXL", "/A.KXL"}}, nullptr},
        {"start day", {{"devices", {"34567"}}, {"startDate", "2024-03-05"}}, "ok", {{"/DIR/B.KXL", "/A.KXL"}}, nullptr},
        {"end day", {{"devices", {"34567"}}, {"endDate", "2024-03-05"}}, "ok", {{"/C.KXT"}}, nullptr},
        {"bad mode", {{"mode", "Tree"}}, "error", {}, "mode invalidmode invalid"},
        {"null mode", {{"devices", {"34567"}}, {"mode", nullptr}}, "error", {}, "mode invalid"},
        {"bad date",
         {{"startDate", "2024-3-5"}},
         "error",
         {},
         "An unhandled error occurred during execution. Please try again!"},
        {"bad devices",
         {{"devices", "34567"}},
         "error",
         {},
         "An unhandled error occurred during execution. Please try again!"},
        {"bad types", {{"types", {1}}}, "error", {}, "An unhandled error occurred during execution. Please try again!"},
    };
    for (const auto& c : cases) {
        rig.fleet.clearCommands();
        const json reply = request(c.params);
        EXPECT_EQ(reply["Status"], c.status) << c.what << reply.dump();
        if (c.message) {
            // The default of an empty string makes a missing message fail the comparison instead
            // of throwing.
            EXPECT_EQ(reply.value("StatusMessage", ""), c.message) << c.what;
        }
        // An error reply may come without a "Response"; if it has one, it must be empty like the
        // case's file list. The size is asserted first because the loop below indexes the reply by
        // it.
        if (reply.contains("Response")) {
            ASSERT_EQ(reply["Response"].size(), c.files.size()) << c.what;
            for (std::size_t i = 0; i < c.files.size(); ++i) {
                EXPECT_EQ(names(reply["Response"][i]["files"]), c.files[i]) << c.what;
            }
        }
    }
    // An invalid mode still asks the working disk, but reads no folder.
    rig.fleet.clearCommands();
    request({{"devices", {"34567"}}, {"mode", "Tree"}});
    // There is one command list per meter in the order they were added, so index 0 is meter 34567.
    EXPECT_EQ(rig.fleet.commands()[0], (std::vector<std::string>{"#D,d,?;"}));
}

TEST_F(GetFileListTest, TreeModeAndAMeterThatFails) {
    // In tree mode a folder is a key of its parent, and the files directly in a folder are listed
    // under ".". Names there carry no path: B.KXL instead of /DIR/B.KXL. The type filter removes
    // C.KXT from the root.
    const json tree = request({{"devices", {"34567"}}, {"mode", "tree"}, {"types", {"KXL"}}});
    ASSERT_EQ(tree["Status"], "ok");
    const json& files = tree["Response"][0]["files"];
    EXPECT_EQ(files["DIR"]["."][0]["name"], "B.KXL");
    EXPECT_EQ(names(files["."]), (std::vector<std::string>{"A.KXL"}));
    // Subfolders stand before the "." entry. Sorted keys would put "." first, so this holds only
    // while the reply keeps the order of insertion.
    EXPECT_EQ(files.begin().key(), "DIR");

    // One meter that cannot be read must not spoil the reply: the status stays "ok", the first
    // meter keeps its three files, and the second gets an entry with an error in place of "files".
    second->unplug();
    const json reply = test::run(action, json::object());
    EXPECT_EQ(reply["Status"], "ok");
    ASSERT_EQ(reply["Response"].size(), 2u);
    EXPECT_EQ(reply["Response"][0]["files"].size(), 3u);
    EXPECT_EQ(reply["Response"][1].dump(), R"({"serial":"45678","status":"failed","error":"Device disconnected"})");
}

TEST_F(GetFileListTest, EveryListingReadsTheMeterAgain) {
    request({{"devices", {"34567"}}});
    // The file appears after the first listing, so an answer taken from the earlier tree would
    // lack it. The second request must also replace the tree that isFileAvailable looks in.
    addFile(first, "/NEW.KXL", 2024, 5, 1, 0, 0, 0);
    const json again = request({{"devices", {"34567"}}});
    EXPECT_EQ(names(again["Response"][0]["files"]),
              (std::vector<std::string>{"/DIR/B.KXL", "/A.KXL", "/C.KXT", "/NEW.KXL"}));
    EXPECT_TRUE(FolderParser::isFileAvailable("34567", "/NEW.KXL"));
}

}  // namespace
}  // namespace orva
