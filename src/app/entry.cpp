#include "app/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>

#include "app/manager.hpp"
#include "app/notifiers.hpp"
#include "app/single_instance_lock.hpp"
#include "app/tray_icon.hpp"
#include "core/allocator.hpp"
#include "core/build_params.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/exit_signals.hpp"
#include "core/file_writer.hpp"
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
        const std::string service = services.stoppingNow();
        logger().error("Services did not stop in time" + (service.empty() ? "" : " (" + service + " did not)") +
                       "; ending anyway");
        // The process ends below; the stuck thread goes with it.
        new std::future<void>(std::move(done));
    }
}

// Temporary files of saves that a crash or power loss interrupted; only this copy of the
// program, holding the lock, may remove them.
void removeLeftoversOfSaves() {
    const std::vector<std::string> names = {"config.json", mqttPath().filename().string(),
                                            websocketPath().filename().string(), passwordPath().filename().string()};
    for (const auto& removed : removeInterruptedSaves(basePath(), names)) {
        logger().warning("Removed the temporary file of an interrupted save:", removed);
    }
}

}  // namespace

std::optional<std::string> dataFolderProblem(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        return "the data folder " + folder.string() + " is not a folder";
    }
    std::filesystem::create_directories(folder, ec);
    if (ec) return "the data folder " + folder.string() + " cannot be created: " + ec.message();
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "the data folder " + folder.string() + " is not writable: " + std::strerror(errno);
    }
    return std::nullopt;
}

int runOrvalink(const ServicesFactory& makeServices, const EntryOptions& options) {
    // A client or console that went away must not kill the service through a write.
    std::signal(SIGPIPE, SIG_IGN);
    // Large buffers (request bodies and their parsed forms, answers) are mapped on their own and
    // go back to the system when freed, instead of staying in the heaps of the worker threads;
    // the threads share two heaps. Applied when the program loaded already; this links it in.
    boundAllocator();
    // Before any thread exists, so that every thread leaves the two signals to the watcher.
    ExitSignalWatcher signals([] { finishProgramManager().request_exit(); });

    std::unique_ptr<SingleInstanceLock> me;
    std::unique_ptr<ManagedServices> services;
    // The notifiers and the tray icon live until the process ends, not until the main loop does:
    // an exit callback may reach the icon during the shutdown (a second exit request, a restart
    // or an update), and the icon's own threads (a folder chooser) may never return.
    std::shared_ptr<DesktopUi> desktop;
    std::unique_ptr<StatusWidget> statusWidget;
    PrintNotifier printer;
    std::unique_ptr<NotifierList> notifiers;
    std::unique_ptr<TrayIconBase> tray;
    try {
        buildParams();
        orvalinkVersion();
        default_config();
        if (const auto problem = dataFolderProblem(basePath())) {
            std::cerr << "OrvaLINK could not start: " << *problem << std::endl;
            return 1;
        }
        // Taken before anything else touches the data directory, meters or ports: a second
        // copy leaves the running one undisturbed.
        me = SingleInstanceLock::tryAcquire(basePath() / kInstanceLockName);
        if (!me) {
            std::cerr << "OrvaLINK is already running from " << basePath().string() << std::endl;
            return 1;
        }
        logger();
        removeLeftoversOfSaves();
        config();
        auto& finish = finishProgramManager();

        services = makeServices();
        services->startDevices();
        runServiceUnitFix(KD72Serial(), options.serviceFile, std::cout);

        desktop = options.makeDesktop ? options.makeDesktop() : platformDesktopUi();
        statusWidget = std::make_unique<StatusWidget>(desktop);
        notifiers =
            std::make_unique<NotifierList>(std::vector<NotifierInterface*>{statusWidget.get(), &printer, &logger()});
        Manager& manager = Manager::instance(*notifiers, *services);

        TrayContext trayContext;
        trayContext.notifier = notifiers.get();
        trayContext.finishManager = &finish;
        trayContext.address = manager.flaskAddress().value_or(kDefaultTrayAddress);
        trayContext.desktop = desktop;
        tray = makeTrayIcon(std::move(trayContext));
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
        try {
            logger().error("OrvaLINK could not start:", e);
        } catch (...) {
            // The log may be what failed; standard error has the reason.
        }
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
