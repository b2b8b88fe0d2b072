/*
 * Drives an FTP connection against a peer that serves a folder on this machine and records the
 * commands it sees. Results are checked from both sides: what the connection returns, and what the
 * peer's folder or record shows afterwards. Most tests build a log-in with login_to(), open the
 * connection and then run commands that depend on the folder kept from one call to the next. The
 * later tests cover refusal, TLS, stopping an upload from another thread, and a server that says
 * nothing.
 */
#include "platform/ftp_connection.h"
#include "platform/tests/test_tcp_server.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace kov::platform;
using kov::testing::FtpPeer;
using kov::testing::FtpPeerOptions;
using kov::testing::kFtpPeerPassword;
using kov::testing::read_file;

namespace {

class FtpConnectionTest : public kov::testing::MachineTest {
protected:
    // Builds a log-in for the peer on the loopback address, passive unless told otherwise. Tests
    // change single fields of the result for other forms.
    static FtpLogin login_to(const FtpPeer& peer, const std::string& user = "user", bool passive = true)
    {
        FtpLogin login;
        login.host = "127.0.0.1";
        login.port = peer.port();
        login.user = user;
        login.password = kFtpPeerPassword;
        login.passive = passive;
        return login;
    }

    // The commands the peer saw, in order, as "COMMAND argument".
    static std::vector<std::string> commands(const FtpPeer& peer)
    {
        std::vector<std::string> seen;
        for (const auto& line : peer.record()) {
            // The record also holds lines that are not commands, such as connects, and reading
            // "command" from those would fail.
            if (line.contains("command"))
                seen.push_back(line["command"].get<std::string>() + " " + line["argument"].get<std::string>());
        }
        return seen;
    }

    static size_t connections(const FtpPeer& peer)
    {
        size_t count = 0;
        for (const auto& line : peer.record())
            count += line.value("event", "") == "connect";
        return count;
    }
};

bool exists_locally(const std::string& path) { return std::filesystem::exists(path); }

} // namespace

TEST_F(FtpConnectionTest, FolderOperationsChangeTheRemoteTreeAndTheKeptFolder)
{
    FtpPeer peer;
    std::filesystem::create_directories(peer.root() + "/site");
    std::ofstream(peer.root() + "/site/.hidden") << "h";
    FtpConnection ftp;
    ASSERT_TRUE(ftp.open(login_to(peer)).ok()) << ftp.last_reply();
    EXPECT_EQ(ftp.login_folder(), "/");

    enum class Op { Make, Remove, Change, Put, Delete };
    struct Step {
        Op op;
        const char* path;
        bool ok;
        const char* folder_after;
        const char* exists_after; // below the root; "" for no check
        const char* missing_after;
    };
    // The steps build on each other and must keep their order. Making "site/a" twice fails the
    // second time, a failed change leaves the kept folder as it was, and "f.txt" and "b" are
    // relative to the folder reached by then.
    const Step steps[] = {
        { Op::Make, "site/a", true, "/", "site/a", "" },
        { Op::Make, "site/a/b", true, "/", "site/a/b", "" },
        { Op::Make, "site/a", false, "/", "site/a/b", "" },
        { Op::Change, "site/a/b", true, "/site/a/b", "", "" },
        { Op::Change, "missing", false, "/site/a/b", "", "" },
        { Op::Put, "f.txt", true, "/site/a/b", "site/a/b/f.txt", "" },
        { Op::Delete, "f.txt", true, "/site/a/b", "", "site/a/b/f.txt" },
        { Op::Delete, "f.txt", false, "/site/a/b", "", "" },
        { Op::Change, "..", true, "/site/a", "", "" },
        { Op::Remove, "b", true, "/site/a", "", "site/a/b" },
        { Op::Change, "/site", true, "/site", "", "" },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.path) + " op " + std::to_string(int(step.op)));
        Status done;
        switch (step.op) {
        case Op::Make: done = ftp.make_folder(step.path); break;
        case Op::Remove: done = ftp.remove_folder(step.path); break;
        case Op::Change: done = ftp.change_folder(step.path); break;
        case Op::Put: done = ftp.put("text", step.path, FtpTransferMode::Binary); break;
        case Op::Delete: done = ftp.delete_file(step.path); break;
        }
        EXPECT_EQ(done.ok(), step.ok) << (done.ok() ? "" : done.error().message);
        EXPECT_EQ(ftp.current_folder(), step.folder_after);
        // An empty string means there is nothing to check after this step.
        if (*step.exists_after) {
            EXPECT_TRUE(exists_locally(peer.root() + "/" + step.exists_after));
        }
        if (*step.missing_after) {
            EXPECT_FALSE(exists_locally(peer.root() + "/" + step.missing_after));
        }
    }
    // The last step left the connection in /site, so the listing is of that folder. Names that
    // begin with a dot must be in it too.
    auto names = ftp.list_names();
    ASSERT_TRUE(names.ok()) << names.error().message;
    EXPECT_NE(std::find(names->begin(), names->end(), ".hidden"), names->end());
    EXPECT_NE(std::find(names->begin(), names->end(), "a"), names->end());
    // Sent as it stands, the CR LF would end the command for the new folder and make the rest a
    // DELE of its own. The path must be refused, and the hidden file must still be there.
    EXPECT_FALSE(ftp.make_folder("x\r\nDELE /site/.hidden").ok()) << "no command is smuggled in a path";
    EXPECT_TRUE(exists_locally(peer.root() + "/site/.hidden"));
}

