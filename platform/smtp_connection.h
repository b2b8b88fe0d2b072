// Mail for the system's mail client: a MailMessage rendered as MIME and sent
// by SmtpConnection over SMTP on libcurl, one fresh connection per send.
// Texts come as ISO-8859-1, as the records hold them, and go out converted to
// the message's character set. STARTTLS is used whenever the server offers it,
// with the certificate verified; the log-in is CRAM-MD5, AUTH LOGIN, AUTH
// PLAIN or none. Names and addresses cannot change the message's structure:
// recipients travel as (name, address) pairs, and a name with commas, angle
// brackets, quotes or line breaks stays one display name. No password reaches
// a log, an error text or the kept server lines.
#pragma once

#include "platform/clock.h"

#include <atomic>
#include <string>
#include <vector>

namespace kov::platform {

struct MailAddress {
    std::string name; // may be empty
    std::string address;
};

struct MailAttachment {
    std::string file_name; // the name the recipient sees, without a folder
    std::string bytes;
};

struct MailMessage {
    MailAddress sender;
    std::vector<MailAddress> recipients;
    std::string subject;
    std::string body;
    bool html { false };
    int priority { 0 }; // 0 none, 1 low, 2 normal, 3 high
    std::string charset { "iso-8859-1" };
    std::vector<MailAttachment> attachments;
};

enum class SmtpAuthMethod { None = 0, CramMd5 = 1, Login = 2, Plain = 3 };

struct SmtpServer {
    std::string host;
    int port { 25 };
    std::string bind_address; // "" for any
    SmtpAuthMethod auth { SmtpAuthMethod::None };
    std::string user;
    std::string password; // never logged
    Millis connect_bound { 30000 };
    Millis inactivity_bound { 30000 };
};

// Where a failed send stopped.
enum class SmtpStage {
    Connect, // connection, greeting, STARTTLS or log-in: before MAIL went out
    Send,    // from MAIL on (a refused sender, recipient or message)
};

struct SmtpResult {
    bool ok { false };
    SmtpStage failed_at { SmtpStage::Connect };
    int curl_code { 0 };    // libcurl's error number (0 when it did not run)
    std::string last_line;  // the server's last line, without line end, at most 512 bytes
    std::string error_text; // what went wrong, in a few words
    // The commands that went out, by verb only ("EHLO", "STARTTLS", "AUTH", ...).
    std::vector<std::string> commands;
    // A character set iconv does not know: the texts went out as ISO-8859-1.
    std::string charset_warning;
};

class SmtpConnection {
public:
    // Sends `message` through `server` on a connection of its own. `run`,
    // while false, aborts the send at once (it then fails).
    SmtpResult send(const SmtpServer& server, const MailMessage& message, const std::atomic<bool>* run = nullptr);
};

// The message's header lines as they go out (without MIME's own headers),
// for the given time. Exposed for the mail client's tests.
std::vector<std::string> mail_header_lines(const MailMessage&, SystemTime when);

// The ISO-8859-1 text in `charset`, with "?" for every character the set
// lacks. A set iconv does not know (or a name no header may carry) returns the
// text unconverted and sets `known` to false.
std::string to_charset(const std::string& latin1, const std::string& charset, bool* known = nullptr);

} // namespace kov::platform
