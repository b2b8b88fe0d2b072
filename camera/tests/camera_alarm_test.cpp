/*
 * Feeds frames to a CameraAlarm and checks what it leaves on disk: numbered pictures, upload jobs,
 * messages, and the history and error logs. Each frame goes through ProcessFrame, which gives the
 * motion verdict, and then through StorePicture. The leave and enter delays count on a gated
 * clock: start() holds it before the alarm is built, run_out() opens it until a state flag shows
 * the delay is over, and it has to be open again when the alarm is destroyed. Settings, alarm
 * state and picture writer are put in place before start(). The kill cases run the same storing in
 * a helper process, and the full-disk case runs it on a small tmpfs.
 */
#include "camera/camera_alarm.h"

#include "camera/tests/gate_clock.h"
#include "foundation/camera_settings.h"
#include "foundation/global_state.h"
#include "foundation/settings_store.h"
#include "foundation/upload_job.h"
#include "platform/jpeg_codec.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <variant>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace kov;
using kov::platform::Frame;
using kov::testing::GateClock;

namespace {

using namespace std::chrono;

// Built from sys_days, so this is 09:30 UTC whatever the machine's time zone. The message texts in
// the time-base test at the end are worked out from it.
const platform::SystemTime kStart = sys_days(year(2011) / 5 / 20) + hours(9) + minutes(30);

using kov::testing::read_file;
using kov::testing::eventually;

// A listing that fails gives an empty vector, so a missing folder looks the same as an empty one.
// Callers compare the result element by element with numbered names, so they rely on the order in
// which list_folder returns its entries.
std::vector<std::string> names(const std::string& folder, std::string_view pattern)
{
    std::vector<std::string> found;
    if (auto entries = platform::list_folder(folder, pattern, platform::ListKind::FilesOnly)) {
        for (const auto& entry : *entries)
            found.push_back(entry.name);
    }
    return found;
}

// All pixel bytes get the same level, so two such frames differ either everywhere or nowhere,
// which leaves the motion verdict no borderline.
Frame uniform(uint8_t level)
{
    Frame frame = Frame::black(352, 288);
    std::fill(frame.pixels.begin(), frame.pixels.end(), level);
    return frame;
}

// A scene in front of the camera: still, or changing enough to be motion.
class Scene {
public:
    Frame still() const { return uniform(m_level); }
    // Flips between 40 and 220, so each call differs by 180 from the frame before it. The new
    // level is kept, so a still() that follows repeats the last moved frame and counts as no
    // change, not as a jump back.
    Frame moved()
    {
        m_level = m_level == 40 ? 220 : 40;
        return uniform(m_level);
    }

private:
    uint8_t m_level { 40 };
};

// Not the same as 0 seconds: set_delays turns it into the "no delay" flag, while 0 leaves the flag
// off.
constexpr int kNoDelay = -1;

class CameraAlarmTest : public kov::testing::MachineTest {
protected:
    // The defaults each test starts from: an alarming camera without delays while the system is
    // on. The number 3 shows up again in the folder name Cam3, and "Garage" in the message texts
    // and the mail job names.
    void SetUp() override
    {
        MachineTest::SetUp();
        m_settings.SetNumber(3);
        m_settings.SetName("Garage");
        m_settings.SetEnabled(1);
        m_settings.SetMatrixSize(16);
        m_settings.SetSensitivity(4);
        m_settings.SetMaskEnabled(0);
        m_settings.SetTimeInPicture(0);
        m_settings.SetJpegQuality(75);
        m_settings.SetCameraMode(CameraMode::Alarming);
        set_delays(kNoDelay, kNoDelay);
        m_store.SetAlarmState(AlarmState::On);
        m_store.SetSoundRequest(kSoundNone);
    }
    // The gate opens first because stopping a timer waits for the count-down's current step, which
    // cannot end while the clock is held. The alarm goes before the machine, whose folders it
    // writes to.
    void TearDown() override
    {
        m_clock.release();
        m_alarm.reset();
        MachineTest::TearDown();
    }

    // Clamping keeps the -1 of kNoDelay out of the stored seconds. For example
    // set_delays(kNoDelay, 30) stores leave seconds 0 with the no-leave flag 1, and enter seconds
    // 30 with the no-enter flag 0.
    void set_delays(int leave, int enter)
    {
        m_settings.SetLeaveSeconds(std::max(leave, 0));
        m_settings.SetNoLeaveDelay(leave == kNoDelay ? 1 : 0);
        m_settings.SetEnterSeconds(std::max(enter, 0));
        m_settings.SetNoEnterDelay(enter == kNoDelay ? 1 : 0);
    }

    // Holding the clock first means that a delay started by a frame cannot run out before
    // run_out(). The writer is bound here, so a test that swaps m_writer does it earlier.
    // Assigning over a live alarm would build the new one before the old one is destroyed, so
    // tests that start several times reset m_alarm themselves.
    CameraAlarm& start(CameraEngineKind kind = CameraEngineKind::Ip)
    {
        m_clock.hold();
        m_alarm = std::make_unique<CameraAlarm>(m_settings, kind, *m_writer);
        EXPECT_TRUE(m_alarm->PrepareFolders());
        m_alarm->SetDetect(true);
        return *m_alarm;
    }

