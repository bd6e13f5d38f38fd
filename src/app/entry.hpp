#pragma once
// The program's start-up and shutdown around the Manager.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/legacy_handler.hpp"
#include "app/managed_services.hpp"
#include "platform/desktop_ui.hpp"

namespace orva {

struct EntryOptions {
    std::filesystem::path serviceFile = kServiceFile;
    // Longest wait for the services to stop after the main loop ended.
    std::chrono::milliseconds shutdownBound{std::chrono::seconds(4)};
    // The desktop toolkit binding, made once the single-instance lock is held; none: the
    // binding this build carries, if any.
    std::function<std::shared_ptr<DesktopUi>()> makeDesktop;
};

using ServicesFactory = std::function<std::unique_ptr<ManagedServices>()>;

// Why the service cannot keep its files in `folder` (created when missing); none when it can.
std::optional<std::string> dataFolderProblem(const std::filesystem::path& folder);

// Runs the service until an exit is requested (or SIGTERM/SIGINT arrives). Returns non-zero
// when start-up fails or another copy already runs; after a normal shutdown the process ends
// with status 0 without returning.
int runOrvalink(const ServicesFactory& makeServices, const EntryOptions& options = {});

}  // namespace orva
