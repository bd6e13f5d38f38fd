#include "core/json.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace orva {
namespace {

// What one piece of a parsed tree takes on the heap (libstdc++, 64 bits, allocator chunks
// included): a value's place in its list, an object member's place (its key and its value), the
// heap block behind every list, object and text, and a text's characters beyond what its
// short-string room holds.
constexpr std::size_t kValueSlotBytes = sizeof(Json);
constexpr std::size_t kMemberSlotBytes = sizeof(std::pair<const std::string, Json>);
constexpr std::size_t kHeapBlockBytes = 48;
constexpr std::size_t kShortStringRoom = 15;

std::size_t textHeapBytes(const std::string& text) { return text.size() > kShortStringRoom ? text.size() + 1 : 0; }

}  // namespace

int jsonNestingDepth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                deepest = std::max(deepest, ++depth);
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

Json parseOutsideJson(std::string_view text, int maxDepth) {
    if (jsonNestingDepth(text) > maxDepth) throw JsonTooDeep();
    return Json::parse(text);
}

Json parseOutsideJson(std::string_view text, int maxDepth, std::size_t maxTreeBytes) {
    if (jsonNestingDepth(text) > maxDepth) throw JsonTooDeep();
    std::size_t built = 0;
    // Counted as each piece comes, so the parse ends before the tree is larger than allowed.
    const Json::parser_callback_t count = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                built += kValueSlotBytes + kHeapBlockBytes;
                break;
            case Json::parse_event_t::key:
                // The member's value adds its own slot when it comes.
                built += kMemberSlotBytes - kValueSlotBytes + textHeapBytes(parsed.get_ref<const std::string&>());
                break;
            case Json::parse_event_t::value:
                built += kValueSlotBytes;
                if (parsed.is_string()) built += kHeapBlockBytes + textHeapBytes(parsed.get_ref<const std::string&>());
                break;
            default:
                break;
        }
        if (built > maxTreeBytes) throw JsonTooLarge();
        return true;
    };
    return Json::parse(text, count);
}

}  // namespace orva
