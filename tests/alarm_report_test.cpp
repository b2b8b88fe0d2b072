// The alarm report end to end: the real engine program with the camera
// module, the connection module and the mail client. A camera alarm reaches
// the central server (the text with the SMS number, the pictures), the
// owner's mail server (the same text, the pictures as attachments) and the
// FTP homepage (the pictures, the alarm page, the index and history pages and
// the fixed pictures), and leaves nothing behind in the post box. With "Do
// not connect and not register" the next alarm reaches nobody and still
// clears the post box, so that neither a restart nor a new arming raises a
// false alarm. The test stands in for the console and the tray.
#include "foundation/connection_settings.h"
#include "foundation/ftp_settings.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "tests/support/camera_pictures.h"
#include "tests/support/camera_records.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/central_server_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_harness.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/report_records.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/wait_and_read.h"
#include "uplink/recipient_settings.h"
#include "uplink/server_list_settings.h"
#include "uplink/smtp_settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

using namespace kov;
using namespace kov::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr char kReportedCameraName[] = "Front door";
constexpr char kSite[] = "a1arm5it";
constexpr char kRecipient[] = "owner@kovra.test";
constexpr char kNumber[] = "0612345678";

std::string sha256_of(const std::string& path)
{
    auto child = ChildProcess::start("/usr/bin/sha256sum", { path });
    const std::string output = child.output();
    child.wait();
    return output.substr(0, output.find(' '));
}

// One machine with only the camera module, the connection module and the
// mail client registered, so that neither a port nor a siren decides how
// long an alarm lasts; the alarm's line is held for a minimum of one minute,
// which the time scale shortens.
class AlarmReportEndToEnd : public EngineEndToEnd {
protected:
    std::string profile_text() const override { return "time_scale = 4\n"; }

    void SetUp() override
    {
        EngineEndToEnd::SetUp();
        if (IsSkipped())
            return;
        keep_only_modules({ "kovcamnew", "kovcom", "kovsmtp" });
        central.emplace();
        homepage.emplace();
        mail.emplace();

        ServerListSettings list;
        list.SetAddress(0, central->address());
        list.Save();
        set_connection(false);
        homepage_on(*homepage, kSite, true);
        mail_through(*mail);
        EmailSettings owner;
        owner.SetName("Owner");
        owner.SetAddress(kRecipient);
        owner.SetEnabled(true);
        owner.SetAttachPictures(true);
        owner.Save(0);
        SmsSettings phone;
        phone.SetName("Phone");
        phone.SetPhoneNumber(kNumber);
        phone.SetEnabled(true);
        phone.Save(0);
        // Small stand-ins for the alarm site's fixed files the machine lacks.
        for (const auto& file : fixed_files()) {
            if (!fs::exists(file)) {
                fs::create_directories(fs::path(file).parent_path());
                std::ofstream(file, std::ios::binary) << "fixed " << fs::path(file).filename().string();
            }
        }
    }

    void set_connection(bool do_not_connect)
    {
        ConnectionSettings record;
        record.Load();
        record.SetNoConnection(do_not_connect ? 1 : 0);
        record.SetUseModem(0);
        record.SetMinAlarmMinutes(1);
        record.SetMaxAlarmMinutes(2);
        record.SetCommLog(1);
        record.Save();
    }

    std::string root() { return machine().install_root(); }
    std::string pictures() { return root() + "/Alarm/Cam0/JPG"; }
    std::string site() { return homepage->root() + "/www/" + kSite; }
    // The files the alarm site gets besides the pictures, as (local, remote).
    std::vector<std::string> fixed_files()
    {
        std::vector<std::string> files { root() + "/Data/" + platform::kAlarmPage,
            root() + "/Data/" + platform::kCameraIndexPage };
        for (const char* name : { "jpg.gif", "jpgnot.gif", "black.jpg", platform::kCameraPicture, platform::kLogoPicture })
            files.push_back(root() + "/Alarm/" + name);
        return files;
    }

    std::vector<json> posts(int code)
    {
        std::vector<json> found;
        for (const json& line : central->record())
            if (line.value("code", 0) == code)
                found.push_back(line);
        return found;
    }
    std::set<std::string> posted_pictures()
    {
        std::set<std::string> names;
        for (const json& post : posts(35015))
            for (const json& picture : post.value("pictures", json::array()))
                names.insert(picture.value("file_name", ""));
        return names;
    }
    std::set<std::string> mailed_pictures()
    {
        std::set<std::string> names;
        for (const json& message : mail->lines("message"))
            for (const json& attachment : message.value("attachments", json::array()))
                names.insert(attachment.value("name", ""));
        return names;
    }
    std::set<std::string> uploaded_pictures()
    {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(site() + "/Cam0/JPG", error))
            names.insert(entry.path().filename().string());
        return names;
    }
    std::set<std::string> stored_pictures()
    {
        const auto names = files_in(pictures(), ".jpg");
        return { names.begin(), names.end() };
    }

    // Motion, then a still scene again, then On.
    void alarm_and_back(CameraStandIn& camera)
    {
        (void)event(kGoodEvent).reset();
        camera.set_options(moving_camera_scene());
        ASSERT_TRUE(reaches(AlarmState::Alarm)) << what_happened();
        ASSERT_TRUE(eventually([&] { return files_in(pictures(), ".jpg").size() >= 2; })) << what_happened();
        camera.set_options(still_camera_scene());
        ASSERT_TRUE(reaches(AlarmState::On)) << what_happened();
    }

    // Made once the machine is there: the central server reads its key sets.
    std::optional<CentralServerPeer> central;
    std::optional<FtpPeer> homepage;
    std::optional<SmtpPeer> mail;
};

} // namespace

