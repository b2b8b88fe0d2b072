/*
 * Rewrites text byte by byte into the escaped form of each markup dialect. The stricter forms
 * build on the looser ones: the WML function runs the XHTML one, which runs the HTML one. No state
 * is kept between calls. Escaping a text twice changes it again, so a text goes through one of
 * these functions once.
 */
#include "foundation/markup_escape.h"

#include <cstdio>

namespace kov {

namespace {

bool needs_blank_in_xml(unsigned char c)
{
    // DEL too: XML admits it only as a character its authors are told to avoid.
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

} // namespace

std::string html_escaped(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // Output goes to a second string, so the "&" of a reference just written is not escaped again.
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string xhtml_escaped(std::string_view text)
{
    std::string escaped = html_escaped(text);
    for (char& c : escaped)
        if (needs_blank_in_xml(static_cast<unsigned char>(c)))
            c = ' ';
    return escaped;
}

std::string wml_escaped(std::string_view text)
{
    std::string escaped;
    // The HTML step has already run, so the "&" added here survives: byte 0xE9 becomes "&#233;".
    for (char c : xhtml_escaped(text)) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '$')
            escaped += "$$";
        else if (byte > 0x7F)
            escaped += "&#" + std::to_string(byte) + ";";
        else
            escaped += c;
    }
    return escaped;
}

std::string markup_escaped(std::string_view text, MarkupDialect dialect)
{
    switch (dialect) {
    case MarkupDialect::Xhtml: return xhtml_escaped(text);
    case MarkupDialect::Wml: return wml_escaped(text);
    // Both share the return below, as would a value outside the enumeration.
    case MarkupDialect::Html:
    case MarkupDialect::CompactHtml: break;
    }
    return html_escaped(text);
}

std::string script_string_escaped(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_'
            || c == '-' || c == '.' || c == ':' || c == '/';
        if (plain) {
            escaped += c;
        } else {
            // Four characters and the terminator fit; the cast below keeps 0xE9 from being
            // sign-extended into eight digits.
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(c));
            escaped += code;
        }
    }
    return escaped;
}

std::string html_script_string_escaped(std::string_view text)
{
    // The browser undoes the attribute form first, then the script form, hence this order.
    return html_escaped(script_string_escaped(text));
}

} // namespace kov
