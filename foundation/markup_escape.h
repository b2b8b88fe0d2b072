// The one escaping of outside text (camera names, message texts, host names,
// version texts, picture names) for the pages the system writes, one form per
// markup dialect. Records hold ISO-8859-1: HTML, Compact HTML and XHTML carry
// the bytes as they are, WML writes every byte above 127 as a character
// reference, so a deck is well formed whatever encoding a gateway assumes.
#pragma once

#include <string>
#include <string_view>

namespace kov {

enum class MarkupDialect {
    Html,
    CompactHtml,
    Xhtml,
    Wml,
};

// HTML and Compact HTML, text and attribute values alike: &, <, >, " and '
// written as character references.
std::string html_escaped(std::string_view text);
// The HTML form, and every byte below 0x20 but tab, line feed and carriage
// return becomes a blank (XML admits those in no form), and so does DEL.
std::string xhtml_escaped(std::string_view text);
// The XHTML form, "$" written "$$" (WML's variable sign) and every byte above
// 0x7F as a numeric character reference of its Latin-1 code point.
std::string wml_escaped(std::string_view text);
std::string markup_escaped(std::string_view text, MarkupDialect);

// Text for the inside of a quoted script string: every byte but letters,
// digits, blank, "_", "-", ".", ":" and "/" as "\xHH".
std::string script_string_escaped(std::string_view text);
// A script string inside an HTML attribute (an onclick's argument): the
// script form, then the attribute form.
std::string html_script_string_escaped(std::string_view text);

} // namespace kov