    // One frame through both steps, as an engine hands it; returns its motion.
    bool frame(Frame picture)
    {
        // The order matters: StorePicture is not told the verdict, so it can only go by what
        // ProcessFrame has just left in the alarm.
        const bool motion = m_alarm->ProcessFrame(picture);
        auto encoded = platform::encode_jpeg(picture, 75);
        EXPECT_TRUE(encoded.ok());
        m_alarm->StorePicture(std::span<const uint8_t>(*encoded));
        return motion;
    }
    // Repeats the scene's present level, so it can follow motion frames directly without its first
    // frame counting as motion.
    void still_frames(int count)
    {
        for (int i = 0; i < count; ++i)
            EXPECT_FALSE(frame(m_scene.still())) << "still frame " << i;
    }
    // With `detected` false the frames still change and still pass through both steps; only the
    // expected verdict differs. That is how cases with a camera that must not detect are driven.
    void motion_frames(int count, bool detected = true)
    {
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(frame(m_scene.moved()), detected) << "motion frame " << i;
    }
    // Lets a counting delay run out; the gate closes again for the next.
    void run_out(const std::function<bool(const CameraAlarm::State&)>& done)
    {
        // `done` has to test a flag that the timer itself sets, because no frame is fed while this
        // waits. Holding the clock again afterwards keeps a delay started by a later frame from
        // slipping through.
        m_clock.release();
        EXPECT_TRUE(eventually([&] { return done(m_alarm->state()); }));
        m_clock.hold();
    }

    // The paths are functions, so they take the install root that the machine has at the moment of
    // the call, once SetUp has made it.
    std::string root() { return platform::machine().install_root; }
    // Cam3 follows from the number set in SetUp; a test that changes the number has to change this
    // path too.
    std::string pictures() { return root() + "/Alarm/Cam3/JPG"; }
    std::string prealarm() { return pictures() + "/Temp"; }
    std::string ftp_jobs() { return pictures() + "/Ftp"; }
    std::string post_box() { return root() + "/PostBox"; }
    // The history's copies of the messages. A message here without one in the post box is what a
    // Recording camera leaves.
    std::string messages() { return post_box() + "/Messages"; }
    std::string history() { return read_file(root() + "/Data/History.log"); }
    std::string error_log() { return read_file(root() + "/Data/Error.log"); }

    // The clock, the settings and the writer pointer are declared before the alarm, so they are
    // still there when the alarm is destroyed.
    GateClock m_clock { kStart };
    SettingsStore m_store;
    CameraSettings m_settings;
    Scene m_scene;
    // The seam for making writes fail: a test points it at its own writer before start().
    PictureWriter* m_writer { &file_picture_writer() };
    std::unique_ptr<CameraAlarm> m_alarm;
};

// One row describes a whole cycle: the settings, the frames to feed, and what must be on disk and
// in the store afterwards.
struct CycleCase {
    const char* name;
    CameraMode mode;
    AlarmState state;
    // Set while the enter delay is still counting. It takes effect only in rows whose enter delay
    // really starts.
    AlarmState state_at_posting;
    int leave_seconds;
    int enter_seconds;
    // Includes the frame that starts the enter delay, since that frame is stored as a pre-alarm
    // picture as well.
    int motion_in_enter_delay;
    int motion_after_posting;
    bool sounds;
    // What the cycle leaves behind.
    size_t pictures;
    size_t jobs_each; // in the job folder, and as many in the post box
    size_t posted_messages;
    size_t history_messages;
    const char* history_line; // "" for none
    // Compared with the kept messages only, so rows that keep none leave it empty.
    const char* message_prefix;
    // The request still in the store at the end. With both sounds on, the enter delay's request
    // has replaced the leave delay's.
    int32_t sound_request;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CycleCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CycleCase& c, std::ostream* out) { *out << c.name; }

class CameraAlarmCycle : public CameraAlarmTest, public ::testing::WithParamInterface<CycleCase> { };

} // namespace

