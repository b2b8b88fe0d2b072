/*
 * Starts the scripted FTP server for a test and makes the TLS certificates it can be given. The
 * constructor turns the options into command-line arguments for the peer process, whose folder
 * holds both the served root and the command record. The certificates come from separate openssl
 * runs that must keep their order, because the server's certificate is signed with the CA's key.
 */
#include "tests/support/ftp_peer.h"

#include "tests/support/json_lines.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kov::testing {

FtpPeer::FtpPeer(const FtpPeerOptions& options)
    : m_process("ftp")
{
    m_root = m_process.folder() + "/root";
    // The root has to exist before the script that serves it is started.
    std::filesystem::create_directories(m_root);
    std::vector<std::string> args { KOVRA_FTP_PEER_SCRIPT, "--root", m_root, "--record",
        m_process.folder() + "/record.jsonl" };
    if (options.refuse_logins)
        args.push_back("--refuse-logins");
    if (options.throttle > 0)
        args.insert(args.end(), { "--throttle", std::to_string(options.throttle) });
    // The certificate decides: without one, a key given alone is not passed on.
    if (!options.certificate.empty())
        args.insert(args.end(), { "--cert", options.certificate, "--key", options.key });
    m_process.start("/usr/bin/python3", args);
}

FtpPeer::~FtpPeer() = default;

std::vector<nlohmann::json> FtpPeer::record() const
{
    // The file is read afresh on each call, so a later call also sees commands recorded since.
    return read_json_lines(m_process.folder() + "/record.jsonl");
}

namespace {

void openssl(const std::vector<std::string>& args)
{
    auto child = ChildProcess::start("/usr/bin/openssl", args);
    const std::string output = child.output();
    // The failure is not fatal, so the openssl runs after a failed one still take place.
    if (child.wait() != 0)
        ADD_FAILURE() << "openssl failed: " << output;
}

} // namespace

TestCertificates make_test_certificates(const std::string& folder)
{
    std::filesystem::create_directories(folder);
    TestCertificates made;
    made.ca = folder + "/ca.pem";
    const std::string ca_key = folder + "/ca.key";
    made.server_certificate = folder + "/server.pem";
    made.server_key = folder + "/server.key";
    made.untrusted_certificate = folder + "/untrusted.pem";
    made.untrusted_key = folder + "/untrusted.key";
    const std::string request = folder + "/server.csr";
    const std::string extensions = folder + "/server.ext";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. The address is given here because x509 -req does not take extensions over
    // from the request by default.
    std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                 "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    // With -nodes the keys are written unencrypted, so no passphrase prompt can hold up a run.
    const std::vector<std::string> ec { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
    auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    openssl(with({ "req", "-x509" }, with(ec, { "-keyout", ca_key, "-out", made.ca, "-days", "2", "-subj",
                                              "/CN=KOVRA Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                              "-addext", "keyUsage=critical,keyCertSign,cRLSign" })));
    openssl(with({ "req" }, with(ec, { "-keyout", made.server_key, "-out", request, "-subj", "/CN=127.0.0.1" })));
    openssl({ "x509", "-req", "-in", request, "-CA", made.ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
        made.server_certificate, "-days", "2", "-extfile", extensions });
    // It carries the same name and address as the server's certificate, so a client that refuses
    // it does so for want of trust, not for a mismatch.
    openssl(with({ "req", "-x509" }, with(ec, { "-keyout", made.untrusted_key, "-out", made.untrusted_certificate,
                                              "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                              "subjectAltName=IP:127.0.0.1" })));
    return made;
}

} // namespace kov::testing
