/*
 * Writes JSON straight into one growing string. A call that writes a value first puts ", " before
 * it when separatorDue_ tells that another value came earlier at this place; opening a container
 * or writing a key clears that flag, and finishing a value or container sets it. Calls must come
 * in document order with matching begins and ends, as nothing here checks the nesting. release()
 * hands the text on as a tagged binary Json, which value() later copies in unchanged.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orva {
namespace {

// Marks a binary value as JSON text already written; no other binary value is ever made here.
constexpr std::uint64_t kRenderedSubtype = 0x4A;

// The longest text string() assembles on the stack: 60 bytes with ", " and two quotes fill its
// 64-byte buffer exactly.
constexpr std::size_t kShortText = 60;

// Bytes from 0x7F up count as not plain, so they take the slower way through the library's
// escaping.
bool plainAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

JsonWriter& JsonWriter::beginObject() {
    separate();
    append('{');
    separatorDue_ = false;
    return *this;
}

// No separator goes before the bracket, so an empty object comes out as "{}".
JsonWriter& JsonWriter::endObject() {
    append('}');
    separatorDue_ = true;
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    append('[');
    separatorDue_ = false;
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    append(']');
    separatorDue_ = true;
    return *this;
}

// string() writes any separator before the name; the flag it leaves set is cleared again so that
// the value follows ": " directly.
JsonWriter& JsonWriter::key(std::string_view name) {
    string(name);
    append(": ");
    separatorDue_ = false;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    if (text.size() <= kShortText && plainAscii(text)) {
        // Names, labels and units: separator, quotes and text in one append.
        char buf[kShortText + 4];
        std::size_t n = 0;
        if (separatorDue_) {
            buf[n++] = ',';
            buf[n++] = ' ';
        }
        buf[n++] = '"';
        std::memcpy(buf + n, text.data(), text.size());
        n += text.size();
        buf[n++] = '"';
        append(std::string_view(buf, n));
        separatorDue_ = true;
        return *this;
    }
    separate();
    if (plainAscii(text)) {
        append('"');
        append(text);
        append('"');
    } else {
        // Escapes and replacement exactly as every other client text is written.
        append(Json(text).dump(-1, ' ', true, Json::error_handler_t::replace));
    }
    separatorDue_ = true;
    return *this;
}

JsonWriter& JsonWriter::number(double x) {
    separate();
    if (!std::isfinite(x)) {
        append("null");
    } else {
        char buf[64];
        // Unlike std::to_chars, the library's routine keeps ".0" on whole numbers. It adds no
        // terminating null, so the length comes from `end`.
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, x);
        append(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    }
    separatorDue_ = true;
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t n) {
    separate();
    // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run
    // out of room.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, n);
    append(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)));
    separatorDue_ = true;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool flag) {
    separate();
    append(flag ? "true" : "false");
    separatorDue_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    append("null");
    separatorDue_ = true;
    return *this;
}

// Containers are walked here because dump() without indentation leaves no space after "," and ":",
// and because rendered values inside them must be copied as text. The recursion goes as deep as
// the value is nested.
JsonWriter& JsonWriter::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
            beginObject();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                value(*it);
            }
            return endObject();
        case Json::value_t::array:
            beginArray();
            for (const auto& element : v) value(element);
            return endArray();
        case Json::value_t::string:
            return string(v.get_ref<const std::string&>());
        case Json::value_t::number_float:
            return number(v.get<double>());
        case Json::value_t::binary:
            if (const auto* text = renderedText(v)) {
                separate();
                append(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
                separatorDue_ = true;
                return *this;
            }
            break;
        default:
            break;
    }
    separate();
    append(v.dump(-1, ' ', true, Json::error_handler_t::replace));
    separatorDue_ = true;
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view text) {
    separate();
    append(text);
    separatorDue_ = true;
    return *this;
}

Json JsonWriter::release() {
    Json out = renderedJson(std::string_view(text_));
    // A new string gives up the memory held by the old one, which clear() would keep for reuse.
    text_ = std::string();
    separatorDue_ = false;
    return out;
}

void JsonWriter::clear() {
    text_.clear();
    separatorDue_ = false;
}

Json renderedJson(std::vector<std::uint8_t> text) { return Json::binary(std::move(text), kRenderedSubtype); }

Json renderedJson(std::string_view text) {
    // One block copy: a copy from char to uint8_t iterators goes byte by byte.
    std::vector<std::uint8_t> bytes(text.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
    return renderedJson(std::move(bytes));
}

// The pointer leads into `value` and holds only as long as that value lives unchanged.
const std::vector<std::uint8_t>* renderedText(const Json& value) {
    if (!value.is_binary()) return nullptr;
    const auto& binary = value.get_binary();
    if (!binary.has_subtype() || binary.subtype() != kRenderedSubtype) return nullptr;
    return &binary;
}

}  // namespace orva