// Takes the camera through the leave delay, the enter delay, posting and the time after posting,
// skipping a delay that the row does not have, and then compares everything left behind with the
// row.
TEST_P(CameraAlarmCycle, LeavesThePicturesJobsAndMessagesOfItsCase)
{
    const CycleCase& c = GetParam();
    m_settings.SetCameraMode(c.mode);
    set_delays(c.leave_seconds, c.enter_seconds);
    m_settings.SetLeaveSound(c.sounds ? 1 : 0);
    m_settings.SetEnterSound(c.sounds ? 1 : 0);
    m_store.SetAlarmState(c.state);
    // The verdict expected from each changing frame. A surveillance camera, or a system that is
    // neither On nor in Alarm, must report no motion even though the frames change.
    const bool detecting = c.mode != CameraMode::Surveillance
        && (c.state == AlarmState::On || c.state == AlarmState::Alarm);
    start();

    still_frames(8); // the first frame starts the leave delay; the detector settles
    // Two flips bring the scene back to the level it had. The motion is detected all the same; it
    // only must not be stored before the camera is armed.
    if (c.leave_seconds > 0 && m_alarm->state().leave_started) {
        motion_frames(2, detecting); // not armed yet: nothing is stored
        EXPECT_TRUE(names(prealarm(), "*.jpg").empty());
        run_out([](const auto& s) { return s.armed == 1; });
    }
    // The first of these frames starts the enter delay. Rows without delays feed none here and do
    // all their motion after the still frame below.
    motion_frames(c.motion_in_enter_delay, detecting);
    if (c.enter_seconds > 0 && m_alarm->state().enter_started) {
        EXPECT_EQ(names(prealarm(), "*.jpg").size(), size_t(c.motion_in_enter_delay));
        EXPECT_EQ(names(pictures(), "*.jpg").size(), 0u);
        // Changed before the delay runs out because the state at posting decides the message's
        // fate: if it has become Alarm, the pictures are stored but no message is posted or kept.
        m_store.SetAlarmState(c.state_at_posting);
        run_out([](const auto& s) { return s.enter_done == 1; });
    }
    // Posting is done by the next frame, not by the timer, and a still one is enough. The row with
    // ten pre-alarm pictures and no later motion shows it: ten pictures and one message, with
    // nothing added by this frame.
    still_frames(1);
    motion_frames(c.motion_after_posting, detecting);

    // Pre-alarm pictures and later ones share one numbering without gaps from 0. With 3 pictures
    // in the enter delay and 1 after posting, the names must be numbers 0 to 3. Motion during the
    // leave delay adds nothing.
    const auto stored = names(pictures(), "*.jpg");
    EXPECT_EQ(stored.size(), c.pictures);
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(stored[i], picture_file_name(uint32_t(i)));
    EXPECT_TRUE(names(prealarm(), "*.jpg").empty());
    EXPECT_TRUE(names(prealarm(), "*.msg").empty());

    const auto ftp = names(ftp_jobs(), "*.ipr");
    const auto mail = names(post_box(), "*.ipr");
    // These stop the test on a wrong count, because the loop below indexes both lists up to
    // jobs_each.
    ASSERT_EQ(ftp.size(), c.jobs_each);
    ASSERT_EQ(mail.size(), c.jobs_each);
    for (size_t i = 0; i < c.jobs_each; ++i) {
        EXPECT_EQ(ftp[i], ftp_job_file_name(uint32_t(i)));
        EXPECT_EQ(mail[i], "Garage_" + ftp_job_file_name(uint32_t(i)));
        // The two jobs of a picture go to different folders under different names but must carry
        // the same record: the camera's plain name, the picture's full path, and its size as it is
        // on disk.
        for (const std::string& path : { ftp_jobs() + "/" + ftp[i], post_box() + "/" + mail[i] }) {
            auto job = UploadJob::Read(path);
            ASSERT_TRUE(job) << path;
            EXPECT_EQ(job->FileName(), picture_file_name(uint32_t(i)));
            EXPECT_EQ(job->CameraName(), "Garage");
            EXPECT_EQ(job->LocalPath(), pictures() + "/" + picture_file_name(uint32_t(i)));
            EXPECT_EQ(job->Record().Size, int32_t(read_file(job->LocalPath()).size()));
            EXPECT_EQ(job->Record().InUse, 0);
        }
    }

    const auto posted = names(post_box(), "*.msg");
    const auto kept = names(messages(), "*.msg");
    EXPECT_EQ(posted.size(), c.posted_messages);
    // Has to stop the test on a wrong count: kept.front() below needs an entry whenever a message
    // was posted, and in this table each posted message has its kept copy.
    ASSERT_EQ(kept.size(), c.history_messages);
    for (const auto& name : kept) {
        const std::string message = read_file(messages() + "/" + name);
        EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
        EXPECT_NE(message.find("Garage, first picture = 00000000.jpg\r\n"), std::string::npos) << message;
    }
    for (const auto& name : posted)
        EXPECT_EQ(read_file(post_box() + "/" + name), read_file(messages() + "/" + kept.front()));

    // Checked apart from the messages because the two can differ: when the alarm was raised
    // elsewhere, the history line is written although no message is kept.
    if (*c.history_line)
        EXPECT_NE(history().find(c.history_line), std::string::npos) << history();
    else
        EXPECT_EQ(history().find("first picture"), std::string::npos) << history();
    EXPECT_EQ(m_store.GetSoundRequest(), c.sound_request);
}

