/*
 * Runs a table of texts through the escaping functions and compares each result with the exact
 * expected string. Html and CompactHtml share a column; Xhtml, Wml and script strings have their
 * own, because they differ on control characters, dollar signs or bytes above 0x7F.
 */
#include "foundation/markup_escape.h"

#include <gtest/gtest.h>

using namespace kov;

TEST(MarkupEscape, EachDialectWritesHostileTextInItsOwnSafeForm)
{
    struct Case {
        std::string text;
        std::string html; // also Compact HTML
        std::string xhtml;
        std::string wml;
        std::string script; // a script string inside an HTML attribute
    };
    // An ampersand is escaped even where it already begins an entity. Xhtml and Wml turn 0x01,
    // 0x1F and 0x7F into spaces but keep tab and line breaks; Wml also doubles the dollar sign and
    // writes 0xE9 as decimal reference 233. The literal is split after \x01 because the e that
    // follows would otherwise be read as another hex digit.
    const Case cases[] = {
        { "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;script&gt;alert(1)&lt;/script&gt;",
            "&lt;script&gt;alert(1)&lt;/script&gt;", "\\x3Cscript\\x3Ealert\\x281\\x29\\x3C/script\\x3E" },
        { "a\"b'c", "a&quot;b&#39;c", "a&quot;b&#39;c", "a&quot;b&#39;c", "a\\x22b\\x27c" },
        { "R&D &amp;", "R&amp;D &amp;amp;", "R&amp;D &amp;amp;", "R&amp;D &amp;amp;", "R\\x26D \\x26amp\\x3B" },
        { "$(x) costs $5", "$(x) costs $5", "$(x) costs $5", "$$(x) costs $$5", "\\x24\\x28x\\x29 costs \\x245" },
        { "Front door", "Front door", "Front door", "Front door", "Front door" },
        { "a\tb\nc\rd\x01" "e\x1f", "a\tb\nc\rd\x01" "e\x1f", "a\tb\nc\rd e ", "a\tb\nc\rd e ",
            "a\\x09b\\x0Ac\\x0Dd\\x01e\\x1F" },
        { "del\x7f", "del\x7f", "del ", "del ", "del\\x7F" },
        { "Caf\xe9 \xff", "Caf\xe9 \xff", "Caf\xe9 \xff", "Caf&#233; &#255;", "Caf\\xE9 \\xFF" },
        { "Cam_1-a.b:8080/x\\y", "Cam_1-a.b:8080/x\\y", "Cam_1-a.b:8080/x\\y", "Cam_1-a.b:8080/x\\y",
            "Cam_1-a.b:8080/x\\x5Cy" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(html_escaped(c.text), c.html);
        EXPECT_EQ(markup_escaped(c.text, MarkupDialect::Html), c.html);
        EXPECT_EQ(markup_escaped(c.text, MarkupDialect::CompactHtml), c.html);
        EXPECT_EQ(markup_escaped(c.text, MarkupDialect::Xhtml), c.xhtml);
        EXPECT_EQ(markup_escaped(c.text, MarkupDialect::Wml), c.wml);
        EXPECT_EQ(html_script_string_escaped(c.text), c.script);
    }
}