TEST_F(AlarmReportEndToEnd, AnAlarmReachesEveryPeerOnceAndWithoutAConnectionNobodyAndNoFalseAlarmFollows)
{
    CameraStandIn camera(still_camera_scene());
    write_alarming_ip_camera(0, kReportedCameraName, camera.port());
    start_engine();
    arm();
    ASSERT_TRUE(reaches(AlarmState::On)) << history();

    alarm_and_back(camera);

    // The text at the central server, with the SMS number and no e-mail
    // address (mail goes through the owner's server), and at the mail server.
    ASSERT_TRUE(eventually([&] { return !posts(35003).empty(); })) << what_happened();
    const auto texts = posts(35003);
    ASSERT_EQ(texts.size(), 1u);
    const std::string text = texts[0].value("text", "");
    SCOPED_TRACE(texts[0].dump());
    EXPECT_NE(text.find(std::string(kReportedCameraName) + ", first picture = 00000000.jpg"), std::string::npos) << text;
    EXPECT_NE(texts[0].value("sms_list", "").find(kNumber), std::string::npos);
    EXPECT_EQ(texts[0].value("email_list", "?"), "");
    ASSERT_TRUE(eventually([&] {
        for (const json& message : mail->lines("message"))
            if (message.value("body", std::string()).find(", first picture = 00000000.jpg") != std::string::npos)
                return true;
        return false;
    })) << what_happened();
    for (const json& rcpt : mail->lines("RCPT"))
        EXPECT_NE(rcpt.value("argument", "").find(kRecipient), std::string::npos);

    // Every stored picture at the central server, the mail server and the
    // homepage, as the camera stored it.
    const auto stored = stored_pictures();
    ASSERT_GE(stored.size(), 2u);
    EXPECT_TRUE(eventually([&] { return posted_pictures() == stored; })) << what_happened();
    EXPECT_TRUE(eventually([&] { return mailed_pictures() == stored; })) << what_happened();
    EXPECT_TRUE(eventually([&] { return uploaded_pictures() == stored; })) << what_happened();
    for (const json& post : posts(35015)) {
        for (const json& picture : post.value("pictures", json::array())) {
            const std::string name = picture.value("file_name", "");
            EXPECT_TRUE(picture.value("crc_good", false)) << name;
            EXPECT_EQ(read_file(picture.value("stored", "")), read_file(pictures() + "/" + name)) << name;
        }
    }
    for (const json& message : mail->lines("message"))
        for (const json& attachment : message.value("attachments", json::array()))
            EXPECT_EQ(attachment.value("sha256", ""), sha256_of(pictures() + "/" + attachment.value("name", "")));
    for (const auto& name : stored)
        EXPECT_EQ(read_file(site() + "/Cam0/JPG/" + name), read_file(pictures() + "/" + name)) << name;

    // The alarm site's pages and fixed pictures.
    EXPECT_TRUE(eventually([&] { return fs::exists(site() + "/Cam0/" + platform::kAlarmPage); }));
    for (const char* name : { platform::kCameraIndexPage, platform::kHistoryPage, "jpg.gif", "jpgnot.gif", "black.jpg",
             platform::kCameraPicture, platform::kLogoPicture })
        EXPECT_TRUE(eventually([&] { return fs::exists(site() + "/" + name); })) << name;

    // Nothing left to deliver, the hold given back.
    EXPECT_TRUE(eventually([&] {
        return files_in(post_box(), ".msg").empty() && files_in(post_box(), ".ipr").empty()
            && files_in(pictures() + "/Ftp", ".ipr").empty();
    })) << what_happened();
    EXPECT_EQ(SettingsStore().GetAlarmBusyCount(), 0);
    EXPECT_EQ(state(), AlarmState::On);

    // With "Do not connect and not register" the next alarm reaches nobody,
    // and its files go all the same.
    set_connection(true);
    const int requests = central->requests();
    const size_t ftp_commands = homepage->record().size();
    const size_t mail_lines = mail->record().size();
    alarm_and_back(camera);
    EXPECT_EQ(count_of(history(), "State ALARM"), 2u) << history();
    EXPECT_TRUE(eventually([&] {
        return files_in(post_box(), ".msg").empty() && files_in(post_box(), ".ipr").empty();
    })) << what_happened();
    EXPECT_EQ(central->requests(), requests);
    EXPECT_EQ(homepage->record().size(), ftp_commands);
    EXPECT_EQ(mail->record().size(), mail_lines);
    EXPECT_EQ(state(), AlarmState::On);

    // Killed and started again while On, then disarmed and armed again: no
    // message of an earlier alarm is left to raise a false one.
    m_engine.kill(SIGKILL);
    m_engine.wait();
    start_engine();
    ASSERT_TRUE(reaches(AlarmState::On)) << what_happened();
    for (int pass = 0; pass < 3; ++pass)
        ASSERT_TRUE(engine_answers_with(kGoodEvent)) << "pass " << pass;
    SettingsStore().SetAlarmState(AlarmState::Idle);
    ASSERT_TRUE(reaches(AlarmState::Idle));
    arm();
    ASSERT_TRUE(reaches(AlarmState::On)) << what_happened();
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(engine_answers_with(kGoodEvent)) << "pass " << pass;
        EXPECT_EQ(state(), AlarmState::On) << "pass " << pass;
    }
    EXPECT_EQ(count_of(history(), "State ALARM"), 2u) << history();
}
