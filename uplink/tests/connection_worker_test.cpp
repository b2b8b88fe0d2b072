// The connection worker: the alarm line's deadline, the job queue (claims
// across threads and processes, releases, the fixed jobs of the alarm site,
// the camera lists), the installed data files, and the alarm thread end to
// end with the real sessions against the central server peer, the FTP peer
// and the scripted dial-up line: uploads and hang-up, a failing dial, a
// failing greeting, "no connection", a second user of the line, and stops
// that end every wait under way.
#include "foundation/ftp_settings.h"
#include "foundation/message_poster.h"
#include "foundation/upload_job.h"
#include "mail/tests/mail_test_support.h"
#include "platform/clock.h"
#include "platform/shared_file.h"
#include "tests/support/camera_records.h"
#include "tests/support/central_server_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/fast_clock.h"
#include "tests/support/ftp_peer.h"
#include "uplink/connection_worker.h"
#include "uplink/server_list_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>

using namespace kov;
using namespace kov::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr char kSite[] = "q1w2e3r4";
// The alarm thread's cases run this much faster: a minute of alarm time is
// 10 s, and the sessions' own bounds still leave a loaded machine its time.
constexpr double kTimeScale = 6;
// Each name has 16 characters of room, closing zero included, so 15 is the longest that fits.
constexpr char kFixedPictures[][16] = { "jpg.gif", "jpgnot.gif", "black.jpg", "behuizing1.jpg", "kovrasmall.jpg" };

