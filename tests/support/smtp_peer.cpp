#include "tests/support/smtp_peer.h"

#include "tests/support/json_lines.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kov::testing {

SmtpPeer::SmtpPeer(const SmtpPeerOptions& options)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-smtp-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "no folder for the SMTP peer";
        return;
    }
    m_folder = pattern;
    std::vector<std::string> args { KOVRA_SMTP_PEER_SCRIPT, "--record", m_folder + "/record.jsonl" };
    if (options.reject == SmtpPeerOptions::Reject::Rcpt)
        args.insert(args.end(), { "--reject", "rcpt" });
    if (options.reject == SmtpPeerOptions::Reject::Data)
        args.insert(args.end(), { "--reject", "data" });
    if (!options.certificate.empty())
        args.insert(args.end(), { "--cert", options.certificate, "--key", options.key });
    if (options.hold_greeting)
        args.insert(args.end(), { "--hold-greeting", m_folder + "/greet" });
    m_process = ChildProcess::start("/usr/bin/python3", args);
    const std::string first_line = m_process.read_line();
    m_port = std::atoi(first_line.c_str());
    if (m_port <= 0)
        ADD_FAILURE() << "the SMTP peer announced no port: " << first_line;
}

SmtpPeer::~SmtpPeer()
{
    if (m_process.started()) {
        m_process.kill(SIGTERM);
        m_process.wait();
    }
    if (!m_folder.empty())
        std::filesystem::remove_all(m_folder);
}

void SmtpPeer::release_greeting() { std::ofstream(m_folder + "/greet") << "go\n"; }

std::vector<nlohmann::json> SmtpPeer::record() const { return read_json_lines(m_folder + "/record.jsonl"); }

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
