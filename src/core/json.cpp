#include "core/json.hpp"

#include <algorithm>

namespace orva {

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

}  // namespace orva