// Makes missing parent folders and replaces an existing file. The stream closes at the end of its
// statement, so a reader that waits for the content can find it at once. Some tests write an empty
// text, where the file's mere existence is the signal.
void write_text(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Gives nothing when the job cannot be read, so a polling test can simply try again.
std::optional<UploadJob> job_at(const std::string& path)
{
    auto job = UploadJob::Read(path);
    if (!job)
        return std::nullopt;
    return *job;
}

std::set<std::string> names_in(const std::string& folder, const std::string& suffix)
{
    std::set<std::string> names;
    // With an error code a missing folder gives an empty set instead of an exception, so tests may
    // ask before the folder is made. The suffix includes its dot, as in .ipr.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == suffix)
            names.insert(entry.path().filename().string());
    return names;
}

// ------------------------------------------------------------------ deadline

struct DeadlineCase {
    const char* name;
    int minimum, maximum;          // minutes
    std::vector<int> work_seconds; // after the first attempt, which is work at 0
    int deadline_seconds;          // after the first attempt
};

// GoogleTest finds this by its name and prints the case's text instead of the struct's raw bytes.
void PrintTo(const DeadlineCase& c, std::ostream* out) { *out << c.name; }

class AlarmDeadlineTable : public ::testing::TestWithParam<DeadlineCase> { };

// Time is only added to a start value and nothing sleeps, so cases that span minutes run at once.
TEST_P(AlarmDeadlineTable, EndsTheMinimumAfterTheLastWorkButNeverPastTheMaximum)
{
    const DeadlineCase& c = GetParam();
    platform::FakeClock clock;
    const auto start = clock.steady_now();
    AlarmDeadline deadline(std::chrono::minutes(c.minimum), std::chrono::minutes(c.maximum));
    EXPECT_FALSE(deadline.Passed(start + std::chrono::hours(10))) << "no deadline before the first attempt";
    deadline.Start(start);
    // The first attempt counts as work at second 0. With a minimum of 3 minutes and no further
    // work the deadline is therefore 180 s.
    deadline.Extend(start);
    for (int at : c.work_seconds)
        deadline.Extend(start + std::chrono::seconds(at));
    const auto end = start + std::chrono::seconds(c.deadline_seconds);
    ASSERT_TRUE(deadline.deadline());
    EXPECT_EQ(*deadline.deadline(), end);
    // The deadline itself still belongs to the alarm: Passed turns true only after it, here one
    // millisecond later.
    EXPECT_FALSE(deadline.Passed(end));
    EXPECT_TRUE(deadline.Passed(end + std::chrono::milliseconds(1)));
}

// With 3 and 10 minutes, work at 120 s gives 120 + 180 = 300 s. Work at 500 s would give 680 s and
// is cut to 600 s, and work at 700 s changes nothing. In the last case 299 + 180 = 479 s is cut to
// the maximum of 300 s.
INSTANTIATE_TEST_SUITE_P(Cases, AlarmDeadlineTable,
    ::testing::Values(DeadlineCase { "no further work: the minimum", 3, 10, {}, 180 },
        DeadlineCase { "work a minute before the minimum ends: the full minimum again", 3, 10, { 120 }, 300 },
        DeadlineCase { "work near the maximum: cut at the maximum", 3, 10, { 500 }, 600 },
        DeadlineCase { "work after the maximum: no extension", 3, 10, { 500, 700 }, 600 },
        DeadlineCase { "a dial that keeps failing, retried at every wake", 3, 5,
            { 1, 2, 60, 120, 179, 240, 299, 301, 400 }, 300 }),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ----------------------------------------------------------- machine tests

class ConnectionWorkerTest : public MailMachineTest {
protected:
    // Gives every machine test the same start: an alarm of 1 to 5 minutes, camera key 1, and a
    // site folder with both pages enabled. Tests that need other values save their own over these
    // before they make a worker.
    void SetUp() override
    {
        MailMachineTest::SetUp();
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, so it must
        // cope with a half-prepared machine.
        if (!running_as_root())
            GTEST_SKIP() << "the scripted dial-up line is used only when root owns its script";
        alarm_minutes(1, 5);
        add_camera_keys({ "1" });
        FtpSettings ftp;
        ftp.SetDirectoryName(0, kSite);
        ftp.SetAlarmPageEnabled(true);
        ftp.SetHistoryPageEnabled(true);
        ftp.Save();
    }

    void TearDown() override
    {
        // What the worker and its sessions wrote, to tell why a case failed.
        if (HasFailure())
            std::cerr << "Com.log:\n" << read_file(data_file("Com.log")) << "Error.log:\n"
                      << read_file(data_file("Error.log")) << "dial-up record:\n" << read_file(record_path());
        // Comes last, because the logs above are read from the machine that the base class takes
        // down.
        MailMachineTest::TearDown();
    }

    void alarm_minutes(int minimum, int maximum)
    {
        // Loads before it changes anything, so that saving keeps the other connection settings,
        // such as those of use_modem.
        ConnectionSettings settings;
        settings.Load();
        settings.SetMinAlarmMinutes(minimum);
        settings.SetMaxAlarmMinutes(maximum);
        settings.Save();
    }
    // Sends the traffic over the scripted line. A test that never calls this, such as the upload
    // case of Stops, goes without dialling.
    void use_modem(int no_connection = 0)
    {
        ConnectionSettings settings;
        settings.Load();
        settings.SetNoConnection(no_connection);
        settings.SetUseModem(1);
        settings.Save();
    }

    std::string root() { return machine().install_root(); }
    std::string data_folder() { return root() + "/Data"; }
    std::string alarm_folder() { return root() + "/Alarm"; }
    std::string job_folder(int camera) { return alarm_folder() + "/Cam" + std::to_string(camera) + "/JPG/Ftp"; }
    std::string post_box() { return root() + "/PostBox"; }
    // Reads the count through a new store at each call, so a polling test sees what the worker has
    // changed meanwhile.
    int32_t alarm_holds() { return SettingsStore().GetAlarmBusyCount(); }

    // A camera's upload job for picture `number`, with its picture.
    std::string camera_job(int camera, int number, const std::string& picture_text, bool in_use = false)
    {
        // Pads the number to eight digits: 31 becomes 00000031.jpg, 12 characters and a closing
        // zero in a buffer of 16. Numbers of more than eight digits would break the job name
        // below, which takes exactly eight.
        char name[16];
        std::snprintf(name, sizeof name, "%8.8d.jpg", number);
        const std::string picture = alarm_folder() + "/Cam" + std::to_string(camera) + "/JPG/" + name;
        write_text(picture, picture_text);
        UploadJob job;
        // The file name is relative to the installation and the local path is the full one. No
        // remote path is set here, so one found later must come from the claim.
        EXPECT_TRUE(job.SetFileName(std::string("Alarm/Cam") + std::to_string(camera) + "/JPG/" + name).ok());
        EXPECT_TRUE(job.SetLocalPath(picture).ok());
        job.SetInUse(in_use ? 1 : 0);
        fs::create_directories(job_folder(camera));
        // Takes the eight digits without the extension: camera 1 and number 31 give
        // Cam1_00000031.ipr.
        const std::string job_name = "Cam" + std::to_string(camera) + "_" + std::string(name, 8) + ".ipr";
        EXPECT_TRUE(job.Write(job_folder(camera), job_name).ok());
        return job_folder(camera) + "/" + job_name;
    }

    // The picture-mail job the camera leaves in the post box for `picture`.
    std::string picture_mail_job(const std::string& picture)
    {
        UploadJob job;
        EXPECT_TRUE(job.SetFileName(fs::path(picture).filename().string()).ok());
        EXPECT_TRUE(job.SetCameraName("Cam1").ok());
        EXPECT_TRUE(job.SetLocalPath(picture).ok());
        job.SetTime({ 2026, 12, 4, 17, 20, 15, 0, 0 });
        // file_size throws when the picture is missing, so camera_job has to write it before this
        // helper is called.
        job.SetSize(int32_t(fs::file_size(picture)));
        fs::create_directories(post_box());
        EXPECT_TRUE(job.Write(post_box(), "Cam1_00000031.ipr").ok());
        return post_box() + "/Cam1_00000031.ipr";
    }

    std::string message(const std::string& text)
    {
        fs::create_directories(post_box());
        auto path = publish_message_file(post_box(), text);
        // Returns the path of the published file, which the tests watch: it disappears once the
        // worker has consumed the message.
        EXPECT_TRUE(path.ok());
        return path.ok() ? *path : std::string();
    }

    // The fixed files of the alarm site that the pages' generation and the
    // install step would leave: small pictures of the test's own where the
    // machine has none.
    void fixed_files()
    {
        machine().install_data_files();
        // Keeps a picture that the install step has already put there and fills in only the
        // missing ones. The two pages below are written in any case.
        for (const char* name : kFixedPictures)
            if (!fs::exists(alarm_folder() + "/" + name))
                write_text(alarm_folder() + "/" + name, std::string("picture ") + name);
        write_text(alarm_folder() + "/History.html", "<html>history</html>");
        write_text(data_folder() + "/index.html", "<html>cameras</html>");
    }

    void ftp_site(const FtpPeer& peer)
    {
        FtpSettings settings;
        // The part after the slash is a folder on the server, so uploads land under www in the
        // peer's root, followed by the site folder.
        settings.SetServerAddress("127.0.0.1/www");
        settings.SetPort(peer.port());
        settings.SetUserName("user");
        settings.SetPassword(kFtpPeerPassword);
        settings.SetPassive(true);
        settings.SetBinary(true);
        settings.SetEnabled(true);
        settings.Save();
    }
    // The address is known only once the peer runs, so the peer is started first, and this is
    // called before the worker starts.
    void central_server(const CentralServerPeer& peer)
    {
        ServerListSettings list;
        list.SetAddress(0, peer.address());
        list.Save();
    }

    std::vector<json> posts(const CentralServerPeer& peer, int code)
    {
        std::vector<json> found;
        for (const json& line : peer.record())
            if (line.value("code", 0) == code)
                found.push_back(line);
        return found;
    }
    // Asks for all three signs, a hang-up in the record, no user left and no link, because one
    // alone can hold while the line is still going down, or before it was ever up.
    bool line_ended() { return dial_record_count("hangup") > 0 && line_users() == 0 && !link_up(); }
};

// ---------------------------------------------------------------- the queue

struct ClaimCase {
    const char* name;
    // InUse is a flag stored in the job, which outlives the process that set it. HeldElsewhere is
    // an open file in another process and ends with that process.
    enum { Free, InUse, HeldElsewhere, DataJobWithoutRemotePath } job;
    bool claimed;
    const char* remote_path; // after the claim
};

void PrintTo(const ClaimCase& c, std::ostream* out) { *out << c.name; }

// The fixture already derives from a GoogleTest test class, so the parameter is added through the
// interface alone; TestWithParam would bring in a second test base.
class Claims : public ConnectionWorkerTest, public ::testing::WithParamInterface<ClaimCase> { };

TEST_P(Claims, ClaimOnlyAFreeJobThatNobodyHoldsAndGiveItItsRemotePath)
{
    const ClaimCase& c = GetParam();
    std::string path;
    std::optional<ChildProcess> holder;
    // This job lies in the data folder with no remote path. It can be claimed, and its remote path
    // stays empty, while a camera job gets one derived from its file name.
    if (c.job == ClaimCase::DataJobWithoutRemotePath) {
        UploadJob job;
        ASSERT_TRUE(job.SetLocalPath(alarm_folder() + "/jpg.gif").ok());
        fs::create_directories(data_folder());
        ASSERT_TRUE(job.Write(data_folder(), "2.ipr").ok());
        path = data_folder() + "/2.ipr";
    } else {
        path = camera_job(1, 31, "picture", c.job == ClaimCase::InUse);
    }
    if (c.job == ClaimCase::HeldElsewhere) {
        holder = ChildProcess::start(helper_path("share_holder"), { path, "rw", "none", root() + "/release" });
        // Waits until the child reports its hold. Claiming earlier could find the job still free.
        ASSERT_EQ(holder->read_line(), "held");
    }
    ConnectionWorker worker;
    worker.BuildCameraFolders();
    // ClaimNextJob returns the path of the job it took, or an empty text when there was none to
    // take.
    EXPECT_EQ(worker.ClaimNextJob(), c.claimed ? path : std::string());
    if (holder) {
        EXPECT_FALSE(worker.HasWork()) << "a held job is nobody's work for now";
        // The child lets go when this file appears. Its exit is awaited next, so the job can be
        // opened again for the checks below.
        write_text(root() + "/release", "");
        EXPECT_EQ(holder->wait(), 0);
    }
    auto job = job_at(path);
    ASSERT_TRUE(job);
    // The stored flag is set either by this claim or because the job started with it. A job that
    // was only held open keeps the flag clear.
    EXPECT_EQ(job->Record().InUse != 0, c.claimed || c.job == ClaimCase::InUse);
    EXPECT_EQ(job->RemotePath(), c.remote_path);
    // A claimed job and one already in use are no work for this worker. Only the job whose holder
    // has left is free again, so it alone gives true.
    EXPECT_EQ(worker.HasWork(), c.job == ClaimCase::HeldElsewhere) << "only the job let go of is still free";
    worker.ReleaseAllJobs();
    EXPECT_EQ(job_at(path)->Record().InUse, 0) << "released, whoever claimed it";
}

INSTANTIATE_TEST_SUITE_P(Table, Claims,
    ::testing::Values(ClaimCase { "a free camera job", ClaimCase::Free, true, "q1w2e3r4/Cam1/JPG/00000031.jpg" },
        ClaimCase { "a job in use", ClaimCase::InUse, false, "" },
        ClaimCase { "a job another process holds open", ClaimCase::HeldElsewhere, false, "" },
        ClaimCase { "a fixed job without a remote path", ClaimCase::DataJobWithoutRemotePath, true, "" }),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(ConnectionWorkerTest, TwoProcessesClaimingAtOnceClaimEachJobOnce)
{
    add_camera_keys({ "2" });
    std::set<std::string> jobs;
    for (int n = 0; n < 40; ++n)
        jobs.insert(camera_job(1 + n % 2, n, "picture " + std::to_string(n)));
    const std::string go = root() + "/go";
    std::vector<ChildProcess> claimers;
    for (int i = 0; i < 2; ++i)
        claimers.push_back(ChildProcess::start(helper_path("job_claimer"), { go }));
    // Both children wait for this file, so they begin claiming at about the same time instead of
    // one after the other.
    write_text(go, "");
    // A multiset keeps duplicates. As a set the claims must equal the jobs, so none was missed,
    // and the plain count must match too, so none was taken twice.
    std::multiset<std::string> claimed;
    for (auto& claimer : claimers) {
        for (std::string line = claimer.read_line(); line != "done"; line = claimer.read_line()) {
            ASSERT_EQ(line.rfind("claimed ", 0), 0u) << line;
            // Cuts off the 8 characters of the word claimed and its space. Any line that is
            // neither a claim nor done ends the test.
            claimed.insert(line.substr(8));
        }
        EXPECT_EQ(claimer.wait(), 0);
    }
    EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()), jobs);
    EXPECT_EQ(claimed.size(), jobs.size()) << "a job claimed twice";
}

TEST_F(ConnectionWorkerTest, CameraListsFollowTheNumberedCameraKeysWithTheirGaps)
{
    add_camera_keys({ "3", "12" });
    ConnectionWorker worker;
    worker.BuildCameraFolders();
    // The order is that of text, not of numbers, so Cam12 comes before Cam3. The remote list has
    // the same order, and the two belong together by index.
    EXPECT_EQ(worker.local_camera_folders(), (std::vector<std::string> { "Cam1", "Cam12", "Cam3" }));
    EXPECT_EQ(worker.remote_camera_folders(),
        (std::vector<std::string> { "q1w2e3r4/Cam1/JPG", "q1w2e3r4/Cam12/JPG", "q1w2e3r4/Cam3/JPG" }));
}

TEST_F(ConnectionWorkerTest, FixedJobsAreWrittenOncePerWorkerAndTheHistoryPageOncePerConnection)
{
    add_camera_keys({ "4" });
    fs::create_directories(data_folder());
    ConnectionWorker worker;
    worker.BuildCameraFolders();
    worker.WriteFixedJobs();
    // The names 00 and 01 carry the position in the camera list, not the camera's number: camera 4
    // is second and gets 01.ipr. Both jobs send the same local page, each to its own camera
    // folder.
    const std::map<std::string, std::pair<std::string, std::string>> expected {
        { "00.ipr", { data_folder() + "/Alarm.html", "q1w2e3r4/Cam1/Alarm.html" } },
        { "01.ipr", { data_folder() + "/Alarm.html", "q1w2e3r4/Cam4/Alarm.html" } },
        { "1.ipr", { alarm_folder() + "/History.html", "q1w2e3r4/History.html" } },
        { "2.ipr", { alarm_folder() + "/jpg.gif", "q1w2e3r4/jpg.gif" } },
        { "3.ipr", { alarm_folder() + "/jpgnot.gif", "q1w2e3r4/jpgnot.gif" } },
        { "4.ipr", { alarm_folder() + "/black.jpg", "q1w2e3r4/black.jpg" } },
        { "9.ipr", { alarm_folder() + "/behuizing1.jpg", "q1w2e3r4/behuizing1.jpg" } },
        { "10.ipr", { alarm_folder() + "/kovrasmall.jpg", "q1w2e3r4/kovrasmall.jpg" } },
        { "11.ipr", { data_folder() + "/index.html", "q1w2e3r4/index.html" } },
    };
    std::set<std::string> names;
    for (const auto& [name, paths] : expected) {
        names.insert(name);
        auto job = job_at(data_folder() + "/" + name);
        ASSERT_TRUE(job) << name;
        EXPECT_EQ(job->LocalPath(), paths.first) << name;
        EXPECT_EQ(job->RemotePath(), paths.second) << name;
        EXPECT_EQ(job->Record().InUse, 0) << name;
        // Removed after its check, so that a file found later must come from a later write. The
        // empty folder below also shows that no job beyond the expected ones was written.
        fs::remove(data_folder() + "/" + name);
    }
    EXPECT_TRUE(names_in(data_folder(), ".ipr").empty());

    worker.WriteFixedJobs();
    EXPECT_TRUE(names_in(data_folder(), ".ipr").empty()) << "once per worker";
    // Clears the memory of the history job only, so the next write brings back 1.ipr and none of
    // the others.
    worker.ForgetHistoryPageJob(); // a new connection
    worker.WriteFixedJobs();
    EXPECT_EQ(names_in(data_folder(), ".ipr"), std::set<std::string> { "1.ipr" });

    // What has been written is remembered in the worker object, not on disk, so a second worker
    // starts over with the full set.
    ConnectionWorker next;
    next.BuildCameraFolders();
    next.WriteFixedJobs();
    EXPECT_EQ(names_in(data_folder(), ".ipr"), names) << "a new worker writes them all again";
}

TEST_F(ConnectionWorkerTest, NoFixedJobsWithoutTheAlarmPageAndNoHistoryJobWithoutTheHistoryPage)
{
    fs::create_directories(data_folder());
    // The case without the alarm page comes first, since it needs an empty folder and the second
    // one leaves jobs behind. The history page stays off in both.
    for (bool alarm_page : { false, true }) {
        FtpSettings ftp;
        ftp.SetAlarmPageEnabled(alarm_page);
        ftp.SetHistoryPageEnabled(false);
        ftp.Save();
        ConnectionWorker worker;
        worker.BuildCameraFolders();
        worker.WriteFixedJobs();
        const auto names = names_in(data_folder(), ".ipr");
        EXPECT_EQ(names.empty(), !alarm_page);
        EXPECT_FALSE(names.count("1.ipr"));
    }
}

TEST_F(ConnectionWorkerTest, ANewMachineHasTheTestPictureAndTheAlarmPage)
{
    machine().install_data_files();
    const std::string picture = read_file(data_folder() + "/Test.jpg");
    ASSERT_GT(picture.size(), 4u);
    // FF D8 FF are the bytes that a JPEG file starts with.
    EXPECT_EQ(picture.substr(0, 3), std::string("\xFF\xD8\xFF"));
    const std::string page = read_file(data_folder() + "/Alarm.html");
    EXPECT_NE(page.find("charset=iso-8859-1"), std::string::npos);
    for (const char* part : { "JPG/", "../jpg.gif", "../jpgnot.gif", "HTML 4.01" })
        EXPECT_NE(page.find(part), std::string::npos) << part;
}

// ------------------------------------------------------------ the alarm thread

TEST_F(ConnectionWorkerTest, JobsLeftClaimedByACrashAreReleasedWhenTheSessionsAreMade)
{
    use_modem();
    // The script makes the dial fail with 7. Without a line the job is not claimed again, so the
    // cleared flag stays visible to the poll below.
    write_script(std::string(kDialEntry) + " 7\n"); // no line: nothing is handed out
    const std::string path = camera_job(1, 5, "picture", true);
    ConnectionWorker worker;
    worker.StartThread();
    EXPECT_TRUE(eventually([&] {
        // The read can fail while the worker has the file open, which counts as not yet instead of
        // as an error.
        auto job = job_at(path);
        return job && job->Record().InUse == 0;
    }));
    worker.StopThread();
}

TEST_F(ConnectionWorkerTest, AnAlarmDialsGreetsSendsUploadsThenHangsUpAndLetsGo)
{
    // In place before the worker exists, so the thread runs on the fast clock from its first wait.
    FastClock fast(kTimeScale);
    use_modem();
    fixed_files();
    CentralServerPeer server;
    central_server(server);
    FtpPeer ftp;
    ftp_site(ftp);
    const std::string text = "KOVRA Alarm 17:20:15 Cam1 motion";
    const std::string message_file = message(text);
    const std::string job = camera_job(1, 31, "alarm picture 31");
    // Must follow camera_job, which writes picture 31: this job refers to the same file and reads
    // its size.
    const std::string mail_job = picture_mail_job(alarm_folder() + "/Cam1/JPG/00000031.jpg");

    ConnectionWorker worker;
    worker.StartThread();
    // The folder where the uploads should appear: the peer's root, then www from the server
    // address, then the site name from SetUp.
    const std::string site = ftp.root() + "/www/" + kSite;
    std::vector<std::string> uploaded { site + "/Cam1/JPG/00000031.jpg", site + "/Cam1/Alarm.html", site + "/History.html",
        site + "/index.html" };
    for (const char* name : kFixedPictures)
        uploaded.push_back(site + "/" + name);
    for (const auto& file : uploaded)
        ASSERT_TRUE(eventually([&] { return fs::exists(file); })) << file;
    // The FTP server makes a file before its bytes arrive: wait for them.
    EXPECT_TRUE(eventually([&] { return read_file(site + "/Cam1/JPG/00000031.jpg") == "alarm picture 31"; }));
    EXPECT_TRUE(eventually([&] { return read_file(site + "/Cam1/Alarm.html") == read_file(data_folder() + "/Alarm.html"); }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(message_file); }));
    // The checks below on the dial count and on files being gone make sense only after the worker
    // has finished, so this waits for the hang-up and for the alarm hold to be given back.
    EXPECT_TRUE(eventually([&] { return line_ended() && alarm_holds() == 0; }));

    EXPECT_EQ(dial_record_count("dial"), 1u);
    EXPECT_FALSE(posts(server, 35005).empty()) << "greeted";
    ASSERT_FALSE(posts(server, 35003).empty()) << "the message posted";
    EXPECT_FALSE(fs::exists(job)) << "the uploaded job is gone";
    EXPECT_FALSE(fs::exists(mail_job)) << "the mailed picture's job is gone";
    EXPECT_FALSE(posts(server, 35015).empty()) << "the picture posted";
    EXPECT_TRUE(names_in(data_folder(), ".ipr").empty()) << "the fixed jobs are gone";
    worker.StopThread();
    EXPECT_EQ(alarm_holds(), 0);
}

