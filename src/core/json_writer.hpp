#pragma once
// JSON text written straight from data, in the one form clients get (see dumpClientJson):
// members in the order written, ", " and ": " between items, every character outside ASCII as a
// lower-case \u escape, text that is not UTF-8 replaced. Replies of thousands of numbers
// (spectra, histories) are written this way rather than as a JSON value per number.
//
// Such text can travel inside a reply's JSON value as a rendered value (renderedJson): the
// client text of the reply carries it as it stands.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orva {

class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    // The member name; its value follows.
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    // As a JSON value writes a float: the shortest text that reads back ("54.0", "1e-05");
    // a number that is not finite is written as null.
    JsonWriter& number(double x);
    JsonWriter& integer(std::int64_t n);
    JsonWriter& boolean(bool flag);
    JsonWriter& null();
    // An existing value, in the same form.
    JsonWriter& value(const Json& v);
    // Text already written in this form (one whole value).
    JsonWriter& raw(std::string_view text);

    // Room for `bytes` more, for a caller that knows roughly how long its text gets.
    void reserve(std::size_t bytes) { text_.reserve(text_.size() + bytes); }
    std::size_t size() const { return text_.size(); }
    std::string_view view() const { return text_; }
    std::string str() const { return text_; }
    // The text as a rendered value; the writer is empty afterwards.
    Json release();
    void clear();

private:
    void separate() {
        if (separatorDue_) append(", ");
    }
    void append(std::string_view text) { text_.append(text); }
    void append(char c) { text_.push_back(c); }

    std::string text_;
    bool separatorDue_ = false;
};

// A JSON value that stands for `text`, a value already written in the client form.
Json renderedJson(std::vector<std::uint8_t> text);
Json renderedJson(std::string_view text);
// The text of a rendered value; null for every other value.
const std::vector<std::uint8_t>* renderedText(const Json& value);

}  // namespace orva
