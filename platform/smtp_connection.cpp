/*
 * Renders a message as header lines and MIME parts and sends it with libcurl, while a debug
 * callback watches the SMTP dialogue. SmtpConnection::send first refuses input that the URL or
 * envelope cannot carry, then settles one character set that headers and body share, builds the
 * recipient and header lists and runs a CurlSession. During the transfer on_debug fills a Dialogue
 * with the verbs sent and the server's last line, from which send works out the stage a failure
 * belongs to. The lists, the Dialogue and the MIME tree are declared outside the session's block
 * because libcurl holds pointers to them while the session lives.
 */
#include "platform/smtp_connection.h"

#include "platform/curl_session.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iconv.h>
#include <memory>
#include <string_view>

namespace kov::platform {

namespace {

constexpr char kLatin1[] = "iso-8859-1";
constexpr size_t kLastLineLimit = 512;
// An encoded word is at most 75 characters (RFC 2047).
constexpr size_t kEncodedWordLimit = 75;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A character-set name fit for a header: letters, digits and a few marks.
bool usable_charset_name(std::string_view name)
{
    if (name.empty() || name.size() > 40)
        return false;
    for (unsigned char c : name) {
        if (!std::isalnum(c) && std::string_view("-_.:+()").find(char(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

// Header texts lose CR, LF and NUL, so no text can start a header of its own.
std::string header_safe(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    }
    return out;
}

bool has_high_bytes(std::string_view text)
{
    for (unsigned char c : text) {
        if (c > 127)
            return true;
    }
    return false;
}

bool is_utf8(std::string_view charset)
{
    std::string lower;
    for (unsigned char c : charset)
        lower += char(std::tolower(c));
    return lower == "utf-8" || lower == "utf8";
}

// RFC 2047 "Q" encoded words for a phrase, split so that no word is longer
// than the limit and, in UTF-8, no character is cut in two.
std::string encoded_words(std::string_view text, const std::string& charset)
{
    // The charset is written as declared and repeated in every word, since a reader decodes each
    // word on its own.
    const std::string head = "=?" + charset + "?Q?";
    // The 2 stands for the closing "?=". With "utf-8" the head has 10 characters, so 63 remain,
    // enough for ten two-byte characters at 6 each.
    const size_t room = kEncodedWordLimit - head.size() - 2;
    const bool utf8 = is_utf8(charset);
    std::string out, word;
    // Closes the current word. An empty one is skipped, so the last call adds nothing when there
    // is no pending text. Readers drop the blank between adjacent encoded words; a real space
    // survives because it is encoded as "_" inside a word.
    auto flush = [&] {
        if (word.empty())
            return;
        if (!out.empty())
            out += ' ';
        out += head + word + "?=";
        word.clear();
    };
    for (size_t i = 0; i < text.size();) {
        // One character: a UTF-8 lead byte and its continuation bytes.
        size_t length = 1;
        if (utf8) {
            while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xc0) == 0x80)
                ++length;
        }
        std::string encoded;
        // The character is encoded whole before it is placed, so a word breaks only between
        // characters. In UTF-8 the bytes C3 A9 become "=C3=A9" and stay together.
        for (size_t k = 0; k < length; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (std::isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/')
                encoded += char(c);
            else if (c == ' ')
                encoded += '_';
            else {
                static constexpr char hex[] = "0123456789ABCDEF";
                encoded += '=';
                encoded += hex[c >> 4];
                encoded += hex[c & 15];
            }
        }
        // The test comes before the append: a character that would overflow the room closes the
        // current word and starts the next one.
        if (word.size() + encoded.size() > room)
            flush();
        word += encoded;
        i += length;
    }
    flush();
    return out;
}

// A display name as RFC 5322 wants it: as it is when it is plain words, quoted
// when it holds specials.
std::string quoted_name(std::string_view name)
{
    // A control byte such as a tab also calls for quotes. Inside them only the quote and the
    // backslash need escaping: Smith, "Al" becomes "Smith, \"Al\"".
    bool plain = true;
    for (unsigned char c : name) {
        if (std::string_view("()<>[]:;@\\,.\"").find(char(c)) != std::string_view::npos || is_control(c))
            plain = false;
    }
    if (plain)
        return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The character set all texts of one message go out in. When `known` is false the texts stay
// unconverted and `charset` names ISO-8859-1, so the label still fits the bytes.
struct Texts {
    std::string charset; // as declared
    bool known { true };
};

Texts charset_of(const MailMessage& message)
{
    bool known = false;
    // Used as a probe: only `known` matters here and the returned text is dropped.
    to_charset("", message.charset, &known);
    return known ? Texts { message.charset, true } : Texts { kLatin1, false };
}

// Renders one header value; `phrase` marks a display name, which may need quotes, while a subject
// does not. Line breaks are stripped after the conversion, so bytes the conversion yields are
// covered too. Encoded words are returned without quotes, because readers do not decode them
// inside a quoted string.
std::string header_text(const std::string& latin1, const Texts& texts, bool phrase)
{
    const std::string converted = header_safe(texts.known ? to_charset(latin1, texts.charset) : latin1);
    if (has_high_bytes(converted))
        return encoded_words(converted, texts.charset);
    return phrase ? quoted_name(converted) : converted;
}

std::string mailbox(const MailAddress& who, const Texts& texts)
{
    const std::string address = header_safe(who.address);
    // A name made up only of stripped characters counts as empty and gives the bare address.
    if (header_safe(who.name).empty())
        return address;
    return header_text(who.name, texts, true) + " <" + address + ">";
}

// Formats local time with its offset from UTC. The day and month names come from fixed tables
// because the header needs the English ones whatever the locale.
std::string date_text(SystemTime when)
{
    static constexpr const char* days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr const char* months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
        "Nov", "Dec" };
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    // The offset in minutes. The sign is printed apart and the digits come from the absolute
    // value: -12600 seconds give -210 minutes, printed as "-0330".
    const long offset = local.tm_gmtoff / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[local.tm_wday % 7],
        local.tm_mday, months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
        offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
    return text;
}

// An address the envelope can carry: not empty, no blank, control byte,
// angle bracket or comma.
bool envelope_address(std::string_view address)
{
    if (address.empty())
        return false;
    for (unsigned char c : address) {
        if (c == ' ' || is_control(c) || c == '<' || c == '>' || c == ',')
            return false;
    }
    return true;
}

bool usable_host(std::string_view host)
{
    if (host.empty())
        return false;
    for (unsigned char c : host) {
        if (c == '/' || c == '@' || c == ' ' || is_control(c))
            return false;
    }
    return true;
}

// Turns CRLF, a lone CR and a lone LF each into one CRLF, the line end mail requires. The LF after
// a CR is skipped, so "a\r\nb" keeps a single line break, while "\r\r\n" counts as two.
std::string crlf_lines(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

// Chosen by the file name's ending alone, in any letter case; the bytes are not looked at.
std::string attachment_type(std::string_view name)
{
    std::string lower;
    for (unsigned char c : name)
        lower += char(std::tolower(c));
    if (lower.ends_with(".jpg") || lower.ends_with(".jpeg"))
        return "image/jpeg";
    if (lower.ends_with(".gif"))
        return "image/gif";
    return "application/octet-stream";
}

// What the debug callback sees of one send.
struct Dialogue {
    std::string last_line;
    std::vector<std::string> commands;
    bool mail_sent { false };
    bool quitting { false }; // the lines after QUIT say nothing about the send
};

// Only the verb of a command is kept: its arguments may carry a log-in, and
// the lines of an AUTH exchange are no verbs at all.
void note_command(Dialogue& dialogue, std::string_view line)
{
    static constexpr std::string_view verbs[] = { "EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA",
        "QUIT", "RSET", "NOOP" };
    const std::string_view verb = line.substr(0, line.find_first_of(" \r\n"));
    for (std::string_view known : verbs) {
        if (verb == known) {
            dialogue.commands.emplace_back(known);
            if (known == "MAIL")
                dialogue.mail_sent = true;
            if (known == "QUIT")
                dialogue.quitting = true;
            // A line whose first word is not in the table falls through and leaves no trace, which
            // keeps log-in data out of `commands`.
            return;
        }
    }
}

// Keeps the last non-empty line, so of a multi-line reply only its final line remains. Nothing is
// carried over between calls: a piece without a line end is taken as a line.
void note_server_lines(Dialogue& dialogue, std::string_view text)
{
    if (dialogue.quitting)
        return;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // Cut to the limit first, then control bytes become blanks one for one, so the length
        // stays within 512.
        std::string kept(line.substr(0, kLastLineLimit));
        for (char& c : kept) {
            if (is_control(static_cast<unsigned char>(c)))
                c = ' ';
        }
        dialogue.last_line = std::move(kept);
    }
}

// libcurl passes a length and no terminating NUL, so the data is viewed by size. Message data and
// TLS traffic arrive under other types and are ignored. The callback has to return 0.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    auto& dialogue = *static_cast<Dialogue*>(user);
    if (type == CURLINFO_HEADER_OUT)
        note_command(dialogue, std::string_view(data, size));
    else if (type == CURLINFO_HEADER_IN)
        note_server_lines(dialogue, std::string_view(data, size));
    return 0;
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Adds a copy of `line`. On failure the list stays as it was and still belongs to `list`.
bool append(Slist& list, const std::string& line)
{
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        return false;
    // For a list that is not empty, curl_slist_append returns the same head. Ownership is given up
    // first, since reset() alone would free the very list it takes over.
    list.release();
    list.reset(grown);
    return true;
}

// A refusal made before libcurl runs, so `curl_code` stays 0 and `commands` stays empty.
SmtpResult refused(SmtpStage stage, std::string text)
{
    SmtpResult result;
    result.failed_at = stage;
    result.error_text = std::move(text);
    return result;
}

} // namespace

std::string to_charset(const std::string& latin1, const std::string& charset, bool* known)
{
    // Set to false up front so that every early return reports an unknown set.
    if (known)
        *known = false;
    if (!usable_charset_name(charset))
        return latin1;
    iconv_t converter = ::iconv_open(charset.c_str(), "ISO-8859-1");
    if (converter == iconv_t(-1))
        return latin1;
    if (known)
        *known = true;
    std::string out;
    char buffer[1024];
    // iconv takes a non-const pointer but does not write to the input.
    char* in = const_cast<char*>(latin1.data());
    size_t in_left = latin1.size();
    while (in_left > 0) {
        char* to = buffer;
        size_t to_left = sizeof buffer;
        const size_t done = ::iconv(converter, &in, &in_left, &to, &to_left);
        // Saved at once, since the append below may change errno.
        const int error = errno;
        out.append(buffer, size_t(to - buffer));
        // A full buffer (E2BIG) is no failure: the converted part is already appended and iconv
        // has moved `in` on, so the next round continues with an empty buffer. After a complete
        // conversion `in_left` is 0 and the loop ends.
        if (done != size_t(-1) || error == E2BIG)
            continue;
        // A character the set lacks (one byte in ISO-8859-1).
        out += '?';
        ++in;
        --in_left;
    }
    // A call without input makes iconv write the closing sequence of sets that carry a shift
    // state, such as ISO-2022-JP. Without it the text could end in a shifted state.
    char* to = buffer;
    size_t to_left = sizeof buffer;
    ::iconv(converter, nullptr, nullptr, &to, &to_left);
    out.append(buffer, size_t(to - buffer));
    ::iconv_close(converter);
    return out;
}

std::vector<std::string> mail_header_lines(const MailMessage& message, SystemTime when)
{
    const Texts texts = charset_of(message);
    std::vector<std::string> lines;
    lines.push_back("From: " + mailbox(message.sender, texts));
    std::string to = "To: ";
    for (size_t i = 0; i < message.recipients.size(); ++i)
        to += (i ? ", " : "") + mailbox(message.recipients[i], texts);
    lines.push_back(to);
    lines.push_back("Subject: " + header_text(message.subject, texts, false));
    lines.push_back("Date: " + date_text(when));
    // X-Priority counts the other way round: priority 1 (low) gives "5 (Lowest)" and 3 (high)
    // gives "1 (Highest)". The null entry keeps the index equal to the priority; 0 and values out
    // of range add no line.
    static constexpr const char* priorities[] = { nullptr, "5 (Lowest)", "3 (Normal)", "1 (Highest)" };
    if (message.priority >= 1 && message.priority <= 3)
        lines.push_back(std::string("X-Priority: ") + priorities[message.priority]);
    lines.push_back("MIME-Version: 1.0");
    return lines;
}

SmtpResult SmtpConnection::send(const SmtpServer& server, const MailMessage& message, const std::atomic<bool>* run)
{
    // Refusals before any connection: what the URL or the envelope cannot
    // carry safely.
    if (!usable_host(server.host) || server.port <= 0 || server.port > 65535)
        return refused(SmtpStage::Connect, "not a usable mail server: " + header_safe(server.host));
    // The range check also guards the `mechanisms` lookup below, which is indexed by this number.
    const int method = int(server.auth);
    if (method < 0 || method > 3)
        return refused(SmtpStage::Connect, "unknown authentication method " + std::to_string(method));
    // An empty sender is the null reverse path, "MAIL FROM:<>".
    if (!message.sender.address.empty() && !envelope_address(message.sender.address))
        return refused(SmtpStage::Send, "not a usable sender address");
    if (message.recipients.empty())
        return refused(SmtpStage::Send, "no recipient");
    for (const MailAddress& recipient : message.recipients) {
        if (!envelope_address(recipient.address))
            return refused(SmtpStage::Send, "not a usable recipient address: " + header_safe(recipient.address));
    }

    SmtpResult result;
    // mail_header_lines works out the same answer from the same message, so the headers and the
    // body agree on the character set.
    const Texts texts = charset_of(message);
    if (!texts.known)
        result.charset_warning = "unknown character set \"" + header_safe(message.charset) + "\": the texts went out as "
            + kLatin1;

    // libcurl does not copy these lists when they are set as options, so they have to outlive the
    // transfer.
    Slist recipients, headers;
    // Turns false at the first failed append and skips the rest, so a message never goes out with
    // part of its recipients or headers.
    bool listed = true;
    for (const MailAddress& recipient : message.recipients)
        listed = listed && append(recipients, "<" + recipient.address + ">");
    for (const std::string& line : mail_header_lines(message, current_clock().now()))
        listed = listed && append(headers, line);
    if (!listed)
        return refused(SmtpStage::Connect, "out of memory");

    Dialogue dialogue;
    curl_mime* mime = nullptr;
    {
        CurlSession session("smtp,smtps");
        if (!session.valid())
            return refused(SmtpStage::Connect, "no libcurl session");
        CURL* easy = session.handle();
        session.set_bounds(server.connect_bound, server.inactivity_bound);
        session.set_run_flag(run);
        const std::string url = "smtp://" + server.host + ":" + std::to_string(server.port);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // Upgrades through STARTTLS when the server offers it and carries on without TLS when it
        // does not.
        curl_easy_setopt(easy, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
        // The "host!" prefix makes libcurl read the value as an address or host name and not as
        // the name of a network interface.
        const std::string interface = "host!" + server.bind_address;
        if (!server.bind_address.empty())
            curl_easy_setopt(easy, CURLOPT_INTERFACE, interface.c_str());
        static constexpr const char* mechanisms[] = { nullptr, "AUTH=CRAM-MD5", "AUTH=LOGIN", "AUTH=PLAIN" };
        if (server.auth != SmtpAuthMethod::None) {
            // Ties libcurl to the configured mechanism; otherwise it would pick one from those the
            // server announces.
            curl_easy_setopt(easy, CURLOPT_LOGIN_OPTIONS, mechanisms[method]);
            session.set_credentials(server.user, server.password);
        }
        const std::string from = "<" + message.sender.address + ">";
        curl_easy_setopt(easy, CURLOPT_MAIL_FROM, from.c_str());
        curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, recipients.get());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

        mime = curl_mime_init(easy);
        // Line ends are normalised after the conversion, on the bytes that go out, because
        // quoted-printable treats only CRLF as a line break.
        const std::string body = crlf_lines(texts.known ? to_charset(message.body, texts.charset) : message.body);
        const std::string body_type = std::string(message.html ? "text/html" : "text/plain") + "; charset="
            + texts.charset;
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_data(part, body.data(), body.size());
        curl_mime_type(part, body_type.c_str());
        curl_mime_encoder(part, "quoted-printable");
        for (const MailAttachment& attachment : message.attachments) {
            const std::string name = header_safe(attachment.file_name);
            part = curl_mime_addpart(mime);
            // The size is given explicitly, so an attachment may contain NUL bytes. libcurl copies
            // the data.
            curl_mime_data(part, attachment.bytes.data(), attachment.bytes.size());
            curl_mime_filename(part, name.c_str());
            curl_mime_type(part, attachment_type(name).c_str());
            curl_mime_encoder(part, "base64");
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);

        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &on_debug);
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &dialogue);
        // The debug callback is called only while verbose mode is on, so without this line
        // `commands`, `last_line` and the failure stage would stay at their defaults.
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);

        const Status sent = session.perform();
        result.ok = sent.ok();
        result.curl_code = session.curl_code();
        result.error_text = sent.ok() ? "" : session.error_text();
        result.last_line = dialogue.last_line;
        result.commands = dialogue.commands;
        // Set after a successful send as well, so it has a meaning only when `ok` is false.
        result.failed_at = dialogue.mail_sent ? SmtpStage::Send : SmtpStage::Connect;
        // The connection's QUIT, when the session ends, belongs to no send.
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, nullptr);
        // Detaches the MIME tree from the handle; it is freed below, once the session is gone. On
        // the early return for an invalid session no tree exists yet.
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
    }
    curl_mime_free(mime);
    return result;
}

} // namespace kov::platform
