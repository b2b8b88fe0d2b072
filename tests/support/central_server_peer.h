// The central server for a test: starts tests/peers' central_server_peer on
// 127.0.0.1 (a port of the system's choice) on the test's machine, sets its
// scenario, and reads back its record (one JSON object per request), the
// pictures it received and its connection and request counts. The peer reads
// the installation's key sets from the machine's settings store.
#pragma once

#include "tests/support/child_process.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kov::testing {

class CentralServerPeer {
public:
    // Starts the peer with its files in a fresh folder; a failure fails the test.
    CentralServerPeer();
    // Ends it with SIGTERM and waits.
    ~CentralServerPeer();
    CentralServerPeer(const CentralServerPeer&) = delete;
    CentralServerPeer& operator=(const CentralServerPeer&) = delete;

    int port() const { return m_port; }
    // "127.0.0.1:PORT/kovraserver.asp": a server-list address without a scheme.
    std::string address(const std::string& path = "/kovraserver.asp") const;

    // Applies "CODE.key = value" lines (keys: status, reply, stall_ms,
    // refuse_first, name, size_delta, end_delta, bad_block, file, mask;
    // "all." for every code; "reset" alone clears everything).
    bool set_scenario(const std::string& lines);

    std::vector<nlohmann::json> record() const;
    // The update server's role: the files it serves by GET ("Update.xml",
    // "DynamicIP.asp", downloads), by their names. Scenario lines for GETs
    // use 35007 ("Update.xml"), 35023 ("DynamicIP.asp") and 0 (any other
    // file): status, stall_ms, reply = drop | cut.
    std::string served_folder() const { return m_folder + "/served"; }
    // The files of the pictures received, in arrival order.
    std::vector<std::string> pictures() const;
    int connections();
    int requests();

private:
    std::string control(const std::string& body);

    std::string m_folder;
    ChildProcess m_process;
    int m_port { 0 };
};

// The peer program's path in the build tree.
std::string central_server_peer_path();

} // namespace kov::testing
