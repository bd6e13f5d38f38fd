#include "app/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include "app/manager.hpp"
#include "app/notifiers.hpp"
#include "app/single_instance_lock.hpp"
#include "app/tray_icon.hpp"
#include "core/build_params.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/exit_signals.hpp"
#include "core/finish_program_manager.hpp"
#include "core/logger.hpp"

namespace orva {
namespace {

// Stops the services, waiting no longer than `bound`.
void shutdownWithin(ManagedServices& services, std::chrono::milliseconds bound) {
    auto done = std::async(std::launch::async, [&services] {
        try {
            services.shutdown();
        } catch (const std::exception& e) {
            logger().error("Error while stopping the services:", e);
        }
    });
    if (done.wait_for(bound) != std::future_status::ready) {
        logger().error("Services did not stop in time; ending anyway");
        // The process ends below; the stuck thread goes with it.
        new std::future<void>(std::move(done));
    }
}

}  // namespace

int runOrvalink(const ServicesFactory& makeServices, const EntryOptions& options) {
    // A client or console that went away must not kill the service through a write.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread exists, so that every thread leaves the two signals to the watcher.
    ExitSignalWatcher signals([] { finishProgramManager().request_exit(); });

    std::unique_ptr<SingleInstanceLock> me;
    std::unique_ptr<ManagedServices> services;
    try {
        buildParams();
        orvalinkVersion();
        default_config();
        // Taken before anything else touches the data directory, meters or ports: a second
        // copy leaves the running one undisturbed.
        me = SingleInstanceLock::tryAcquire(basePath() / "orvalink.lock");
        if (!me) {
            std::cerr << "OrvaLINK is already running from " << basePath().string() << std::endl;
            return 1;
        }
        logger();
        config();
        auto& finish = finishProgramManager();

        services = makeServices();
        services->startDevices();
        runServiceUnitFix(KD72Serial(), options.serviceFile, std::cout);

        const std::shared_ptr<DesktopUi> desktop =
            options.makeDesktop ? options.makeDesktop() : platformDesktopUi();
        StatusWidget statusWidget(desktop);
        PrintNotifier printer;
        NotifierList notifiers({&statusWidget, &printer, &logger()});
        Manager& manager = Manager::instance(notifiers, *services);

        TrayContext trayContext;
        trayContext.notifier = &notifiers;
        trayContext.finishManager = &finish;
        trayContext.address = manager.flaskAddress().value_or(kDefaultTrayAddress);
        trayContext.desktop = desktop;
        auto tray = makeTrayIcon(std::move(trayContext));
        finish.addFinishCallback([icon = tray.get()] { icon->stop(); });

        BroadcastSettings broadcast;
        broadcast.apiPort = manager.tcp_port();
        broadcast.webUiAddress = manager.flaskAddress();
        broadcast.webSocketPort = manager.wsPort();
        broadcast.version = orvalinkVersion();
        if (!KD72Serial().empty()) {
            broadcast.serial = KD72Serial();
            logger().info("Using KD72 serial for broadcast: " + KD72Serial());
        }
        if (auto stopBroadcast = services->startBroadcaster(broadcast))
            finish.addFinishCallback(std::move(stopBroadcast));

        try {
            tray->run();
        } catch (const std::exception& e) {
            logger().error("Restart loop error", e);
        }
    } catch (const std::exception& e) {
        std::cerr << "OrvaLINK could not start: " << e.what() << std::endl;
        logger().error("OrvaLINK could not start:", e);
        std::fflush(nullptr);
        // Threads already started (meter scans, servers) must not meet destructed objects.
        std::_Exit(1);
    }

    logger().warning("Exiting Orvalink");
    try {
        services->disconnectAllDevices();
    } catch (const std::exception& e) {
        logger().error("Error while disconnecting the meters:", e);
    }
    shutdownWithin(*services, options.shutdownBound);
    std::fflush(nullptr);
    // Threads of services that keep no owner end with the process, without running the
    // destructors of objects they may still use.
    std::_Exit(0);
}

}  // namespace orva
