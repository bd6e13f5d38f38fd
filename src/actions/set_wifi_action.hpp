#pragma once
// "setWifi": rescans and joins the Wi-Fi network given by name and key. The values are checked
// before any command runs; the key never reaches a command line, the environment or the log.

#include <chrono>
#include <functional>
#include <memory>

#include "api/action.hpp"

namespace orva {

class WifiControl;

class setWifiAction : public Action {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    // `sleep` is the pause between the rescan and the join.
    setWifiAction(std::shared_ptr<WifiControl> wifi, Sleep sleep);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<WifiControl> wifi_;
    Sleep sleep_;
};

}  // namespace orva
