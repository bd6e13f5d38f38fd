/*
 * Builds the deployment values once, from build-time macros, on first use.
 */
#include "web/web_settings.hpp"

namespace orva {

const WebDeployment& webDeployment() {
    static const WebDeployment values{ORVA_PUBLIC_IP_URL, ORVA_LOCAL_HOST_NAME, ORVA_ROUTING_TARGET};
    return values;
}

}  // namespace orva
