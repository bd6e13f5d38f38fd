#include "app/entry.hpp"
#include "app/gateway_services.hpp"

#ifdef ORVA_SIMULATED_USB
#include "core/constants.hpp"
#include "sim/sim_desktop.hpp"
#include "sim/sim_limits.hpp"
#include "sim/sim_remote.hpp"
#include "sim/sim_update_server.hpp"
#include "sim/sim_usb_backend.hpp"
#endif

int main() {
    orva::EntryOptions entry;
#ifdef ORVA_SIMULATED_USB
    // A simulated Windows or macOS desktop when "sim-desktop.json" lies beside the executable.
    entry.makeDesktop = []() -> std::shared_ptr<orva::DesktopUi> {
        return orva::sim::SimDesktop::fromFolder(orva::basePath());
    };
#endif
    return orva::runOrvalink(
        [] {
            orva::GatewayOptions options;
#ifdef ORVA_SIMULATED_USB
            // The meters listed in "sim-devices.json" and the update server of "sim-update.json",
            // both beside the executable; the meters run on the real clock, so a silent or slow
            // meter takes the link's real time-outs.
            options.backend = std::make_shared<orva::sim::SimUsbBackend>(
                orva::basePath(), std::chrono::milliseconds(50), orva::sim::SimTime::real);
            const auto update = orva::sim::simUpdateServer(orva::basePath());
            options.updateServer = orva::UpdateServerAddress{update.url, update.caFile};
            // The cloud link's and the trusted time's servers from "sim-remote.json", else none.
            orva::sim::applySimRemote(orva::basePath(), options);
            // Shorter bounds of file answers from "sim-limits.json", else the service's own.
            orva::sim::applySimLimits(orva::basePath(), options);
            options.localOnly = true;
#endif
            return std::make_unique<orva::GatewayServices>(std::move(options));
        },
        entry);
}
