/*
 * Runs a peer program as a child process and talks to it in two ways: POSTs to /control carry
 * scenario lines and bring back counts, while the record, pictures and served files pass through a
 * temporary folder. The constructor makes the folders first, since their paths are the child's
 * arguments, then takes the port from the child's first output line. The destructor waits for the
 * child to end before it deletes the folder, so the child is not still writing there.
 */
#include "tests/support/central_server_peer.h"

#include "tests/support/http_post_client.h"
#include "tests/support/json_lines.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kov::testing {

std::string central_server_peer_path()
{
    return std::string(KOVRA_TEST_PEER_DIR) + "/central_server_peer";
}

CentralServerPeer::CentralServerPeer()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-central-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "no folder for the central server peer";
        return;
    }
    // Set only once the folder exists, because the destructor takes an empty m_folder to mean
    // there is nothing to remove.
    m_folder = pattern;
    std::filesystem::create_directories(m_folder + "/pictures");
    std::filesystem::create_directories(served_folder());
    m_process = ChildProcess::start(central_server_peer_path(),
        { m_folder + "/record.jsonl", m_folder + "/pictures", served_folder() });
    const std::string first_line = m_process.read_line();
    m_port = std::atoi(first_line.c_str());
    // atoi also gives 0 for an empty line, so a child that ended without output lands here too.
    if (m_port <= 0)
        ADD_FAILURE() << "the central server peer announced no port: " << first_line;
}

CentralServerPeer::~CentralServerPeer()
{
    if (m_process.started()) {
        m_process.kill(SIGTERM);
        EXPECT_EQ(m_process.wait(), 0) << "the central server peer did not end cleanly";
    }
    if (!m_folder.empty())
        std::filesystem::remove_all(m_folder);
}

std::string CentralServerPeer::address(const std::string& path) const
{
    return "127.0.0.1:" + std::to_string(m_port) + path;
}

std::string CentralServerPeer::control(const std::string& body)
{
    auto response = post_once(m_port, "/control", std::vector<uint8_t>(body.begin(), body.end()));
    if (!response || response->status != 200)
        return {};
    return std::string(response->body.begin(), response->body.end());
}

bool CentralServerPeer::set_scenario(const std::string& lines)
{
    return !control(lines).empty();
}

std::vector<nlohmann::json> CentralServerPeer::record() const
{
    return read_json_lines(m_folder + "/record.jsonl");
}

std::vector<std::string> CentralServerPeer::pictures() const
{
    std::vector<std::string> files;
    // Stops at the first gap: with 1.jpg, 2.jpg and 4.jpg present, two paths are returned.
    for (int n = 1;; ++n) {
        const std::string path = m_folder + "/pictures/" + std::to_string(n) + ".jpg";
        if (!std::filesystem::exists(path))
            break;
        files.push_back(path);
    }
    return files;
}

namespace {

int count_in(const std::string& counts, const std::string& key)
{
    const size_t at = counts.find(key + " = ");
    // For "connections = 12" the skip is 11 + 3 characters, so atoi starts at the 12. A failed
    // control() gives an empty text and so -1.
    return at == std::string::npos ? -1 : std::atoi(counts.c_str() + at + key.size() + 3);
}

} // namespace

int CentralServerPeer::connections()
{
    return count_in(control(""), "connections");
}

int CentralServerPeer::requests()
{
    return count_in(control(""), "requests");
}

} // namespace kov::testing
