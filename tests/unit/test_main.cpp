// The main of every unit test: each test process logs into a folder of its own, so cases that
// CTest runs side by side never read one another's records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/logger.hpp"

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orva-test-logs-XXXXXX").string();
    const char* dir = ::mkdtemp(pattern.data());
    if (dir != nullptr) orva::LoggerClass::setInstanceDirectory(std::filesystem::path(dir) / "logs");
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (dir != nullptr && std::getenv("ORVA_KEEP_TEST_LOGS") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return result;
}
