#include "actions/get_config_action.hpp"

#include "api/request.hpp"
#include "core/config.hpp"
#include "core/secrets.hpp"

namespace orva {

getConfigAction::getConfigAction(Config& settings) : settings_(settings) {
    setName("getConfig");
    setTokenRequire(EtokenRequireLevel::NeverRequire);
}

// Readable without a login, so secrets a client once stored never come back out.
void getConfigAction::execute(Request& request, const ActionExtras&) {
    request.add_to_Response(Request::Json{{"Response", maskSecrets(settings_.config_data())}});
}

}  // namespace orva
