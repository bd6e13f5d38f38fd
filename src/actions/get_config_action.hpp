#pragma once
// "getConfig": the whole live settings object, with every secret member masked.

#include "api/action.hpp"

namespace orva {

class Config;

class getConfigAction : public Action {
public:
    explicit getConfigAction(Config& settings);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    Config& settings_;
};

}  // namespace orva
