// The homepage uploader against the FTP test peer: the maintenance
// operations with the remote tree checked after each, the thread's uploads
// (folders made level by level, the kept connection, faults, disabled and
// skipped sessions, local files missing or held, the TIS gateway), its
// bounded stops and waits, and its log lines without a password.
#include "foundation/connection_settings.h"
#include "foundation/ftp_settings.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/shared_file.h"
#include "tests/support/camera_records.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/wait_and_read.h"
#include "uplink/ftp_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

using namespace kov;
using kov::testing::eventually;
using kov::testing::add_camera_keys;
using kov::testing::FtpPeer;
using kov::testing::FtpPeerOptions;
using kov::testing::kFtpPeerPassword;
using kov::testing::read_file;
namespace fs = std::filesystem;

namespace {

// Saved as directory name 0. The tests expect the camera folders below it, so the address path
// /www gives /www/abcdefgh/Cam1/JPG.
constexpr char kFtpSite[] = "abcdefgh";

using kov::testing::RecordingPrompter;

// Makes the parent folders first, because an ofstream does not create them and would fail without
// a word.
void write_text_file(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Counts the connect events in the peer's record. The empty default lets lines without an event
// pass uncounted.
size_t connections(const FtpPeer& peer)
{
    size_t count = 0;
    for (const auto& line : peer.record())
        count += line.value("event", "") == "connect";
    return count;
}

// Compares command and argument joined by one blank, so the whole text has to match: "RETR /test"
// does not match a longer path. Lines without a command are passed over, and a line with one must
// carry an argument as well.
bool saw_command(const FtpPeer& peer, const std::string& command)
{
    for (const auto& line : peer.record())
        if (line.contains("command") && line["command"].get<std::string>() + " " + line["argument"].get<std::string>() == command)
            return true;
    return false;
}

// Runs each test on the machine of the base fixture, with saved connection settings that allow
// direct FTP and a prompter that records messages. Tests either call Maintain on a local session,
// or take a worker() whose thread runs assigned jobs and then wait for its state.
class FtpSessionTest : public kov::testing::MachineTest {
protected:
    std::string profile_text() const override { return "time_scale = 5\n"; }

    void SetUp() override
    {
        // The base comes first here and last in TearDown, so that the fixture's own steps run
        // while the machine is set up.
        MachineTest::SetUp();
        set_connection([](ConnectionSettings& c) {
            c.SetCommLog(1);
            c.SetNoConnection(0);
            c.SetUseModem(0);
        });
        platform::set_prompter(&prompter);
    }
    void TearDown() override
    {
        // The prompter is a member of this fixture, so the global pointer has to be cleared before
        // the fixture is destroyed.
        platform::set_prompter(nullptr);
        MachineTest::TearDown();
    }

    // Loads the record before changing it, so a test that sets one field keeps the others, such as
    // the log switch from SetUp that com_log() depends on.
    void set_connection(const std::function<void(ConnectionSettings&)>& change)
    {
        ConnectionSettings record;
        record.Load();
        change(record);
        record.Save();
    }
    // The FTP record pointing at the peer, below `folder`, as `user`.
    void set_site(const FtpPeer& peer, const std::string& address, const std::string& user = "user",
        const std::function<void(FtpSettings&)>& change = {})
    {
        // Starts from a fresh record and not from the saved one, so nothing set by an earlier call
        // in the same test carries over.
        FtpSettings settings;
        settings.SetServerAddress(address);
        settings.SetPort(peer.port());
        settings.SetUserName(user);
        settings.SetPassword(kFtpPeerPassword);
        settings.SetPassive(true);
        settings.SetBinary(true);
        settings.SetEnabled(true);
        // The change runs after all the defaults and before the save, so a test can replace any of
        // them, as the gateway test does with the port.
        settings.SetDirectoryName(0, kFtpSite);
        if (change)
            change(settings);
        settings.Save();
    }
    std::string data_file(const std::string& name) { return machine().install_root() + "/Data/" + name; }
    // Returns the full local path, ready to be passed to AssignJob as the source of an upload.
    std::string local_picture(const std::string& name, const std::string& text)
    {
        const std::string path = machine().install_root() + "/Alarm/Cam1/JPG/" + name;
        write_text_file(path, text);
        return path;
    }
    std::string com_log() { return read_file(data_file("Com.log")); }
    std::string error_log() { return read_file(data_file("Error.log")); }

    // A worker session (index 0) with its thread, made ready.
    std::unique_ptr<FtpSession> worker()
    {
        // The index is set before the thread starts, so the thread never runs without it. Index 0
        // shows up in the logs as "Session:10", while the sessions that are given no index log as
        // "Session:15".
        auto session = std::make_unique<FtpSession>();
        session->SetIndex(0);
        session->StartThread();
        session->SetReady(true);
        return session;
    }

    RecordingPrompter prompter;
};

} // namespace

TEST_F(FtpSessionTest, MaintenanceOperationsChangeTheRemoteTree)
{
    FtpPeer peer;
    set_site(peer, "127.0.0.1/www");
    add_camera_keys({ "001", "002" });
    write_text_file(data_file("Test.jpg"), "test picture");
    write_text_file(peer.root() + "/anonymous/test", "reachable");
    // Points the test server at the peer and its port, so that the reach step stays on this
    // machine.
    ASSERT_TRUE(platform::registry().set_string(platform::Hive::LocalMachine, "Software\\KOVRA\\COMM\\FTP", "TestServer",
        "127.0.0.1:" + std::to_string(peer.port()), platform::Terminator::Included));
    const std::string www = peer.root() + "/www";
    const std::string site = www + "/" + kFtpSite;

    // An empty before means the step needs no preparation and is skipped by the loop; check has to
    // be set, because it is called without a test.
    struct Step {
        const char* what;
        int operation;
        std::function<void()> before;
        std::function<void()> check;
    };
    // The order matters, since all steps share one remote tree: the picture must be put before it
    // can be removed, and the last step clears the site folder that the first one made.
    const Step steps[] = {
        { "prepare the folders", kFtpPrepareFolders, {},
            [&] {
                EXPECT_TRUE(fs::is_directory(site + "/Cam1/JPG"));
                EXPECT_TRUE(fs::is_directory(site + "/Cam2/JPG"));
            } },
        { "put the test picture", kFtpPutTestPicture, {},
            [&] { EXPECT_EQ(read_file(www + "/Test.jpg"), "test picture"); } },
        { "remove the test picture", kFtpRemoveTestPicture, {}, [&] { EXPECT_FALSE(fs::exists(www + "/Test.jpg")); } },
        { "reach the test server", kFtpReachTestServer, {},
            [&] {
                EXPECT_FALSE(fs::exists(data_file("Test.msg"))) << "the local copy is deleted";
                EXPECT_TRUE(saw_command(peer, "RETR /test"));
            } },
        { "remove a three-level site holding .htaccess", kFtpRemoveSite,
            [&] {
                // Fills all three levels, since an FTP folder usually has to be empty before it
                // can be removed. The walk therefore has to go down to Cam1/JPG and come back up,
                // and has to find the dot file, which a server listing may hide, as well as its
                // namesake without the dot.
                write_text_file(site + "/.htaccess", "deny");
                write_text_file(site + "/htaccess", "keep out of the way");
                write_text_file(site + "/index.html", "index");
                write_text_file(site + "/Cam1/Alarm.html", "alarm");
                write_text_file(site + "/Cam1/JPG/0001.jpg", "picture");
            },
            [&] {
                EXPECT_FALSE(fs::exists(site));
                EXPECT_TRUE(fs::is_directory(www));
            } },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.before)
            step.before();
        // A new session for each step, so no step can lean on a connection or state left by the
        // one before.
        FtpSession session;
        EXPECT_EQ(session.Maintain(true, step.operation), 1) << error_log();
        step.check();
    }
    // Successful operations show nothing, even the ones run with true as first argument.
    EXPECT_TRUE(prompter.texts().empty());
}

