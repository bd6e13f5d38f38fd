#include "core/json.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orva {
namespace {

using ObjectSlots = Json::object_t::Container;
using ArraySlots = Json::array_t;

// What the allocator takes for a block of `bytes` (glibc, 64 bits: its header, 16-byte steps,
// 32 bytes at least).
constexpr std::size_t heapBytes(std::size_t bytes) {
    return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

constexpr std::size_t kShortStringRoom = 15;
// The heap block behind a value that is a list or an object (its vector) or a text (its string).
constexpr std::size_t kContainerBlockBytes = heapBytes(sizeof(ArraySlots));
constexpr std::size_t kStringBlockBytes = heapBytes(sizeof(std::string));

// The characters of a text copied from the reader: its room is its length, beyond what the
// string holds in place.
std::size_t charactersBytes(std::size_t length) { return length > kShortStringRoom ? heapBytes(length + 1) : 0; }

// Builds the tree as the reader reports it. Members are appended where they come, so an object of
// many members costs what its text costs (the ordered type's own insertion looks each key up in
// all the members before it); a key given twice keeps its first place and its last value, as the
// library's own reader does. It counts what the tree takes on the heap as it grows and stops once
// that passes the bound.
class TreeBuilder {
public:
    explicit TreeBuilder(std::size_t maxTreeBytes) : maxTreeBytes_(maxTreeBytes) {}

    Json take() { return std::move(root_); }

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return add(Json(value)); }
    bool string(std::string& value) {
        count(kStringBlockBytes + charactersBytes(value.size()));
        return add(Json(value));
    }
    bool binary(Json::binary_t& value) { return add(Json(value)); }

    bool start_object(std::size_t) {
        count(kContainerBlockBytes);
        open_.push_back(place(Json::object()));
        return true;
    }
    bool key(std::string& name) {
        count(charactersBytes(name.size()));
        key_ = name;
        return true;
    }
    bool end_object() {
        keepLastOfEachKey(open_.back()->get_ref<Json::object_t&>());
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        count(kContainerBlockBytes);
        open_.push_back(place(Json::array()));
        return true;
    }
    bool end_array() {
        // A list's room beyond its elements (up to as much again) is given back once it is whole.
        auto& slots = open_.back()->get_ref<ArraySlots&>();
        if (slots.capacity() - slots.size() > slots.size() / 4) {
            const std::size_t before = heapBytes(slots.capacity() * sizeof(Json));
            slots.shrink_to_fit();
            built_ -= before - heapBytes(slots.capacity() * sizeof(Json));
        }
        open_.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    void count(std::size_t bytes) {
        built_ += bytes;
        if (built_ > maxTreeBytes_) throw JsonTooLarge();
    }

    template <class Slots>
    void countGrowth(const Slots& slots) {
        if (slots.size() < slots.capacity()) return;
        const std::size_t slot = sizeof(typename Slots::value_type);
        const std::size_t grown = std::max<std::size_t>(1, 2 * slots.capacity());
        count(heapBytes(grown * slot) - heapBytes(slots.capacity() * slot));
    }

    bool add(Json value) {
        place(std::move(value));
        return true;
    }

    // The value at its place: the root, the end of the open list, or the open object's member
    // under the last key. Places of open containers stay where they are: only the innermost grows.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            auto& slots = parent.get_ref<ArraySlots&>();
            countGrowth(slots);
            slots.push_back(std::move(value));
            return &slots.back();
        }
        auto& slots = static_cast<ObjectSlots&>(parent.get_ref<Json::object_t&>());
        countGrowth(slots);
        slots.emplace_back(std::move(key_), std::move(value));
        return &slots.back().second;
    }

    static void keepLastOfEachKey(Json::object_t& object) {
        auto& slots = static_cast<ObjectSlots&>(object);
        const std::size_t n = slots.size();
        if (n < 2) return;
        if (n <= 16) {
            bool twice = false;
            for (std::size_t i = 1; i < n && !twice; ++i) {
                for (std::size_t j = 0; j < i && !twice; ++j) twice = slots[i].first == slots[j].first;
            }
            if (!twice) return;
        }
        // Sorted by key, and by place among equal keys: no key is compared with every other.
        std::vector<std::uint32_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const int c = slots[a].first.compare(slots[b].first);
            return c < 0 || (c == 0 && a < b);
        });
        constexpr std::uint32_t kDropped = UINT32_MAX;
        std::vector<std::uint32_t> valueOf(n, kDropped);  // at a key's first place: its last value
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n;) {
            std::size_t last = i;
            while (last + 1 < n && slots[order[last + 1]].first == slots[order[i]].first) ++last;
            valueOf[order[i]] = order[last];
            ++kept;
            i = last + 1;
        }
        if (kept == n) return;
        ObjectSlots rebuilt;
        rebuilt.reserve(kept);
        for (std::size_t i = 0; i < n; ++i) {
            if (valueOf[i] != kDropped) rebuilt.emplace_back(slots[i].first, std::move(slots[valueOf[i]].second));
        }
        slots = std::move(rebuilt);
    }

    const std::size_t maxTreeBytes_;
    std::size_t built_ = 0;
    Json root_;
    std::vector<Json*> open_;
    std::string key_;
};

// Watches the top level of an object for one member whose value is a scalar.
class MemberScanner {
public:
    explicit MemberScanner(std::string_view key) : key_(key) {}
    Json found;

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return scalar(Json(value)); }
    bool string(std::string& value) { return scalar(Json(value)); }
    bool binary(Json::binary_t&) { return scalar(Json()); }
    bool start_object(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        watching_ = depth_ == 1 && name == key_;
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    bool scalar(Json value) {
        if (watching_) {
            found = std::move(value);
            return false;  // nothing further is wanted
        }
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0 && !object) return false;
        watching_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return depth_ > 0;
    }

    std::string_view key_;
    int depth_ = 0;
    bool watching_ = false;
};

Json buildTree(std::string_view text, std::size_t maxTreeBytes) {
    TreeBuilder builder(maxTreeBytes);
    Json::sax_parse(text, &builder);
    return builder.take();
}

}  // namespace

Json topLevelScalar(std::string_view text, std::string_view key) {
    MemberScanner scanner(key);
    Json::sax_parse(text, &scanner);
    return std::move(scanner.found);
}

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
    return buildTree(text, static_cast<std::size_t>(-1));
}

Json parseOutsideJson(std::string_view text, int maxDepth, std::size_t maxTreeBytes) {
    if (jsonNestingDepth(text) > maxDepth) throw JsonTooDeep();
    return buildTree(text, maxTreeBytes);
}

}  // namespace orva
