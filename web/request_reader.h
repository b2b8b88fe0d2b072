// The line reader of a request head: the request line and the header lines,
// fed in whatever pieces the connection delivers. A line ends at LF; CR bytes
// are dropped; the empty line ends the head. Bodies are never collected: a
// complete head is the end of what the reader takes. Pure; safe on any input.
//
// A head is refused (Malformed) when it grows past kMaxHeadBytes or
// kMaxHeaderLines, or when a line holds a control byte other than tab (below
// 0x20, or 0x7F): such bytes never reach whatever reads the values.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace kov::web {

inline constexpr size_t kMaxHeadBytes = 16 * 1024;
inline constexpr size_t kMaxHeaderLines = 100;

// The parse states, numbered as the request handling knows them.
enum class ParseState : int {
    RequestLine = 0,
    Headers = 1,
    Body = 2,
    Complete = 4,
};

struct RequestHead {
    std::string method;
    std::string target;  // as sent, query included
    std::string address; // the path part, percent-decoded
    std::string query;   // after the first "?", not decoded
    std::string version;
    std::map<std::string, std::string> headers; // lower-cased names; the last of a repeated name wins
};

// "%%" gives "%", "%" and two hexadecimal digits give that byte; any other
// "%" and every "+" stay as they are.
std::string percent_decoded(std::string_view text);

class RequestReader {
public:
    enum class Outcome {
        NeedMore,
        Complete,  // the head is whole; bytes after it are not taken
        Malformed, // see malformed_reason()
    };

    // Takes bytes until the head is complete or refused; returns how many it
    // took. Once complete or refused it takes nothing more.
    size_t feed(std::string_view bytes, Outcome& outcome);

    ParseState state() const { return m_state; }
    bool malformed() const { return !m_malformed_reason.empty(); }
    const std::string& malformed_reason() const { return m_malformed_reason; }
    const RequestHead& head() const { return m_head; }
    RequestHead& head() { return m_head; }

private:
    void HandleLine();
    void refuse(std::string reason);

    RequestHead m_head;
    std::string m_line;
    ParseState m_state { ParseState::RequestLine };
    size_t m_head_bytes { 0 };
    size_t m_header_lines { 0 };
    std::string m_malformed_reason;
};

} // namespace kov::web