TEST_F(FtpSessionTest, AddressesWithAndWithoutTheirSchemeAndOtherSchemes)
{
    FtpPeer peer;
    write_text_file(data_file("Test.jpg"), "test picture");
    struct Case {
        std::string address;
        int result;
        std::string message;
    };
    // The first two rows differ only in the scheme and must both work. The third names another
    // scheme and has to fail with one message; no folder is checked for it.
    const Case cases[] = {
        { "127.0.0.1/plain", 1, "" },
        { "ftp://127.0.0.1/with", 1, "" },
        { "http://127.0.0.1/web", 0, std::string(ftp_message_text(kMsgInvalidFtpUrl)) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        set_site(peer, c.address);
        // The prompter keeps its texts over all rows, so each row compares against the count taken
        // just before its own call.
        const size_t shown = prompter.texts().size();
        FtpSession session;
        EXPECT_EQ(session.Maintain(true, kFtpPutTestPicture), c.result);
        if (c.message.empty()) {
            EXPECT_EQ(prompter.texts().size(), shown);
        } else {
            ASSERT_EQ(prompter.texts().size(), shown + 1);
            EXPECT_EQ(prompter.texts().back(), c.message);
        }
    }
    EXPECT_TRUE(fs::exists(peer.root() + "/plain/Test.jpg"));
    EXPECT_TRUE(fs::exists(peer.root() + "/with/Test.jpg"));
}

TEST_F(FtpSessionTest, CameraFoldersArePreparedInTheRightPlaceWhenTheAddressHoldsACameraName)
{
    FtpPeer peer;
    // The address path itself contains Cam1, so a walk that looks for the camera name in the
    // current path could take this folder for the camera's own.
    set_site(peer, "127.0.0.1/Cam1/www");
    add_camera_keys({ "001", "002" });
    FtpSession session;
    EXPECT_EQ(session.Maintain(false, kFtpPrepareFolders), 1) << error_log();
    const std::string site = peer.root() + "/Cam1/www/" + kFtpSite;
    EXPECT_TRUE(fs::is_directory(site + "/Cam1/JPG"));
    EXPECT_TRUE(fs::is_directory(site + "/Cam2/JPG"));
    // Would exist if the second camera's folders were made from where the first camera's walk
    // ended, without going back to the site folder.
    EXPECT_FALSE(fs::exists(site + "/Cam1/JPG/Cam2"));
}

TEST_F(FtpSessionTest, AReadOnlyAccountEndsThePreparationWithItsMessage)
{
    FtpPeer peer;
    // The www folder is there beforehand, so the account can enter it and fails only where the
    // site folder has to be made.
    fs::create_directories(peer.root() + "/www");
    set_site(peer, "127.0.0.1/www", "reader");
    add_camera_keys({ "001" });
    FtpSession session;
    EXPECT_EQ(session.Maintain(true, kFtpPrepareFolders), 0);
    ASSERT_EQ(prompter.texts().size(), 1u);
    EXPECT_EQ(prompter.texts()[0], "Directorys could not be maded (FTP) !");
    // The same text reaches the prompter and Error.log; the log puts the session number and "FTP"
    // in front of it.
    EXPECT_NE(error_log().find("Session:15, FTP Directorys could not be maded (FTP) !"), std::string::npos);
}

TEST_F(FtpSessionTest, UploadsMakeTheFolderLevelByLevelAndKeepTheConnection)
{
    FtpPeer peer;
    // None of a, b and c exists on the peer, so the first job has to make all three before it can
    // store its file.
    set_site(peer, "127.0.0.1/a/b/c");
    auto session = worker();
    session->AssignJob("first.jpg", local_picture("1.jpg", "one"), "job1");
    ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpDone; })) << error_log();
    // Assigned only after the first job is done. AssignJob has to move the state off kFtpDone
    // before it returns, otherwise the next wait could end on the first job's result.
    session->AssignJob("second.jpg", local_picture("2.jpg", "two"), "job2");
    ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpDone; })) << error_log();
    EXPECT_EQ(read_file(peer.root() + "/a/b/c/first.jpg"), "one");
    EXPECT_EQ(read_file(peer.root() + "/a/b/c/second.jpg"), "two");
    // One connect event for two uploads: the second job went over the connection the first one
    // opened.
    EXPECT_EQ(connections(peer), 1u);
    // The job path stays readable after the job is done and names the latest job, not the first.
    EXPECT_EQ(session->GetJobPath(), "job2");
}

