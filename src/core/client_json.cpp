#include "core/client_json.hpp"

#include <string_view>

#include "core/json_writer.hpp"
#include "core/secrets.hpp"

namespace orva {

namespace {

// Client text, or only its length once it passes `limit` characters.
class ClientText {
public:
    explicit ClientText(std::size_t limit) : limit_(limit) {}
    void add(std::string_view text) {
        length_ += text.size();
        if (length_ <= limit_) text_.append(text);
    }
    void add(char c) { add(std::string_view(&c, 1)); }
    std::string take() { return std::move(text_); }
    std::size_t length() const { return length_; }
    bool complete() const { return length_ <= limit_; }

private:
    std::size_t limit_;
    std::size_t length_ = 0;
    std::string text_;
};

void writeJson(ClientText& out, const nlohmann::ordered_json& value, bool maskSecretValues) {
    using Json = nlohmann::ordered_json;
    switch (value.type()) {
        case Json::value_t::object: {
            out.add('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.add(", ");
                first = false;
                out.add(Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace));
                out.add(": ");
                if (maskSecretValues && isSecretKey(it.key())) {
                    out.add(Json(kMaskedSecret).dump(-1, ' ', true, Json::error_handler_t::replace));
                } else {
                    writeJson(out, *it, maskSecretValues);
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
                writeJson(out, element, maskSecretValues);
            }
            out.add(']');
            break;
        }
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
    writeJson(out, value, false);
    return out.take();
}

MaskedClientText maskedClientJson(const nlohmann::ordered_json& value, std::size_t limit) {
    ClientText out(limit);
    writeJson(out, value, true);
    return MaskedClientText{out.complete() ? out.take() : std::string(), out.length(), out.complete()};
}

}  // namespace orva