TEST_F(ConnectionWorkerTest, ADialThatKeepsFailingLetsTheAlarmGoAtTheDeadline)
{
    FastClock fast(kTimeScale);
    // Minimum and maximum are equal, so repeated attempts cannot extend the alarm: it ends one
    // alarm minute after the first, about 10 s of real time.
    alarm_minutes(1, 1);
    use_modem();
    write_script(std::string(kDialEntry) + " 7\n");
    CentralServerPeer server;
    central_server(server);
    const std::string message_file = message("KOVRA Alarm no line");
    ConnectionWorker worker;
    worker.StartThread();
    // At least two dials show that a failure is retried before the deadline. The exact number
    // depends on timing, so it is not checked.
    EXPECT_TRUE(eventually([&] { return dial_record_count("dial") >= 2; })) << "dialled again at a later wake";
    EXPECT_TRUE(eventually([&] { return alarm_holds() == 0; })) << "the hold given back at the deadline";
    EXPECT_EQ(line_users(), 0) << "every failed attempt gave its use back";
    EXPECT_FALSE(link_up());
    EXPECT_TRUE(fs::exists(message_file)) << "kept for a later alarm";
    EXPECT_EQ(server.requests(), 0);
    worker.StopThread();
}

TEST_F(ConnectionWorkerTest, AFailedGreetingPausesHangsUpAndKeepsTheMessages)
{
    FastClock fast(kTimeScale);
    use_modem();
    CentralServerPeer server;
    central_server(server);
    // The peer answers each hello with 503. The dial succeeds, so this takes the path where the
    // line is up but the server does not greet.
    ASSERT_TRUE(server.set_scenario("35005.status = 503"));
    const std::string message_file = message("KOVRA Alarm refused");
    ConnectionWorker worker;
    worker.StartThread();
    EXPECT_TRUE(eventually([&] { return dial_record_count("dial") == 1; }));
    EXPECT_TRUE(eventually([&] { return line_ended() && alarm_holds() == 0; }));
    EXPECT_TRUE(fs::exists(message_file));
    EXPECT_TRUE(posts(server, 35003).empty());
    EXPECT_EQ(dial_record_count("dial"), 1u) << "a finished worker dials no more";
    worker.StopThread();
}

