#pragma once
// The pages' templates: literal text with `{{ name }}`, replaced by the value HTML-escaped, and
// `{{ name | json }}`, replaced by the value as JSON that is safe inside a
// <script type="application/json"> block. A name without a value is an error, never an empty
// spot, so a page is never served half filled.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orva {

class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using TemplateValues = std::map<std::string, Json, std::less<>>;

// `text` with & < > " ' as character references.
std::string htmlEscaped(std::string_view text);
// The value's one-line JSON with < > & written as \u escapes (non-ASCII is escaped already), so
// no "</script>" or "<!--" can end the block it stands in.
std::string scriptJson(const Json& value);

class PageTemplate {
public:
    // Throws TemplateError for a tag that is not closed, has no name or names another filter.
    explicit PageTemplate(std::string_view text);
    // The template file; throws TemplateError when it cannot be read.
    static PageTemplate load(const std::filesystem::path& file);

    // Throws TemplateError("Unknown template variable: <name>") for a name `values` lacks.
    std::string render(const TemplateValues& values) const;

    // The names the template uses, in order of appearance (repeats kept).
    std::vector<std::string> names() const;

private:
    struct Piece {
        std::string text;  // literal text, or the variable's name
        bool variable = false;
        bool json = false;
    };
    std::vector<Piece> pieces_;
};

}  // namespace orva
