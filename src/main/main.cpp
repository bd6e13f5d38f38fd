#include <chrono>

#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/exit_signals.hpp"
#include "core/finish_program_manager.hpp"
#include "core/logger.hpp"

int main() {
    orva::ExitSignalWatcher signals([] { orva::finishProgramManager().request_exit(); });
    orva::logger();
    orva::orvalinkVersion();
    orva::config();
    auto& finish = orva::finishProgramManager();
    while (!finish.waitForExit(std::chrono::seconds(1))) {
    }
    orva::logger().warning("Exiting Orvalink");
    return 0;
}