TEST_F(FtpConnectionTest, FilesWithCrLfTravelInBinaryAndAsciiOverPassiveAndActive)
{
    FtpPeer peer;
    const std::string text = "line one\r\nline two\r\n";
    // In ASCII the wire carries CR LF, and a file read back has this
    // system's line ends.
    struct Case {
        bool passive;
        FtpTransferMode mode;
        std::string read_back;
    };
    // The text already has CR LF, so the stored file is the same in both modes; a CR added to an
    // existing one would show there. Only the ASCII read back differs, with its line ends turned
    // into plain LF.
    const Case cases[] = {
        { true, FtpTransferMode::Binary, text },
        { false, FtpTransferMode::Binary, text },
        { true, FtpTransferMode::Ascii, "line one\nline two\n" },
        { false, FtpTransferMode::Ascii, "line one\nline two\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.passive ? "passive " : "active ") + (c.mode == FtpTransferMode::Ascii ? "ascii" : "binary"));
        // Passive or active is part of the log-in, so each row opens a connection of its own.
        FtpConnection ftp;
        ASSERT_TRUE(ftp.open(login_to(peer, "user", c.passive)).ok()) << ftp.last_reply();
        ASSERT_TRUE(ftp.put(text, "/file.txt", c.mode).ok()) << ftp.last_reply();
        EXPECT_EQ(read_file(peer.root() + "/file.txt"), text);
        auto back = ftp.get("/file.txt", c.mode);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(*back, c.read_back);
    }
    bool saw_active = false;
    // The transfers would also succeed if the active setting were ignored. PORT or EPRT in the
    // record proves that the peer was really asked to connect back.
    for (const auto& command : commands(peer))
        saw_active = saw_active || command.starts_with("PORT") || command.starts_with("EPRT");
    EXPECT_TRUE(saw_active);
}

TEST_F(FtpConnectionTest, ASecondTransferUsesTheSameControlConnectionAndFolder)
{
    FtpPeer peer;
    std::filesystem::create_directories(peer.root() + "/site/Cam1");
    FtpConnection ftp;
    ASSERT_TRUE(ftp.open(login_to(peer)).ok());
    // Changed once only. Both files are then put by bare name, so the second lands in Cam1 only if
    // the folder is still kept after the first transfer.
    ASSERT_TRUE(ftp.change_folder("site/Cam1").ok());
    for (const auto& [name, text] : { std::pair { "1.jpg", "first" }, std::pair { "2.jpg", "second" } }) {
        Status put = ftp.put(text, name, FtpTransferMode::Binary);
        ASSERT_TRUE(put.ok()) << put.error().message;
    }
    EXPECT_EQ(read_file(peer.root() + "/site/Cam1/1.jpg"), "first");
    EXPECT_EQ(read_file(peer.root() + "/site/Cam1/2.jpg"), "second");
    // A new log-in for the second file would have left a second connect in the record.
    EXPECT_EQ(connections(peer), 1u);
}

TEST_F(FtpConnectionTest, TheGatewayFormLogsInAsUserAtHost)
{
    FtpPeer peer;
    FtpLogin login = login_to(peer);
    // The peer plays the gateway here: the connection goes to the gateway's host and port, and the
    // real target travels inside the user name as user@host.
    login.gateway_host = "127.0.0.1";
    login.gateway_port = peer.port();
    login.port = 21; // the target's own port, which the gateway reaches
    FtpConnection ftp;
    ASSERT_TRUE(ftp.open(login).ok()) << ftp.last_reply();
    const auto seen = commands(peer);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "USER user@127.0.0.1"), seen.end());
}

TEST_F(FtpConnectionTest, ARefusedLogInFailsWithoutThePasswordInAnyText)
{
    FtpPeerOptions options;
    options.refuse_logins = true;
    FtpPeer peer(options);
    FtpConnection ftp;
    Status opened = ftp.open(login_to(peer));
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(ftp.is_open());
    // The password must not leak through the error message or through the last reply, either of
    // which a caller may log.
    EXPECT_EQ(opened.error().message.find(kFtpPeerPassword), std::string::npos) << opened.error().message;
    EXPECT_EQ(ftp.last_reply().find(kFtpPeerPassword), std::string::npos);
    for (const auto& command : commands(peer))
        EXPECT_EQ(command.find(kFtpPeerPassword), std::string::npos) << "the peer masks it in its own record";
}

