/*
 * Runs a mail server script as a child process and works with it through files in the process's
 * folder: the constructor turns the options into arguments, and record() and lines() read back
 * what the server wrote.
 */
#include "tests/support/smtp_peer.h"

#include "tests/support/json_lines.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kov::testing {

SmtpPeer::SmtpPeer(const SmtpPeerOptions& options)
    : m_process("smtp")
{
    const std::string& folder = m_process.folder();
    std::vector<std::string> args { KOVRA_SMTP_PEER_SCRIPT, "--record", folder + "/record.jsonl" };
    if (options.reject == SmtpPeerOptions::Reject::Rcpt)
        args.insert(args.end(), { "--reject", "rcpt" });
    if (options.reject == SmtpPeerOptions::Reject::Data)
        args.insert(args.end(), { "--reject", "data" });
    if (!options.certificate.empty())
        args.insert(args.end(), { "--cert", options.certificate, "--key", options.key });
    if (options.hold_greeting)
        args.insert(args.end(), { "--hold-greeting", folder + "/greet" });
    m_process.start("/usr/bin/python3", args);
}

SmtpPeer::~SmtpPeer() = default;

// The file's name was passed with --hold-greeting at the start, and creating it is the signal.
void SmtpPeer::release_greeting() { std::ofstream(m_process.folder() + "/greet") << "go\n"; }

std::vector<nlohmann::json> SmtpPeer::record() const { return read_json_lines(m_process.folder() + "/record.jsonl"); }

// Reads the whole file anew on each call, so later calls see lines added since.
std::vector<nlohmann::json> SmtpPeer::lines(const std::string& event_or_command) const
{
    std::vector<nlohmann::json> found;
    for (auto& line : record()) {
        if (line.value("event", "") == event_or_command || line.value("command", "") == event_or_command)
            found.push_back(line);
    }
    return found;
}

} // namespace kov::testing
