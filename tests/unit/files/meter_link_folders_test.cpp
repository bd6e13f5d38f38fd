// The folder reader through a meter's real command set and USB link, over a simulated meter that
// answers folder reads in windows of its own size.
#include <gtest/gtest.h>

#include "files/folder_parser.hpp"
#include "link/logging_connection.hpp"
#include "sim/sim_connection.hpp"
#include "sim/sim_meter_files.hpp"

namespace orva {
namespace {

TEST(FolderReaderOverTheLink, WindowsOfTheMetersOwnSize) {
    struct Case {
        std::size_t window;
        std::vector<std::string> reads;
    } cases[] = {
        {0, {"#D,r,0,2,0,8192;", "#D,r,0,2,8192,8192;"}},
        {4096, {"#D,r,0,2,0,8192;", "#D,r,0,2,4096,8192;", "#D,r,0,2,8192,8192;"}},
    };
    for (const auto& c : cases) {
        auto meter = std::make_shared<sim::SimMeter>(sim::SimModel::base("L1"));
        meter->withFileSystem([&](sim::SimFileSystem& fs) {
            fs.folderWindow = c.window;
            for (int i = 0; i < 300; ++i) {
                sim::addSimFile(fs, "/F" + std::to_string(i) + ".KXL", std::make_shared<sim::PatternContent>(100 + i));
            }
        });
        auto log = std::make_shared<LogEnabler>();
        connectionHelper helper(std::make_shared<LoggingConnection>(sim::connectionTo(meter), "L1", "657", log), log);
        meter->clearCommands();
        const auto files = FolderParser(sim::SimFileSystem::kWorkingRoot, helper).FolderFlat();
        ASSERT_EQ(files.size(), 300u) << c.window;
        EXPECT_EQ(files[299].name(), "F299.KXL");
        EXPECT_EQ(files[299].size(), 399);
        EXPECT_EQ(files[299].path(), "/");
        std::vector<std::string> reads;
        for (const auto& command : meter->commands()) {
            if (command.rfind("#D,r,", 0) == 0) reads.push_back(command);
        }
        EXPECT_EQ(reads, c.reads) << c.window;
        EXPECT_EQ(meter->commands().front(), "#1,N?;");  // the serial first, then the windows
    }
}

}  // namespace
}  // namespace orva