TEST_F(ConnectionWorkerTest, NoConnectionConsumesMessagesAndJobsWithoutTraffic)
{
    FastClock fast(kTimeScale);
    // The modem stays chosen as well, so the empty dial record at the end shows that the
    // no-connection setting comes before it.
    use_modem(1);
    fixed_files();
    CentralServerPeer server;
    central_server(server);
    FtpPeer ftp;
    ftp_site(ftp);
    const std::string message_file = message("KOVRA Alarm offline");
    const std::string job = camera_job(1, 8, "picture 8");
    ConnectionWorker worker;
    worker.StartThread();
    EXPECT_TRUE(eventually([&] {
        return !fs::exists(message_file) && !fs::exists(job) && names_in(data_folder(), ".ipr").empty();
    }));
    EXPECT_TRUE(eventually([&] { return alarm_holds() == 0; }));
    // Stops the worker before the peers are asked, so nothing can still arrive after the checks
    // for silence.
    worker.StopThread();
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(ftp.record().empty());
    EXPECT_TRUE(dial_record().empty());
}

TEST_F(ConnectionWorkerTest, TheWorkersHangUpLeavesTheLineToASecondUser)
{
    FastClock fast(kTimeScale);
    use_modem();
    CentralServerPeer server;
    central_server(server);
    DialUpLine other; // held like the mail client's
    // Connects before the worker starts, so the line is already up and the worker joins it instead
    // of dialling.
    ASSERT_EQ(other.Connect(), 0);
    message("KOVRA Alarm shared line");
    ConnectionWorker worker;
    worker.StartThread();
    ASSERT_TRUE(eventually([&] { return dial_record_count("join") == 1; }));
    // One user is left once the alarm is over: the line held by this test. The worker has given
    // back only its own use.
    EXPECT_TRUE(eventually([&] { return alarm_holds() == 0 && line_users() == 1; }));
    EXPECT_TRUE(link_up());
    EXPECT_EQ(dial_record_count("hangup"), 0u);
    worker.StopThread();
    // The last user leaves, and only now does the line go down.
    other.HangUp();
    EXPECT_TRUE(line_ended());
}

