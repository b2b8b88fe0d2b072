// A test peer in a process of its own: a fresh temporary folder for its
// record and files, the program started with arguments that may name that
// folder, and the port it announces on its first output line. The peer ends
// with SIGTERM, and its folder goes with it.
#pragma once

#include "tests/support/child_process.h"

#include <string>
#include <vector>

namespace kov::testing {

class PeerProcess {
public:
    // The folder is "<temp>/kovra-<name>-XXXXXX"; a failure fails the test.
    explicit PeerProcess(const std::string& name);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    const std::string& folder() const { return m_folder; }
    // Starts the peer and reads its port; no port fails the test.
    void start(const std::string& program, const std::vector<std::string>& args);
    int port() const { return m_port; }

private:
    std::string m_name;
    std::string m_folder;
    ChildProcess m_process;
    int m_port { 0 };
};

} // namespace kov::testing
