#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/logger.hpp"

namespace orva {
namespace {

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Logger, JoinsPartsAndRoutesLevels) {
    const auto dir = std::filesystem::temp_directory_path() / "orva-logger-test";
    std::filesystem::remove_all(dir);
    LoggerClass log(dir);
    log.info("a", 5, nullptr);
    log.warning("w");
    log.info(LogType::Orvanet, "hidden");
    const auto debug = readAll(dir / "debug.log");
    EXPECT_NE(debug.find(" - INFO - a 5 None\n"), std::string::npos);
    EXPECT_NE(debug.find(" - WARNING - w\n"), std::string::npos);
    EXPECT_EQ(debug.find("hidden"), std::string::npos);
    EXPECT_EQ(readAll(dir / "warning.log").find("INFO"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orva
