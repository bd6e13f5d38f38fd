/*
 * Turns an exception into words for a report, with a fallback where what() is empty.
 */
#include "link/exceptions.hpp"

namespace orva {

std::string failureText(const std::exception& error) {
    if (dynamic_cast<const Disconnected*>(&error) != nullptr) return "Device disconnected";
    std::string text = error.what();
    return text.empty() ? "Device request failed" : text;
}

}  // namespace orva