TEST_F(FtpSessionTest, AFolderWalkStopsAfterTenLevels)
{
    FtpPeer peer;
    // Eleven levels, one more than the walk makes. Folders 1 to 10 are created, 11 is not, and the
    // job ends in error instead of storing the file in the wrong folder.
    set_site(peer, "127.0.0.1/1/2/3/4/5/6/7/8/9/10/11");
    auto session = worker();
    session->AssignJob("deep.jpg", local_picture("1.jpg", "one"), "job1");
    ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpError; }));
    EXPECT_TRUE(fs::is_directory(peer.root() + "/1/2/3/4/5/6/7/8/9/10"));
    EXPECT_FALSE(fs::exists(peer.root() + "/1/2/3/4/5/6/7/8/9/10/11"));
}

TEST_F(FtpSessionTest, JobsWithoutFtpOrWithoutAConnectionAreDoneWithoutOne)
{
    struct Case {
        const char* what;
        bool enabled;
        int no_connection;
    };
    // Each row turns off one condition and leaves the other on, so either alone must be enough to
    // keep the session off the network.
    const Case cases[] = { { "FTP Enabled off", false, 0 }, { "no connection", true, 1 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A peer of its own for each row, so that an empty record speaks for that row alone.
        FtpPeer peer;
        set_site(peer, "127.0.0.1/www", "user", [&](FtpSettings& s) { s.SetEnabled(c.enabled); });
        set_connection([&](ConnectionSettings& record) { record.SetNoConnection(c.no_connection); });
        auto session = worker();
        session->AssignJob("x.jpg", local_picture("1.jpg", "one"), "job1");
        ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpDone; }));
        // Stopped before the record is read, so the thread cannot contact the peer after the
        // check.
        session->StopThread();
        EXPECT_TRUE(peer.record().empty());
    }
}