// Row names become test names, so they must be unique and hold only letters, digits or
// underscores. Sample count, for the row with both delays on: 2 motion frames while leaving are
// dropped, 2 in the enter delay and 2 after posting are stored, which makes 4 pictures and 4 jobs
// in each of the two folders.
INSTANTIATE_TEST_SUITE_P(Cases, CameraAlarmCycle,
    ::testing::Values(
        CycleCase { "NoDelaysPostAndStoreOnTheFirstMotionFrame", CameraMode::Alarming, AlarmState::On, AlarmState::On,
            kNoDelay, kNoDelay, 0, 3, true, 3, 3, 1, 1, "Alarm Garage, first picture = 00000000.jpg", "KOVRA Alarm ",
            kSoundNone },
        CycleCase { "TenEnterDelayPicturesBecomeNumberedPicturesWithTwentyJobs", CameraMode::Alarming, AlarmState::On,
            AlarmState::On, kNoDelay, 30, 10, 0, false, 10, 10, 1, 1, "Alarm Garage, first picture = 00000000.jpg",
            "KOVRA Alarm ", kSoundNone },
        CycleCase { "LeaveAndEnterDelaysAskForTheirSoundsAndStoreNothingBeforeArming", CameraMode::Alarming,
            AlarmState::On, AlarmState::On, 10, 20, 2, 2, true, 4, 4, 1, 1,
            "Alarm Garage, first picture = 00000000.jpg", "KOVRA Alarm ", kSoundEnterDelayStarted },
        CycleCase { "AlarmRaisedElsewhereStoresThePicturesButDropsTheMessage", CameraMode::Alarming, AlarmState::On,
            AlarmState::Alarm, kNoDelay, 30, 3, 1, false, 4, 4, 0, 0, "Alarm Garage, first picture = 00000000.jpg",
            "", kSoundNone },
        CycleCase { "RecordingLogsMotionKeepsTheMessageInTheHistoryAndQueuesNoJobs", CameraMode::Recording,
            AlarmState::On, AlarmState::On, 10, 30, 2, 2, true, 4, 0, 0, 1,
            "Motion Garage, first picture = 00000000.jpg", "KOVRA Motion ", kSoundNone },
        CycleCase { "NotArmedWhileTheSystemIsOff", CameraMode::Alarming, AlarmState::Off, AlarmState::Off, kNoDelay,
            kNoDelay, 0, 3, true, 0, 0, 0, 0, "", "", kSoundNone },
        CycleCase { "SurveillanceDetectsAndStoresNothing", CameraMode::Surveillance, AlarmState::On, AlarmState::On,
            kNoDelay, kNoDelay, 0, 3, true, 0, 0, 0, 0, "", "", kSoundNone }),
    [](const auto& info) { return std::string(info.param.name); });

// Storing killed after any of its steps (a real process, SIGKILL): the
// alarm message is in the post box only when the picture it names and that
// picture's two jobs are on disk, and every pre-alarm picture has been moved
// before it; before posting, no message is there at all.
struct StoringKillCase {
    const char* name;
    // 0 in the rows that run without an enter delay.
    int enter_seconds;
    const char* step; // the helper's name for the step it dies after
    // Counts how often the step has happened: "job" with 2 dies after the second job of the run.
    // The "none" rows pass 0 and let the helper finish.
    int occurrence;
    bool posted;      // whether the message is in the post box afterwards
};

void PrintTo(const StoringKillCase& c, std::ostream* out) { *out << c.name; }

class CameraStoringKilled : public CameraAlarmTest, public ::testing::WithParamInterface<StoringKillCase> { };

TEST_P(CameraStoringKilled, NeverLeavesAMessageThatNamesAMissingPictureOrJob)
{
    const StoringKillCase& c = GetParam();
    // SIGKILL cannot be caught, so the storing has to run in a process of its own. It works in
    // this test's install root, which is why the folders can be inspected here after its death.
    auto [status, output] = kov::testing::run_helper("camera_storing", { std::to_string(c.enter_seconds), c.step,
        std::to_string(c.occurrence) });
    // 128 plus the signal number, 137 for SIGKILL, stands for death by that signal. Checking it
    // makes a row fail when its step was never reached and the helper simply ran on.
    if (std::string(c.step) == "none")
        EXPECT_EQ(status, 0) << output;
    else
        EXPECT_EQ(status, 128 + SIGKILL) << output;

    const auto posted = names(post_box(), "*.msg");
    ASSERT_EQ(posted.size(), c.posted ? 1u : 0u);
    std::vector<std::string> messages_found = posted;
    for (const auto& name : names(messages(), "*.msg"))
        messages_found.push_back(name);
    for (const auto& name : messages_found) {
        const std::string path = (std::find(posted.begin(), posted.end(), name) != posted.end() ? post_box() : messages()) + "/" + name;
        const std::string message = read_file(path);
        // Exactly eight digits, as picture_file_name writes them. The number, not the text, is
        // what leads to the two job names.
        std::smatch named;
        ASSERT_TRUE(std::regex_search(message, named, std::regex("first picture = ([0-9]{8})\\.jpg"))) << message;
        // std::stoul reads decimal by default, so the leading zeros do no harm: "00000000" gives
        // 0.
        const auto number = uint32_t(std::stoul(named[1].str()));
        EXPECT_TRUE(std::filesystem::exists(pictures() + "/" + picture_file_name(number))) << message;
        EXPECT_TRUE(std::filesystem::exists(ftp_jobs() + "/" + ftp_job_file_name(number))) << message;
        EXPECT_TRUE(std::filesystem::exists(post_box() + "/" + mail_job_file_name("Garage", number))) << message;
        EXPECT_TRUE(names(prealarm(), "*.jpg").empty()) << "every pre-alarm picture is moved before posting";
    }
}

