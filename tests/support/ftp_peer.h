// The FTP server for a test: tests/peers/ftp_peer.py (pyftpdlib, run by
// Debian's /usr/bin/python3) on 127.0.0.1 on a port of the system's choice,
// serving a fresh temporary root the test can look into, and its record of
// every command per connection (JSON lines, the password masked). Accounts:
// "user" and "user@127.0.0.1" (read and write), "reader" (read only),
// anonymous (read only, below the root's "anonymous" folder); all passwords
// are kFtpPeerPassword.
#pragma once

#include "tests/support/peer_process.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kov::testing {

inline constexpr char kFtpPeerPassword[] = "secret";

struct FtpPeerOptions {
    bool refuse_logins { false };
    int throttle { 0 }; // bytes per second on the data channel; 0: none
    // A certificate chain and key: the peer offers AUTH TLS with them.
    std::string certificate;
    std::string key;
};

class FtpPeer {
public:
    explicit FtpPeer(const FtpPeerOptions& = {});
    ~FtpPeer(); // SIGTERM, then wait
    FtpPeer(const FtpPeer&) = delete;
    FtpPeer& operator=(const FtpPeer&) = delete;

    int port() const { return m_process.port(); }
    const std::string& root() const { return m_root; }
    std::vector<nlohmann::json> record() const;

private:
    PeerProcess m_process;
    std::string m_root;
};

// Certificates made with openssl into `folder`: a test CA, a server
// certificate for 127.0.0.1 that it signed, and a self-signed one for the
// same address that nothing trusts.
struct TestCertificates {
    std::string ca;
    std::string server_certificate, server_key;
    std::string untrusted_certificate, untrusted_key;
};
TestCertificates make_test_certificates(const std::string& folder);

} // namespace kov::testing
