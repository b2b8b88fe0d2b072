/*
 * Turns bytes into a RequestHead one line at a time. Feeding gathers a line in m_line, across
 * calls if need be, and hands it over at its LF; the first line is split as the request line,
 * later ones as headers. A refusal is recorded as a non-empty reason, which stops all further
 * reading. Nothing resets the state, so each head needs a new reader.
 */
#include "web/request_reader.h"

#include <cctype>

namespace kov::web {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string_view without_leading_space(std::string_view text)
{
    size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

bool is_control(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

} // namespace

std::string percent_decoded(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both signs are consumed together, so "%%41" gives "%41" and is not decoded again to "A".
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            decoded += '%';
            ++i;
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, which is "/"; a cut-off "%2" at the end stays as it
            // is.
            decoded += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

void RequestReader::refuse(std::string reason)
{
    m_malformed_reason = std::move(reason);
}

size_t RequestReader::feed(std::string_view bytes, Outcome& outcome)
{
    size_t taken = 0;
    while (taken < bytes.size() && !malformed() && m_state != ParseState::Complete) {
        char c = bytes[taken++];
        // The count runs across calls and includes CR and LF, so dropped bytes use up the limit
        // too.
        if (++m_head_bytes > kMaxHeadBytes) {
            refuse("the request head is too long");
            break;
        }
        if (c == '\r')
            continue;
        if (c != '\n') {
            m_line += c;
            continue;
        }
        // This holds for the very first line as well: a lone LF completes a head whose method and
        // target are empty.
        if (m_line.empty()) {
            // The body state is passed at once: bodies are never collected.
            m_state = ParseState::Complete;
            break;
        }
        HandleLine();
        m_line.clear();
    }
    outcome = malformed() ? Outcome::Malformed
        : m_state == ParseState::Complete ? Outcome::Complete
                                          : Outcome::NeedMore;
    return taken;
}

void RequestReader::HandleLine()
{
    for (unsigned char c : m_line) {
        if (is_control(c)) {
            refuse("a control byte in the request head");
            return;
        }
    }
    std::string_view line = m_line;
    if (m_state == ParseState::RequestLine) {
        // The state moves on before the line is checked, so a first line without a space leaves
        // the method empty and the next line is still read as a header.
        m_state = ParseState::Headers;
        size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return;
        m_head.method = line.substr(0, space);
        std::string_view rest = without_leading_space(line.substr(space + 1));
        size_t next = rest.find(' ');
        // Without a second space, next is npos: the target takes the whole rest and the version
        // stays empty.
        std::string_view target = rest.substr(0, next);
        if (next != std::string_view::npos)
            m_head.version = without_leading_space(rest.substr(next + 1));
        m_head.target = target;
        // The query is split off before decoding, so an encoded "?" stays in the path: "/a%3Fb?c"
        // gives the address "/a?b" and the query "c".
        size_t question = target.find('?');
        if (question != std::string_view::npos) {
            m_head.query = target.substr(question + 1);
            target = target.substr(0, question);
        }
        m_head.address = percent_decoded(target);
        return;
    }
    // Lines without a colon count too, although they are then ignored.
    if (++m_header_lines > kMaxHeaderLines) {
        refuse("too many header lines");
        return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    std::string name(line.substr(0, colon));
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value(without_leading_space(line.substr(colon + 1)));
    // Two framings of one body: whichever a proxy in front picked, the
    // other could smuggle a request past it.
    if (name == "content-length" || name == "transfer-encoding") {
        auto earlier = m_head.headers.find(name);
        // Values are compared as text: a repeated "5" passes, while "5" and "05" are refused.
        if (earlier != m_head.headers.end() && earlier->second != value) {
            refuse("differing " + name + " headers");
            return;
        }
    }
    m_head.headers[name] = std::move(value);
}

} // namespace kov::web