// The enter delay runs in real time in the helper, 10 frames a second: long
// enough that a loaded machine still stores several pre-alarm pictures in it.
constexpr int kEnterSeconds = 3;

// The rows without a delay follow the order of the steps, and `posted` turns true at "post-box":
// all before it must leave no message, all after it exactly one. "picture" with 2 is the next
// frame's picture, hence after posting. With an enter delay, "picture" with 1 belongs to the frame
// that does the posting and still comes before the message.
INSTANTIATE_TEST_SUITE_P(Steps, CameraStoringKilled,
    ::testing::Values(StoringKillCase { "NoDelayPicture", 0, "picture", 1, false },
        StoringKillCase { "NoDelayFirstJob", 0, "job", 1, false },
        StoringKillCase { "NoDelaySecondJob", 0, "job", 2, false },
        StoringKillCase { "NoDelaySynced", 0, "synced", 1, false },
        StoringKillCase { "NoDelayMessageRead", 0, "read", 1, false },
        StoringKillCase { "NoDelayPostBox", 0, "post-box", 1, true },
        StoringKillCase { "NoDelayHistory", 0, "history", 1, true },
        StoringKillCase { "NoDelayRemoved", 0, "removed", 1, true },
        StoringKillCase { "NoDelayNextPicture", 0, "picture", 2, true },
        StoringKillCase { "NoDelayDone", 0, "none", 0, true },
        StoringKillCase { "EnterDelayPrealarmPicture", kEnterSeconds, "prealarm", 2, false },
        StoringKillCase { "EnterDelayFirstMove", kEnterSeconds, "moved", 1, false },
        StoringKillCase { "EnterDelayFirstMovesJob", kEnterSeconds, "job", 1, false },
        StoringKillCase { "EnterDelaySecondMove", kEnterSeconds, "moved", 2, false },
        StoringKillCase { "EnterDelayPostingFramesPicture", kEnterSeconds, "picture", 1, false },
        StoringKillCase { "EnterDelaySynced", kEnterSeconds, "synced", 1, false },
        StoringKillCase { "EnterDelayPostBox", kEnterSeconds, "post-box", 1, true },
        StoringKillCase { "EnterDelayDone", kEnterSeconds, "none", 0, true }),
    [](const auto& info) { return std::string(info.param.name); });

// Posting numbers the pre-alarm pictures in the order they were taken,
// 00000.jpg, 00001.jpg, ..., up to the first that is missing.
TEST_F(CameraAlarmTest, PostingMovesThePrealarmPicturesInOrderUpToTheFirstMissing)
{
    // No leave delay, so the first motion frame after the still ones already starts the enter
    // delay, and the held clock keeps it counting while five pictures gather.
    set_delays(kNoDelay, 30);
    start();
    still_frames(8);
    motion_frames(5);
    ASSERT_EQ(names(prealarm(), "*.jpg"),
        (std::vector<std::string> { "00000.jpg", "00001.jpg", "00002.jpg", "00003.jpg", "00004.jpg" }));
    // Read before posting, so that the numbered files can be compared by content. This shows that
    // the order was kept, not just the count.
    const std::string first = read_file(prealarm() + "/00000.jpg");
    const std::string second = read_file(prealarm() + "/00001.jpg");
    // Leaves a gap at the third picture. 00003.jpg and 00004.jpg still exist but must not be
    // numbered, so two pictures and two jobs are expected.
    std::filesystem::remove(prealarm() + "/00002.jpg");
    run_out([](const auto& s) { return s.enter_done == 1; });
    // The delay's end only sets a flag; this frame does the moving.
    still_frames(1);

    EXPECT_EQ(names(pictures(), "*.jpg"), (std::vector<std::string> { picture_file_name(0), picture_file_name(1) }));
    EXPECT_EQ(read_file(pictures() + "/" + picture_file_name(0)), first);
    EXPECT_EQ(read_file(pictures() + "/" + picture_file_name(1)), second);
    EXPECT_EQ(names(ftp_jobs(), "*.ipr").size(), 2u);
    EXPECT_EQ(m_alarm->state().prealarm_count, 0);
}

// Counts pictures through the cycle change: 2 at posting, 1 at 599 seconds and 1 at 601 are
// numbers 0 to 3, so the second cycle's message has to name 00000004.jpg and the total is 5.
TEST_F(CameraAlarmTest, RecordingStartsANewCycleWithANewMessageSixHundredSecondsAfterPosting)
{
    m_settings.SetCameraMode(CameraMode::Recording);
    start();
    still_frames(8);
    motion_frames(2);
    ASSERT_EQ(names(messages(), "*.msg").size(), 1u);

    m_clock.advance(seconds(599));
    motion_frames(1);
    EXPECT_EQ(names(messages(), "*.msg").size(), 1u) << "still the first cycle";

    // 599 + 2 = 601 seconds, just past the limit. The frame that notices this still belongs to the
    // old cycle, so it takes a second frame to see the new message.
    m_clock.advance(seconds(2));
    motion_frames(1); // stored, and the cycle ends
    motion_frames(1); // the next cycle starts and posts at once
    const auto kept = names(messages(), "*.msg");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NE(history().find("Motion Garage, first picture = 00000004.jpg"), std::string::npos) << history();
    EXPECT_EQ(names(pictures(), "*.jpg").size(), 5u);
    // A Recording camera keeps its messages in the history only and queues no jobs, in the second
    // cycle as in the first.
    EXPECT_TRUE(names(post_box(), "*.msg").empty());
    EXPECT_TRUE(names(post_box(), "*.ipr").empty());
}

