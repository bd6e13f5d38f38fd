#pragma once
// The text forms of JSON that leave the service: answers to clients, and requests as log lines and
// echoes show them.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orva {

// The one text form of JSON sent to clients: insertion order, ", " and ": " separators, no line
// breaks, every character outside ASCII as a lower-case \u escape. Rendered values
// (core/json_writer.hpp) are written as they stand.
std::string dumpClientJson(const nlohmann::ordered_json& value);

// The same text with the value of every secret member masked (as maskSecrets does), made without
// a copy of `value`: the text when it has at most `limit` characters, its length in every case.
struct MaskedClientText {
    std::string text;  // empty when longer than the limit
    std::size_t length = 0;
    bool complete = true;
};
MaskedClientText maskedClientJson(const nlohmann::ordered_json& value,
                                  std::size_t limit = static_cast<std::size_t>(-1));

// How a log line or an echo shows a request: secrets masked, every text longer than `maxText`
// as its head and length, and the one value `shownAs` (an uploaded file, say) as `shownAsText`.
struct ClientTextForm {
    bool maskSecrets = true;
    std::size_t maxText = static_cast<std::size_t>(-1);
    const nlohmann::ordered_json* shownAs = nullptr;
    std::string_view shownAsText;

    static ClientTextForm textsCutAt(std::size_t maxText) {
        ClientTextForm form;
        form.maxText = maxText;
        return form;
    }
    static ClientTextForm unmasked() {
        ClientTextForm form;
        form.maskSecrets = false;
        return form;
    }
};

// The client text of `value` in that form, cut as logExcerpt cuts text longer than `limit`, made
// without a copy of `value` and without its whole text: a large request is never copied to be
// shown.
std::string clientJsonExcerpt(const nlohmann::ordered_json& value, const ClientTextForm& form, std::size_t limit,
                              std::size_t head = 200);

}  // namespace orva