// Each case leaves the worker inside a wait that takes a minute or more on its
// own; the stop must end it.
struct StopCase {
    const char* name;
    // Names the wait the stop has to break: the dial itself, the pause between greeting attempts,
    // or an upload under way.
    enum { Dial, Greeting, Upload } during;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class Stops : public ConnectionWorkerTest, public ::testing::WithParamInterface<StopCase> { };

// No fast clock is used here, so the waits last their full real time, and a prompt stop cannot be
// mistaken for a wait that ran out.
TEST_P(Stops, AStopEndsTheWaitUnderWay)
{
    const StopCase& c = GetParam();
    if (c.during != StopCase::Upload)
        use_modem(); // the upload goes over the local network
    if (c.during == StopCase::Dial)
        write_script(std::string(kDialEntry) + " 0 stalls\n");
    CentralServerPeer server;
    central_server(server);
    if (c.during == StopCase::Greeting) {
        ASSERT_TRUE(server.set_scenario("35005.status = 503"));
    }
    FtpPeerOptions options;
    // The slow server keeps the upload going: the picture is 1 << 20 = 1048576 bytes, 1024 times
    // this value.
    options.throttle = 1024;
    FtpPeer ftp(options);
    ftp_site(ftp);
    // Only one kind of work is left for the worker in each case, so the wait it reaches is the one
    // being tested.
    if (c.during == StopCase::Upload) {
        camera_job(1, 2, std::string(1 << 20, 'x'));
    } else {
        message("KOVRA Alarm stop");
    }
    ConnectionWorker worker;
    worker.StartThread();
    // Holds the stop back until the worker is seen in the intended wait. Stopping sooner would
    // test only a thread that had not got there.
    switch (c.during) {
    case StopCase::Dial:
        // The use is counted as soon as the dial begins, so the stalled dial shows as one user
        // although no link is up.
        ASSERT_TRUE(eventually([&] { return line_users() == 1; }));
        break;
    case StopCase::Greeting:
        // A second hello proves that the first was refused and that the worker is in its retries.
        ASSERT_TRUE(eventually([&] { return posts(server, 35005).size() >= 2; })) << "retrying";
        break;
    case StopCase::Upload:
        ASSERT_TRUE(eventually([&] {
            for (const auto& line : ftp.record())
                if (line.value("command", "") == "STOR")
                    return true;
            return false;
        }));
        break;
    }
    // Runs the stop on another thread, so that this one can put a limit on how long it takes.
    auto stopped = std::async(std::launch::async, [&] { worker.StopThread(); });
    // A hang guard only: the wait alone takes a minute or more.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(45)), std::future_status::ready);
    // A stop in the middle of a wait must give back the alarm hold and the line just as a normal
    // end does.
    EXPECT_EQ(alarm_holds(), 0);
    EXPECT_EQ(line_users(), 0);
    if (c.during == StopCase::Dial) {
        // The stalled dial has to be cancelled, and exactly once, rather than left to run on after
        // the worker has stopped.
        EXPECT_EQ(dial_record_count("cancel"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Stops,
    ::testing::Values(StopCase { "a dial", StopCase::Dial }, StopCase { "the greeting's retries", StopCase::Greeting },
        StopCase { "a throttled upload", StopCase::Upload }),
    [](const auto& info) { return "case" + std::to_string(info.index); });

} // namespace