// Brings an alarm into a running delay, changes the system's state and resets it. The flags
// afterwards must follow from the state at the reset and not from the delay that was cut off.
TEST_F(CameraAlarmTest, AResetStopsTheTimersBeforeItWritesTheFlagsAndDropsTheCyclesPictures)
{
    struct Case {
        const char* what;
        CameraEngineKind kind;
        AlarmState state_at_reset;
        bool in_enter_delay; // else the leave delay is counting
        // Filled by position, in the order in which CameraAlarm::State declares its fields.
        // Reordering those fields would silently change what the rows below mean.
        CameraAlarm::State expected; // picture number and count left out
    };
    // On leaves two of the five compared flags set, Off and Idle none, and Alarm all five, so that
    // the camera counts as having posted already. The two On rows show that the engine kind makes
    // no difference.
    const Case cases[] = {
        { "ip, On, enter delay", CameraEngineKind::Ip, AlarmState::On, true, { 1, 1, 0, 0, 0, 0, 0 } },
        { "local, On, enter delay", CameraEngineKind::Local, AlarmState::On, true, { 1, 1, 0, 0, 0, 0, 0 } },
        { "ip, Off, enter delay", CameraEngineKind::Ip, AlarmState::Off, true, { 0, 0, 0, 0, 0, 0, 0 } },
        { "local, Idle, leave delay", CameraEngineKind::Local, AlarmState::Idle, false, { 0, 0, 0, 0, 0, 0, 0 } },
        { "ip, Alarm, enter delay", CameraEngineKind::Ip, AlarmState::Alarm, true, { 1, 1, 1, 1, 1, 0, 0 } },
    };
    for (const auto& c : cases) {
        // Back to On for each row, because the row before may have left another state, in which no
        // delay would start.
        m_store.SetAlarmState(AlarmState::On);
        // Delays far too long to run out before the reset stops them.
        set_delays(c.in_enter_delay ? kNoDelay : 1000000, 1000000);
        // The old alarm has to go before start() holds the clock and builds the next. The gate is
        // still open from the end of the previous round, so stopping its timers does not block.
        m_alarm.reset();
        CameraAlarm& alarm = start(c.kind);
        still_frames(8);
        if (c.in_enter_delay) {
            motion_frames(3);
            ASSERT_EQ(names(prealarm(), "*.jpg").size(), 3u) << c.what;
            ASSERT_EQ(alarm.state().enter_started, 1) << c.what;
        } else {
            ASSERT_EQ(alarm.state().leave_started, 1) << c.what;
            ASSERT_EQ(alarm.state().armed, 0) << c.what;
        }

        // Set directly before the reset, while the delay is still counting, so that only the reset
        // can act on it.
        m_store.SetAlarmState(c.state_at_reset);
        // Stopping waits for the count-down's step, so the gate opens; the
        // stopped timer sets its flag, which the reset then writes.
        m_clock.release();
        alarm.ResetDetect();
        const auto s = alarm.state();
        EXPECT_EQ(s.armed, c.expected.armed) << c.what;
        EXPECT_EQ(s.leave_started, c.expected.leave_started) << c.what;
        EXPECT_EQ(s.enter_done, c.expected.enter_done) << c.what;
        EXPECT_EQ(s.enter_started, c.expected.enter_started) << c.what;
        EXPECT_EQ(s.alarm_posted, c.expected.alarm_posted) << c.what;
        EXPECT_EQ(s.prealarm_count, 0) << c.what;
        EXPECT_TRUE(names(prealarm(), "*.jpg").empty()) << c.what;
        EXPECT_TRUE(names(prealarm(), "*.msg").empty()) << c.what;

        // No alarm without motion: a still frame after the reset posts nothing.
        still_frames(1);
        // The history file is shared by all rows. This matters most in the Alarm row, whose flags
        // say posted although no message may have gone out.
        EXPECT_EQ(history().find("Alarm Garage"), std::string::npos) << c.what;
        EXPECT_TRUE(names(pictures(), "*.jpg").empty()) << c.what;
        m_clock.release();
    }
}

namespace {

// Writes nothing while failing; counts how often it was asked.
class FailingWriter final : public PictureWriter {
public:
    platform::Result<std::string> write_new(std::string_view folder, std::string_view name,
        std::span<const uint8_t> bytes) override
    {
        // Counted before the outcome is chosen, so failed and successful attempts both count.
        ++calls;
        // An Io error and not AlreadyExists, which would tell the caller to take another name
        // instead of trying again.
        if (failing)
            return platform::make_error(platform::ErrorCode::Io, "No space left on device");
        return file_picture_writer().write_new(folder, name, bytes);
    }
    int calls { 0 };
    bool failing { true };
};

} // namespace

