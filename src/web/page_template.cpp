/*
 * Turns a template text into a list of pieces once, then renders it as often as needed with
 * different values. The constructor finds all syntax errors, so render can fail on a tag only
 * through a name without a value. The kind of each piece decides its output: literal text goes out
 * unchanged, a plain variable is escaped for HTML, and a json one is written for a script block.
 */
#include "web/page_template.hpp"

#include <fstream>
#include <sstream>

#include "core/client_json.hpp"

namespace orva {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool isName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// What `{{ name }}` shows of a value: a text as it is, nothing for null, JSON for the rest.
std::string plainText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return dumpClientJson(value);
}

}  // namespace

std::string htmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going character by character over the input means that the "&" of a reference just written
    // is never escaped again.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string scriptJson(const Json& value) {
    const std::string dumped = dumpClientJson(value);
    std::string out;
    out.reserve(dumped.size());
    for (char c : dumped) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

PageTemplate::PageTemplate(std::string_view text) {
    std::size_t at = 0;
    // For "Hi {{ n }}!" the tag opens at 3 and closes at 8, the inside is " n ", and the scan goes
    // on at 10; the pieces are "Hi ", the variable n and "!".
    while (at < text.size()) {
        const auto open = text.find("{{", at);
        if (open == std::string_view::npos) {
            pieces_.push_back({std::string(text.substr(at)), false, false});
            break;
        }
        if (open > at) pieces_.push_back({std::string(text.substr(at, open - at)), false, false});
        const auto close = text.find("}}", open + 2);
        if (close == std::string_view::npos) throw TemplateError("A template tag is not closed");
        std::string_view inside = text.substr(open + 2, close - open - 2);
        Piece piece;
        piece.variable = true;
        // The first bar splits name and filter, so filters cannot be chained: "a | b | json" fails
        // with the unknown filter "b | json".
        if (const auto bar = inside.find('|'); bar != std::string_view::npos) {
            if (trimmed(inside.substr(bar + 1)) != "json") {
                throw TemplateError("Unknown template filter: " + std::string(trimmed(inside.substr(bar + 1))));
            }
            piece.json = true;
            inside = inside.substr(0, bar);
        }
        const auto name = trimmed(inside);
        // This also rejects an empty tag and names with inner spaces, dots or hyphens, so a tag is
        // a plain lookup and never an expression.
        if (!isName(name)) throw TemplateError("A template tag names no variable");
        piece.text = std::string(name);
        pieces_.push_back(std::move(piece));
        at = close + 2;
    }
}

PageTemplate PageTemplate::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The message carries only the file's name, not its directory.
    if (!in) throw TemplateError("Template not found: " + file.filename().string());
    std::ostringstream text;
    text << in.rdbuf();
    return PageTemplate(text.str());
}

std::string PageTemplate::render(const TemplateValues& values) const {
    std::string out;
    for (const auto& piece : pieces_) {
        if (!piece.variable) {
            out += piece.text;
            continue;
        }
        const auto found = values.find(piece.text);
        // Throwing drops the text built so far, so the caller gets the whole page or none of it.
        if (found == values.end()) throw TemplateError("Unknown template variable: " + piece.text);
        out += piece.json ? scriptJson(found->second) : htmlEscaped(plainText(found->second));
    }
    return out;
}

std::vector<std::string> PageTemplate::names() const {
    std::vector<std::string> out;
    for (const auto& piece : pieces_) {
        if (piece.variable) out.push_back(piece.text);
    }
    return out;
}

}  // namespace orva