TEST_F(FtpSessionTest, ThreeRefusedLogInsDisableTheSession)
{
    FtpPeerOptions options;
    options.refuse_logins = true;
    FtpPeer peer(options);
    set_site(peer, "127.0.0.1/www");
    auto session = worker();
    // Each refused job adds two faults, giving 2, 4 and 6. Only the third count passes the 5 named
    // in the log line, so the session is disabled after the third job and not before.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        session->AssignJob("x.jpg", local_picture("1.jpg", "one"), "job1");
        // Accepts both states, because the third job may already have disabled the session when
        // the wait looks.
        ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpError || session->GetState() == kFtpDisabled; }));
        EXPECT_EQ(session->fault_count(), 2 * attempt);
    }
    // Waits once more, since the loop may have ended on kFtpError just before the state changed to
    // disabled.
    ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpDisabled; }));
    EXPECT_NE(error_log().find("Session:10, FTP Session disabled after 5 faults"), std::string::npos) << error_log();
    // Making the session ready again clears the fault count, so it starts with the full allowance.
    session->SetReady(true);
    EXPECT_EQ(session->fault_count(), 0);
}

TEST_F(FtpSessionTest, AMissingLocalFileEndsItsJobAndAHeldOneIsReleased)
{
    FtpPeer peer;
    set_site(peer, "127.0.0.1/www");
    auto session = worker();
    const std::string missing = machine().install_root() + "/Alarm/Cam1/JPG/gone.jpg";
    session->AssignJob("gone.jpg", missing, "job1");
    // A missing source counts as done, not as an error, though nothing was sent; the log line is
    // the trace it leaves.
    ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpDone; }));
    EXPECT_NE(error_log().find(missing + " does not exist"), std::string::npos) << error_log();

    const std::string held = local_picture("held.jpg", "held");
    // Opened with no sharing, so the session cannot open the file while holder lives. It has to
    // stay in scope until the checks below are through.
    auto holder = platform::SharedFile::open(held, platform::FileAccess::ReadWrite, platform::FileShare::None,
        platform::FileDisposition::OpenExisting);
    ASSERT_TRUE(holder.ok());
    session->AssignJob("held.jpg", held, "job2");
    ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpError; }));
    EXPECT_FALSE(fs::exists(peer.root() + "/www/held.jpg"));
    // Faults count towards disabling the session, so a local file in use must not add to them.
    EXPECT_EQ(session->fault_count(), 0) << "the server did nothing wrong";
}

TEST_F(FtpSessionTest, TheTisGatewayLogsInAsUserAtHost)
{
    FtpPeer peer;
    // The site keeps the usual FTP port 21 while the peer's port goes into the proxy settings, so
    // the upload can arrive at the peer only by way of the gateway.
    set_site(peer, "127.0.0.1/www", "user", [](FtpSettings& s) { s.SetPort(21); });
    set_connection([&](ConnectionSettings& record) {
        record.SetFtpProxyOn(1);
        record.SetFtpProxyHost("127.0.0.1");
        record.SetFtpProxyPort(std::to_string(peer.port()));
    });
    auto session = worker();
    session->AssignJob("x.jpg", local_picture("1.jpg", "one"), "job1");
    ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpDone; })) << error_log();
    EXPECT_TRUE(saw_command(peer, "USER user@127.0.0.1"));
    EXPECT_EQ(read_file(peer.root() + "/www/x.jpg"), "one");
    EXPECT_NE(com_log().find("Session:10, FTP Proxy=ftp=ftp://127.0.0.1:" + std::to_string(peer.port())
                  + ", flags=INTERNET_FLAG_DONT_CACHE"),
        std::string::npos)
        << com_log();
}

