/*
 * Writes JSON as client text in one recursive walk, whose form decides what is masked, cut or
 * replaced. The public functions differ in that form and in how much output the sink keeps. The
 * sink goes on counting past what it keeps, so the full length is known without holding the whole
 * text.
 */
#include "core/client_json.hpp"

#include <algorithm>
#include <string_view>

#include "core/logger.hpp"

#include "core/json_writer.hpp"
#include "core/secrets.hpp"

namespace orva {

namespace {

// Client text: its first `kept` characters and its length.
class ClientText {
public:
    // At least `limit` characters are kept, because a text within the limit must be there whole.
    // With limit 5 and kept 8, ten characters leave eight held, a length of 10 and complete()
    // false.
    explicit ClientText(std::size_t limit, std::size_t kept = 0) : limit_(limit), kept_(std::max(limit, kept)) {}
    void add(std::string_view text) {
        length_ += text.size();
        if (text_.size() < kept_) text_.append(text.substr(0, kept_ - text_.size()));
    }
    void add(char c) { add(std::string_view(&c, 1)); }
    std::string take() { return std::move(text_); }
    std::size_t length() const { return length_; }
    bool complete() const { return length_ <= limit_; }

private:
    std::size_t limit_;
    std::size_t kept_;
    std::size_t length_ = 0;
    std::string text_;
};

using Json = nlohmann::ordered_json;

std::string clientString(std::string_view text) {
    return Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

void writeJson(ClientText& out, const Json& value, const ClientTextForm& form) {
    // Compared by address, so an equal value elsewhere is still written out; `shownAs` must point
    // into the tree being walked, not a copy.
    if (form.shownAs && &value == form.shownAs) return out.add(clientString(form.shownAsText));
    switch (value.type()) {
        case Json::value_t::object: {
            out.add('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.add(", ");
                first = false;
                out.add(clientString(it.key()));
                out.add(": ");
                // Decided before descending, so an object or list under a secret key is masked
                // whole.
                if (form.maskSecrets && isSecretKey(it.key())) {
                    out.add(clientString(kMaskedSecret));
                } else {
                    writeJson(out, *it, form);
                }
            }
            out.add('}');
            break;
        }
        case Json::value_t::array: {
            out.add('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.add(", ");
                first = false;
                writeJson(out, element, form);
            }
            out.add(']');
            break;
        }
        case Json::value_t::string:
            if (value.get_ref<const std::string&>().size() > form.maxText) {
                out.add(clientString(logExcerpt(value.get_ref<const std::string&>(), form.maxText, form.maxText)));
                break;
            }
            out.add(value.dump(-1, ' ', true, Json::error_handler_t::replace));
            break;
        default:
            if (const auto* rendered = renderedText(value)) {
                out.add(std::string_view(reinterpret_cast<const char*>(rendered->data()), rendered->size()));
            } else {
                out.add(value.dump(-1, ' ', true, Json::error_handler_t::replace));
            }
    }
}

}  // namespace

std::string dumpClientJson(const nlohmann::ordered_json& value) {
    ClientText out(static_cast<std::size_t>(-1));
    writeJson(out, value, ClientTextForm::unmasked());
    return out.take();
}

MaskedClientText maskedClientJson(const nlohmann::ordered_json& value, std::size_t limit) {
    ClientText out(limit);
    writeJson(out, value, ClientTextForm{});
    // Braced initialisers run left to right; length() and complete() rest on the count, so they
    // still hold after take() has moved the text out.
    return MaskedClientText{out.complete() ? out.take() : std::string(), out.length(), out.complete()};
}

std::string clientJsonExcerpt(const nlohmann::ordered_json& value, const ClientTextForm& form, std::size_t limit,
                              std::size_t head) {
    ClientText out(limit, head + 1);
    writeJson(out, value, form);
    if (out.complete()) return out.take();
    const std::string start = out.take();
    // The start may already be cut, so the full length goes along separately.
    return logExcerptOf(start, out.length(), head);
}

}  // namespace orva
