#include <csignal>
#include <thread>

#include "core/logger.hpp"

int main() {
    orva::logger();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    orva::logger().info("Exiting Orvalink");
    return 0;
}
