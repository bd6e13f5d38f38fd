#pragma once
// "getWifi": the name and stored key of the gateway's active Wi-Fi network. Clients tell a
// failure by the empty answer only: the reply stays "ok".

#include <memory>

#include "api/action.hpp"

namespace orva {

class WifiControl;

class getWifiAction : public Action {
public:
    explicit getWifiAction(std::shared_ptr<WifiControl> wifi);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<WifiControl> wifi_;
};

}  // namespace orva
