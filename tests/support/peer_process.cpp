/*
 * Runs a helper program beside a test and ties its lifetime to an object: the constructor makes
 * the folder, start() launches the program and waits for its port line, and the destructor undoes
 * both.
 */
#include "tests/support/peer_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace kov::testing {

PeerProcess::PeerProcess(const std::string& name)
    : m_name(name)
{
    std::string pattern = (std::filesystem::temp_directory_path() / ("kovra-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "no folder for the " << name << " peer";
        return;
    }
    m_folder = pattern;
}

PeerProcess::~PeerProcess()
{
    if (m_process.started())
        m_process.end();
    // Empty when mkdtemp() failed, so nothing is removed then.
    if (!m_folder.empty())
        std::filesystem::remove_all(m_folder);
}

void PeerProcess::start(const std::string& program, const std::vector<std::string>& args)
{
    m_process = ChildProcess::start(program, args);
    const std::string first_line = m_process.read_line();
    // atoi() gives 0 for an empty or non-numeric line, which the check below reports.
    m_port = std::atoi(first_line.c_str());
    if (m_port <= 0)
        ADD_FAILURE() << "the " << m_name << " peer announced no port: " << first_line;
}

} // namespace kov::testing