TEST_F(FtpConnectionTest, TlsIsUsedWhenOfferedAndACertificateThatDoesNotVerifyFailsBeforeTheLogIn)
{
    const auto certificates = kov::testing::make_test_certificates(machine().root() + "/certificates");
    // Written before the first open, so that the connections below check certificates against this
    // test's own CA.
    machine().write_profile("tls_ca_file = " + certificates.ca + "\n");

    {
        FtpPeerOptions options;
        options.certificate = certificates.server_certificate;
        options.key = certificates.server_key;
        FtpPeer trusted(options);
        FtpConnection ftp;
        Status opened = ftp.open(login_to(trusted));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        // A command on the protected control connection.
        Status made = ftp.make_folder("/over-tls");
        ASSERT_TRUE(made.ok()) << made.error().message;
        EXPECT_TRUE(exists_locally(trusted.root() + "/over-tls"));
        bool user_under_tls = false, auth_first = false;
        for (const auto& line : trusted.record()) {
            if (!line.contains("command"))
                continue;
            // AUTH counts only while no USER has been seen under TLS, so the flag stands for AUTH
            // having come first.
            if (line["command"] == "AUTH" && !user_under_tls)
                auth_first = true;
            if (line["command"] == "USER")
                user_under_tls = line["tls"].get<bool>();
        }
        EXPECT_TRUE(auth_first);
        EXPECT_TRUE(user_under_tls);
    }
    {
        FtpPeerOptions options;
        // This certificate does not verify against the CA in the profile, so the connection has to
        // fail after TLS was offered and must not fall back to a plain log-in.
        options.certificate = certificates.untrusted_certificate;
        options.key = certificates.untrusted_key;
        FtpPeer untrusted(options);
        FtpConnection ftp;
        EXPECT_FALSE(ftp.open(login_to(untrusted)).ok());
        // A failed open alone would not tell when it failed. The record shows that neither the
        // user nor the password was sent.
        for (const auto& command : commands(untrusted)) {
            EXPECT_FALSE(command.starts_with("USER")) << command;
            EXPECT_FALSE(command.starts_with("PASS")) << command;
        }
    }
    {
        // Without a certificate in its options the peer offers no TLS, and the log-in must still
        // work.
        FtpPeer plain;
        FtpConnection ftp;
        EXPECT_TRUE(ftp.open(login_to(plain)).ok()) << "a server without TLS gets the plain log-in";
    }
}

TEST_F(FtpConnectionTest, ClearingTheRunFlagStopsAThrottledUploadAtOnce)
{
    FtpPeerOptions options;
    options.throttle = 20000;
    FtpPeer peer(options);
    std::atomic<bool> run { true };
    FtpConnection ftp;
    // The flag is handed over at open and watched during later transfers. It is declared before
    // the connection and so outlives it.
    ASSERT_TRUE(ftp.open(login_to(peer), &run).ok());
    const std::string big(4 * 1024 * 1024, 'p');
    std::atomic<bool> returned { false };
    Status uploaded;
    // The upload blocks its thread, so this one stays free to clear the flag. The status is a
    // plain variable and is read only after the join; the atomic tells when the call has returned.
    std::thread upload([&] {
        uploaded = ftp.put(big, "/big.bin", FtpTransferMode::Binary);
        returned = true;
    });
    // Bytes in the peer's file show that the transfer is under way, so the stop meets a running
    // upload and not one still being set up.
    ASSERT_TRUE(kov::testing::eventually([&] {
        return exists_locally(peer.root() + "/big.bin") && std::filesystem::file_size(peer.root() + "/big.bin") > 0;
    }));
    run = false;
    // The upload gets thirty seconds to return, so a stop that is ignored is recorded as a failure
    // before the join.
    EXPECT_TRUE(kov::testing::eventually([&] { return returned.load(); }, std::chrono::seconds(30)));
    upload.join();
    EXPECT_FALSE(uploaded.ok());
    EXPECT_EQ(ftp.abort_reason(), AbortReason::Stopped);
}

TEST_F(FtpConnectionTest, AServerThatNeverGreetsEndsInTheScaledTimeOut)
{
    // The connect and inactivity bounds of ten seconds take 200 ms.
    machine().write_profile("time_scale = 50\n");
    // The server accepts the connection but sends no greeting, and holds it far longer than the
    // scaled bound, so it is the client that must give up.
    kov::testing::TestTcpServer silent([](int fd, const std::atomic<bool>& stop) {
        kov::testing::TestTcpServer::hold(fd, stop, 120000);
    });
    FtpLogin login;
    login.host = "127.0.0.1";
    login.port = silent.port();
    login.user = "user";
    login.password = kFtpPeerPassword;
    FtpConnection ftp;
    Status opened = ftp.open(login);
    ASSERT_FALSE(opened.ok());
    // The caller gets a time-out as such and not a general failure to connect.
    EXPECT_EQ(opened.error().code, ErrorCode::TimedOut) << opened.error().message;
    EXPECT_EQ(opened.error().message.find(kFtpPeerPassword), std::string::npos);
}
