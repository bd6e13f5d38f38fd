/*
 * Renders small templates from strings and compares the text: plain tags are escaped for HTML,
 * tags with the json filter for a script block, and faulty templates throw TemplateError.
 */
#include "web/page_template.hpp"

#include <gtest/gtest.h>

namespace orva {
namespace {

TEST(PageTemplate, EscapesPlainValuesAndScriptJson) {
    const PageTemplate page("<p>{{ version }}</p><script type=\"application/json\">{{ config | json }}</script>");
    const std::string out =
        page.render({{"version", "1.0 <b>\"x\"</b> & 'y'"}, {"config", Json{{"ui", "</script><!-- \u2028 &"}}}});
    EXPECT_EQ(out.substr(0, out.find("<script")), "<p>1.0 &lt;b&gt;&quot;x&quot;&lt;/b&gt; &amp; &#39;y&#39;</p>");
    // Cuts after the opening tag's own '>', so the text starts with the JSON and ends with the
    // nine characters of the closing tag.
    const std::string script = out.substr(out.find('>', out.find("<script")) + 1);
    EXPECT_EQ(script.find("</script>"), script.size() - 9);  // only the block's own end
    EXPECT_NE(script.find("\\u003c/script\\u003e\\u003c!-- \\u2028 \\u0026"), std::string::npos) << script;
    // The JSON stays readable as JSON.
    const std::string json = script.substr(0, script.rfind("</script>"));
    EXPECT_EQ(Json::parse(json)["ui"], "</script><!-- \u2028 &");
}

TEST(PageTemplate, ValuesOfEveryKind) {
    const PageTemplate page("{{a}}|{{ b }}|{{c|json}}|{{ d | json }}|{{ e }}");
    // Null renders as nothing in a plain tag but as the word null through json.
    EXPECT_EQ(page.render({{"a", 8000}, {"b", nullptr}, {"c", true}, {"d", nullptr}, {"e", "x"}}), "8000||true|null|x");
}

TEST(PageTemplate, UnknownNameOrBrokenTagIsAnError) {
    EXPECT_THROW(PageTemplate("{{ missing }}").render({}), TemplateError);
    // These throw from the constructor, without a render call; a missing name can show up no
    // earlier than render, which gets the values.
    for (const char* broken : {"{{ open", "{{ }}", "{{ a | html }}", "{{ a b }}"}) {
        EXPECT_THROW(PageTemplate{broken}, TemplateError) << broken;
    }
    EXPECT_THROW(PageTemplate::load("/nonexistent/page.html"), TemplateError);
}

}  // namespace
}  // namespace orva
