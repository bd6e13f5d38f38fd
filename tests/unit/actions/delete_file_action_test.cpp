// "deleteFile" over simulated meters: which folder is selected, what is never sent, and what the
// client and the download store are told.
#include <gtest/gtest.h>

#include "actions/delete_file_action.hpp"
#include "actions/get_device_files_action.hpp"
#include "sim/log_capture.hpp"
#include "unit/actions/file_request_rig.hpp"

namespace orva {
namespace {

using test::FileRig;
using test::json;

// Runs the delete action against one simulated meter and compares the reply with the commands the
// meter received and the notices left in the store and the read-time recorder. The tree repeats
// the names DIR, A.KXL and B.KXL in different folders, so a folder or file picked by name alone
// would show up as a wrong address or a wrong remaining list. A request goes through `remove`;
// afterwards `changes` reads the meter's command log and `listed` asks the meter again for what is
// left.
class DeleteFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        meter = rig.meter("34567");
        // The order of these calls fixes the addresses: numbering starts at 100, and a folder
        // takes its number just before the first file put in it. The commands expected below
        // contain 101 and 104, so a file added in between shifts them.
        FileRig::file(*meter, "/A.KXL", 10);        // 100
        FileRig::file(*meter, "/DIR/A.KXL", 10);    // DIR 101, A 102
        FileRig::file(*meter, "/X/DIR/B.KXL", 10);  // X 103, DIR 104, B 105
        FileRig::file(*meter, "/DIR/B.KXL", 10);    // 106
        rig.fleet.clearCommands();
    }
    json remove(json params) { return test::run(action, test::withParams(std::move(params))); }
    // Lists through a new action on the same fleet, so the result is what the meter now holds and
    // not what the delete action believes. The names are full paths.
    std::vector<std::string> listed() {
        GetDeviceFiles list(rig.fleet.listing());
        std::vector<std::string> names;
        const json reply = test::run(list, json::object());
        for (const auto& f : reply["Response"][0]["files"]) names.push_back(f["name"]);
        return names;
    }
    // Keeps folder selections and deletes, in the order sent. `rfind(prefix, 0) == 0` is a
    // starts-with test, and the folder query "#D,d,?;" does not match it.
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        for (const auto& c : meter->commands()) {
            if (c.rfind("#D,d,0,", 0) == 0 || c.rfind("#D,e,", 0) == 0) out.push_back(c);
        }
        return out;
    }

    // `action` is initialised from `rig`, so `rig` has to stay declared before it.
    FileRig rig;
    std::shared_ptr<sim::SimMeter> meter;
    deleteFileAction action{rig.fleet.listing(), rig.readTimes.recorder(), rig.store};
};

TEST_F(DeleteFileTest, TheFolderIsSelectedByItsAddress) {
    struct Case {
        const char* path;
        std::vector<std::string> commands;
        std::vector<std::string> left;
    };
    // The cases build on each other: the meter is not refilled between them, so `left` shrinks
    // from three names to one and their order matters. Both DIR folders hold a B.KXL; 104 and 101
    // tell them apart. The last command selects 2 again, also when the file was in 2 itself.
    const Case cases[] = {
        {"/X/DIR/B.KXL", {"#D,d,0,104;", "#D,e,B.KXL;", "#D,d,0,2;"}, {"/DIR/A.KXL", "/DIR/B.KXL", "/A.KXL"}},
        {"/DIR/B.KXL", {"#D,d,0,101;", "#D,e,B.KXL;", "#D,d,0,2;"}, {"/DIR/A.KXL", "/A.KXL"}},
        {"/A.KXL", {"#D,d,0,2;", "#D,e,A.KXL;", "#D,d,0,2;"}, {"/DIR/A.KXL"}},
    };
    for (const auto& c : cases) {
        meter->clearCommands();
        const json reply = remove({{"device", "34567"}, {"path", c.path}});
        EXPECT_EQ(reply["Status"], "ok") << c.path << reply.dump();
        EXPECT_EQ(reply["Response"]["message"], "File deleted successfully") << c.path;
        EXPECT_EQ(changes(), c.commands) << c.path;
        EXPECT_EQ(listed(), c.left) << c.path;
    }
    EXPECT_EQ(rig.store->deleted.size(), 3u);
    EXPECT_EQ(rig.store->deleted[0], (std::pair<std::string, std::string>{"34567", "/X/DIR/B.KXL"}));
    // `listed` also ran three times but was given no recorder, so these three entries come from
    // the deletes.
    EXPECT_EQ(rig.readTimes.serials, (std::vector<std::string>(3, "34567")));
}

