// The mail server for a test: tests/peers/smtp_peer.py (aiosmtpd, run by
// Debian's /usr/bin/python3) on 127.0.0.1 on a port of the system's choice,
// and its record of every session (JSON lines: "connect", EHLO with whether
// TLS was up, AUTH with its mechanism, the log-in's user and result, MAIL,
// RCPT, and each message as Python's email package decodes it). The account
// is "user" with kSmtpPeerPassword, for CRAM-MD5, AUTH LOGIN and AUTH PLAIN.
#pragma once

#include "tests/support/peer_process.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kov::testing {

inline constexpr char kSmtpPeerUser[] = "user";
inline constexpr char kSmtpPeerPassword[] = "secret";

struct SmtpPeerOptions {
    enum class Reject { None, Rcpt, Data };
    Reject reject { Reject::None }; // answered with 550
    // A certificate chain and key: the peer offers STARTTLS with them.
    std::string certificate;
    std::string key;
    // Greets only once release_greeting() was called (never without it).
    bool hold_greeting { false };
};

class SmtpPeer {
public:
    explicit SmtpPeer(const SmtpPeerOptions& = {});
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    int port() const { return m_process.port(); }
    void release_greeting();
    std::vector<nlohmann::json> record() const;
    // The record's lines with this "event" or "command".
    std::vector<nlohmann::json> lines(const std::string& event_or_command) const;

private:
    PeerProcess m_process;
};

} // namespace kov::testing
