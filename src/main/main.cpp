#include "app/entry.hpp"
#include "app/gateway_services.hpp"

#ifdef ORVA_SIMULATED_USB
#include "core/constants.hpp"
#include "sim/sim_usb_backend.hpp"
#endif

int main() {
    return orva::runOrvalink([] {
        orva::GatewayOptions options;
#ifdef ORVA_SIMULATED_USB
        // The meters listed in "sim-devices.json" beside the executable, on the real clock, so a
        // silent or slow meter takes the link's real time-outs.
        options.backend = std::make_shared<orva::sim::SimUsbBackend>(orva::basePath(), std::chrono::milliseconds(50),
                                                                     orva::sim::SimTime::real);
#endif
        return std::make_unique<orva::GatewayServices>(std::move(options));
    });
}