TEST_F(DeleteFileTest, NothingIsDeletedForAPathTheFreshTreeLacks) {
    struct Case {
        json params;
        const char* message;
        bool touchesMeter;
    };
    const char* unsafe =
        "The file name cannot be sent to a meter (it is empty or holds \",\" \";\" \"#\" or control characters)";
    // `touchesMeter` separates refusals made before any command from those that need the folder
    // tree. "/X/B.KXL" joins a real folder with a file name found elsewhere, and "/DIR" is a
    // folder, so neither matches a file. "/DIR/" leaves an empty name after the last slash, and
    // the ";#" case would end the command and begin a second one.
    const Case cases[] = {
        {json::object(), "The \"device\" parameter is missing", false},
        {{{"path", "/A.KXL"}}, "The \"device\" parameter is missing", false},
        {{{"device", "34567"}, {"path", ""}}, "The \"path\" parameter is missing", false},
        {{{"device", "99999"}, {"path", "/A.KXL"}}, "Device not found", false},
        {{{"device", "34567"}, {"path", "/NODIR/A.KXL"}}, "File not found", true},
        {{{"device", "34567"}, {"path", "/DIR/NONE.KXL"}}, "File not found", true},
        {{{"device", "34567"}, {"path", "/X/B.KXL"}}, "File not found", true},
        {{{"device", "34567"}, {"path", "/DIR"}}, "File not found", true},
        {{{"device", "34567"}, {"path", "/A.KXL;#1,S0"}}, unsafe, false},
        {{{"device", "34567"}, {"path", "/DIR/"}}, unsafe, false},
        {{{"device", "34567"}, {"path", "/\xE2\x82\xAC.KXL"}}, unsafe, false},
    };
    for (const auto& c : cases) {
        meter->clearCommands();
        const json reply = remove(c.params);
        EXPECT_EQ(reply["Status"], "error") << c.params.dump();
        EXPECT_EQ(reply["StatusMessage"], c.message) << c.params.dump();
        EXPECT_FALSE(reply.contains("Response")) << c.params.dump();
        for (const auto& command : meter->commands()) {
            EXPECT_NE(command.rfind("#D,e", 0), 0u) << c.params.dump() << " sent " << command;
        }
        EXPECT_EQ(!meter->commands().empty(), c.touchesMeter) << c.params.dump();
    }
    EXPECT_EQ(listed().size(), 4u);
    EXPECT_TRUE(rig.store->deleted.empty());
}

TEST_F(DeleteFileTest, RefusalsFailuresAndTheStoreNotice) {
    meter->setRefuse("#D,e", true);
    json reply = remove({{"device", 34567}, {"path", "/DIR/A.KXL"}});
    EXPECT_EQ(reply["StatusMessage"], "error deleting file, is measurement stopped?");
    // A refused delete must not leave the meter in /DIR, so the selection of 2 follows the failure
    // too.
    EXPECT_EQ(changes().back(), "#D,d,0,2;");  // the working folder is selected again
    EXPECT_TRUE(rig.store->deleted.empty());
    // The refused file is still there, and the next step deletes it.
    meter->setRefuse("#D,e", false);

    // By the time the store is told, the file is gone from the meter, so a failing notice is
    // logged and the reply stays "ok".
    rig.store->failNotices = true;
    sim::LogCapture log;
    reply = remove({{"device", "34567"}, {"path", "/DIR/A.KXL"}});
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_EQ(reply["Response"]["message"], "File deleted successfully");
    EXPECT_TRUE(log.contains("the download database is locked"));

    // An empty recorder and a null store are both accepted; the delete itself needs neither.
    deleteFileAction noStore(rig.fleet.listing(), {}, nullptr);
    EXPECT_EQ(test::run(noStore, test::withParams({{"device", "34567"}, {"path", "/A.KXL"}}))["Status"], "ok");

    // The meter is unplugged but still registered, so the request gets past the lookup and fails
    // while talking to it. The client receives the general message and the cause goes to the log.
    meter->unplug();
    sim::LogCapture gone;
    reply = remove({{"device", "34567"}, {"path", "/DIR/B.KXL"}});
    EXPECT_EQ(reply["StatusMessage"], "An unhandled error occurred during execution. Please try again!");
    EXPECT_TRUE(gone.contains("Error delete file Device disconnected"));
    EXPECT_TRUE(gone.contains("delete file error Device disconnected"));
}

}  // namespace
}  // namespace orva
