#pragma once
// Receivers of the start-up status messages (console, status window, log).

#include <string_view>

namespace orva {

class NotifierInterface {
public:
    virtual ~NotifierInterface() = default;
    virtual void showNotifier() {}
    virtual void addMessage(std::string_view message) = 0;
};

}  // namespace orva