TEST_F(CameraAlarmTest, AWriteThatCannotSucceedIsTriedABoundedNumberOfTimesLoggedOnceAndTheFramesGoOn)
{
    FailingWriter writer;
    // Must come before start(), which hands the writer to the alarm.
    m_writer = &writer;
    start();
    still_frames(8);
    motion_frames(4);
    // Each of the 4 motion frames uses up its own attempts and is then given up. The 8 still
    // frames must not ask the writer at all, or the count would be higher.
    EXPECT_EQ(writer.calls, 4 * kStoreWriteAttempts);
    EXPECT_TRUE(names(pictures(), "*.jpg").empty());
    EXPECT_TRUE(names(ftp_jobs(), "*.ipr").empty());
    EXPECT_TRUE(names(post_box(), "*.ipr").empty());
    const std::string errors = error_log();
    const std::string line = "Cannot store a picture of camera Garage";
    ASSERT_NE(errors.find(line), std::string::npos) << errors;
    // Searches on from one character past the first hit, so any second line would be found.
    EXPECT_EQ(errors.find(line, errors.find(line) + 1), std::string::npos) << "logged once: " << errors;
    // The alarm itself went out.
    EXPECT_EQ(names(post_box(), "*.msg").size(), 1u);

    // The same alarm goes on without a restart: once writes succeed, the next motion frame gives
    // one picture and its job.
    writer.failing = false;
    motion_frames(1);
    const auto stored = names(pictures(), "*.jpg");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(names(ftp_jobs(), "*.ipr").size(), 1u);
}

TEST_F(CameraAlarmTest, AHostileCameraNameStaysInsideThePostBoxAndKeepsItsRealNameInTheJob)
{
    // Holds path separators, a leading dot, characters that are unwelcome in file names and a
    // control character. The hex escape ends at '>' because that is no hex digit.
    const std::string hostile = "../../Data/..\\evil:cam*?|<\x01>";
    m_settings.SetName(hostile);
    start();
    still_frames(8);
    motion_frames(1);
    const auto mail = names(post_box(), "*.ipr");
    ASSERT_EQ(mail.size(), 1u);
    // Each separator, special or control character becomes one underscore, and the leading dot
    // gets one in front. After "cam" there are seven: six replaced characters and the one that
    // separates the number.
    EXPECT_EQ(mail[0], "_.._.._Data_.._evil_cam_______" + ftp_job_file_name(0));
    auto job = UploadJob::Read(post_box() + "/" + mail[0]);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->CameraName(), hostile);
    // Neither the folder that the name points to nor the root may have received a job.
    EXPECT_TRUE(names(root() + "/Data", "*.ipr").empty());
    EXPECT_TRUE(names(root(), "*.ipr").empty());
}

TEST(MailJobNames, AreSafeFileNamesThatKeepTheNameUnderscoreNumberForm)
{
    struct Case {
        std::string camera;
        std::string job;
    };
    // Separators are replaced, a name with a leading dot gets an underscore in front, and an empty
    // name becomes a single underscore. A long name is cut to 200 characters; with the 13 of
    // "_00000042.ipr" that makes 213, below the 255 bytes that Linux file systems usually allow.
    const Case cases[] = {
        { "Garage", "Garage_00000042.ipr" },
        { "Front door", "Front door_00000042.ipr" },
        { "a/b\\c:d", "a_b_c_d_00000042.ipr" },
        { "..", "_.._00000042.ipr" },
        { ".kovtmp-x", "_.kovtmp-x_00000042.ipr" },
        { "", "__00000042.ipr" },
        { std::string(259, 'n'), std::string(200, 'n') + "_00000042.ipr" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(mail_job_file_name(c.camera, 42), c.job) << c.camera;
}

namespace {

// A small tmpfs over the camera's picture folder, in a mount namespace of this
// test process only; nullopt (with the reason) where mounting is not allowed.
class SmallDisk {
public:
    // Returns the disk or the reason why there is none, so that the test can be skipped where it
    // lacks the rights. The folder must exist, as it serves as the mount point.
    static std::variant<std::unique_ptr<SmallDisk>, std::string> mount_over(const std::string& folder)
    {
        if (::geteuid() != 0)
            return std::string("mounting needs root");
        // On Linux this moves the calling thread, and threads created later inherit its namespace.
        // The disk therefore has to be mounted before the alarm starts any.
        if (::unshare(CLONE_NEWNS) != 0)
            return "no private mount namespace: " + std::string(std::strerror(errno));
        // A new namespace can still share mount events with the one it was copied from. Without
        // this step the tmpfs could appear on the whole machine.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "mounts cannot be made private: " + std::string(std::strerror(errno));
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0)
            return "tmpfs cannot be mounted: " + std::string(std::strerror(errno));
        // The constructor is private, so std::make_unique could not reach it.
        return std::unique_ptr<SmallDisk>(new SmallDisk(folder));
    }
    // The test's disk goes at the end of the test body, while the alarm lives until TearDown.
    // Detaching lazily works even if something under the folder is still in use.
    ~SmallDisk() { ::umount2(m_folder.c_str(), MNT_DETACH); }

    // Fills the disk to the last byte.
    void fill()
    {
        // Blocks first for speed, then single bytes for what no longer takes a whole block. Each
        // write is flushed, because a full disk would otherwise show up only when the buffer is
        // written later.
        const std::string path = m_folder + "/filler";
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) { }
        std::fclose(file);
        file = std::fopen(path.c_str(), "ab");
        while (file && std::fputc('f', file) != EOF && std::fflush(file) == 0) { }
        if (file)
            std::fclose(file);
    }
    void free_space() { std::remove((m_folder + "/filler").c_str()); }

    // Every entry, the hidden ones too.
    std::vector<std::string> raw_entries(const std::string& folder) const
    {
        // directory_iterator leaves out only "." and "..", so a temporary file left behind by a
        // failed write shows up. Its order is unspecified, so the caller sorts.
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            found.push_back(entry.path().filename().string());
        return found;
    }

private:
    explicit SmallDisk(std::string folder)
        : m_folder(std::move(folder))
    {
    }
    std::string m_folder;
};

} // namespace