TEST_F(FtpSessionTest, MaintainGivesUpWhileTheThreadHoldsItsConnection)
{
    FtpPeer peer;
    set_site(peer, "127.0.0.1/www");
    write_text_file(data_file("Test.jpg"), "test picture");
    // A finished job does not close the connection while the session is ready, and this leaves
    // Maintain unable to run on it.
    auto session = worker();
    session->AssignJob("x.jpg", local_picture("1.jpg", "one"), "job1");
    ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpDone; }));
    // Ready: the thread keeps its connection.
    EXPECT_EQ(session->Maintain(true, kFtpPutTestPicture), 0);
    // Giving up is reported with the failure message of the requested operation, not with one
    // about the busy connection.
    ASSERT_EQ(prompter.texts().size(), 1u);
    EXPECT_EQ(prompter.texts()[0], "Test.jpg could not be written (FTP) !");

    // Not ready: the thread drops it, and the operation runs.
    session->SetReady(false);
    EXPECT_EQ(session->Maintain(true, kFtpPutTestPicture), 1);
    EXPECT_EQ(read_file(peer.root() + "/www/Test.jpg"), "test picture");
}

TEST_F(FtpSessionTest, AStopDuringAThrottledUploadReturnsAtOnce)
{
    FtpPeerOptions options;
    // The picture below has 1,048,576 bytes, 1024 times this value, so the transfer is still
    // running when the stop comes.
    options.throttle = 1024;
    FtpPeer peer(options);
    set_site(peer, "127.0.0.1/www");
    auto session = worker();
    session->AssignJob("big.jpg", local_picture("big.jpg", std::string(1 << 20, 'x')), "job1");
    // Waits until the peer has seen the store command, so the stop lands inside the transfer and
    // not before it.
    ASSERT_TRUE(eventually([&] { return saw_command(peer, "STOR /www/big.jpg"); }));
    // Runs the stop on another thread so that the wait can have a limit. The future's destructor
    // waits for that thread, so even after a failed assertion the test ends only when StopThread
    // returns.
    auto stopped = std::async(std::launch::async, [&] { session->StopThread(); });
    // A hang guard only: the upload alone would take many minutes.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The interrupted upload has to end as an error, so that a partly sent file is not taken for a
    // delivered one.
    EXPECT_EQ(session->GetState(), kFtpError);
}

TEST_F(FtpSessionTest, TheLogLinesAreSpelledAsTheSystemWritesThemAndHoldNoPassword)
{
    FtpPeer peer;
    set_site(peer, "127.0.0.1/www");
    auto session = worker();
    session->AssignJob("x.jpg", local_picture("1.jpg", "one"), "job1");
    ASSERT_TRUE(eventually([&] { return session->GetState() == kFtpDone; }));
    // The thread is stopped before the log is read, so no line can be added while the checks run.
    session->StopThread();
    const std::string log = com_log();
    const std::string local = machine().install_root() + "/Alarm/Cam1/JPG/1.jpg";
    // Each line is searched for anywhere in the log, so their order is not checked. The trailing
    // blanks belong to the text. Literals are wrapped in std::string because a loop over a braced
    // list needs one element type.
    for (const std::string& line : {
             std::string("Session:10, FTP No proxy, flags=INTERNET_FLAG_DONT_CACHE"),
             "Session:10, FTP Server=127.0.0.1, Port=" + std::to_string(peer.port()) + ", User=user, Passive=TRUE",
             std::string("Session:10, FTP read login directory / "),
             std::string("Session:10, FTP make directory /www "),
             std::string("Session:10, FTP goto directory /www "),
             std::string("Session:10, FTP read current directory /www "),
             "Session:10, FTP Putfile Sourcefile=" + local + ", Destinationfile=x.jpg",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Both logs are searched, since the log line for the server names the user and the password
    // must not follow it there or in an error.
    EXPECT_EQ(log.find(kFtpPeerPassword), std::string::npos);
    EXPECT_EQ(error_log().find(kFtpPeerPassword), std::string::npos);

    // With the modem setting on, the same operation still succeeds, but the proxy line begins with
    // HTTP in place of FTP. The session has no index, hence number 15.
    set_connection([](ConnectionSettings& record) { record.SetUseModem(1); });
    FtpSession modem;
    write_text_file(data_file("Test.jpg"), "test picture");
    EXPECT_EQ(modem.Maintain(false, kFtpPutTestPicture), 1);
    EXPECT_NE(com_log().find("Session:15, HTTP No proxy, flags=INTERNET_FLAG_DONT_CACHE"), std::string::npos);
}