TEST_F(CameraAlarmTest, AFullDiskStoresNothingLeavesNoHalfFilesAndTheCameraGoesOnOnceThereIsRoom)
{
    // The mount point has to exist before start(), since PrepareFolders must already create Ftp
    // and Temp on the small disk.
    ASSERT_TRUE(platform::create_folders(root(), "Alarm/Cam3/JPG"));
    auto disk = SmallDisk::mount_over(pictures());
    if (auto* reason = std::get_if<std::string>(&disk))
        GTEST_SKIP() << *reason;
    auto& small_disk = *std::get<std::unique_ptr<SmallDisk>>(disk);

    start();
    // After start(), or the folders themselves would find no room.
    small_disk.fill();
    still_frames(8);
    motion_frames(3);
    auto entries = small_disk.raw_entries(pictures());
    // Sorted by byte value, which puts capitals before small letters: Ftp, Temp, filler.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string> { "Ftp", "Temp", "filler" }));
    EXPECT_TRUE(small_disk.raw_entries(prealarm()).empty());
    // The post box is not on the full disk, so a mail job could have been written. None may be
    // there, because its picture was not stored.
    EXPECT_TRUE(names(post_box(), "*.ipr").empty());
    EXPECT_NE(error_log().find("Cannot store a picture of camera Garage"), std::string::npos) << error_log();

    small_disk.free_space();
    motion_frames(1);
    EXPECT_EQ(names(pictures(), "*.jpg").size(), 1u);
    EXPECT_EQ(names(ftp_jobs(), "*.ipr").size(), 1u);
    EXPECT_EQ(names(post_box(), "*.ipr").size(), 1u);
}

TEST_F(CameraAlarmTest, TheLocalCameraEncodesItsFrameAndTheMessageCarriesTheTimeInTheClocksBase)
{
    struct Case {
        int32_t use_utc;
        const char* message;
    };
    // Both rows describe the same instant, kStart. POSIX counts zones west of UTC as positive, so
    // the -2 set below means two hours east: 09:30 UTC is 11:30 local time, and only the UTC form
    // names its zone.
    const Case cases[] = {
        { 1, "KOVRA Alarm 09:30:00 UTC May 20 2011 Garage, first picture = 00000000.jpg\r\n" },
        { 0, "KOVRA Alarm 11:30:00 May 20 2011 Garage, first picture = 00000000.jpg\r\n" },
    };
    ::setenv("TZ", "XYZ-2", 1); // two hours east of UTC, no summer time
    ::tzset();
    for (const auto& c : cases) {
        m_store.SetUseUtc(c.use_utc);
        m_alarm.reset();
        // Clears the previous row's files so that numbering begins at 00000000 again. The alarm is
        // already gone, so nothing is writing there.
        ASSERT_EQ(::system(("rm -rf '" + root() + "/Alarm' '" + post_box() + "'").c_str()), 0);
        start(CameraEngineKind::Local);
        for (int i = 0; i < 9; ++i) {
            // Eight still frames let the detector settle; the ninth is the one that moves, so
            // exactly one picture and one message are expected.
            Frame picture = i < 8 ? m_scene.still() : m_scene.moved();
            EXPECT_EQ(m_alarm->ProcessFrame(picture), i == 8);
            // Hands over the raw frame, not JPEG bytes as frame() does, so the encoding is left to
            // the alarm.
            m_alarm->StorePicture(picture.view());
        }
        const auto kept = names(messages(), "*.msg");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(messages() + "/" + kept[0]), c.message);
        const std::string stored = read_file(pictures() + "/00000000.jpg");
        // Decoding proves that the raw frame was stored as a JPEG in its full size.
        auto decoded = platform::decode_jpeg(std::span(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->frame.width, 352);
        EXPECT_EQ(decoded->frame.height, 288);
        EXPECT_EQ(names(post_box(), "*.ipr").size(), 1u);
        // Opens the gate for the m_alarm.reset() of the next row, which would otherwise wait for a
        // held timer.
        m_clock.release();
    }
}
