#include "camera/camera_messages.h"

#include "camera/picture_folders.h"
#include "foundation/global_state.h"
#include "foundation/settings_store.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

namespace kov {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr int kCamera = 3;

class CameraMessagesTest : public testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        m_store.emplace();
        m_folders.emplace(m_store->RootFolder(), kCamera);
        m_messages.emplace(*m_folders, *m_store);
        ASSERT_TRUE(m_folders->prepare());
    }

    // The message the camera writes when motion starts its cycle.
    std::string write_message(CameraMode mode = CameraMode::Alarming)
    {
        auto written = m_messages->WriteMessage("Garage, first picture = 00000000.jpg", mode, TimeBase::Utc);
        EXPECT_TRUE(written.ok());
        return written ? read_file(*written) : std::string();
    }

    // The message files of a folder, by content.
    static std::vector<std::string> messages_in(const std::string& folder)
    {
        std::vector<std::string> found;
        if (auto entries = platform::list_folder(folder, "*.msg", platform::ListKind::FilesOnly)) {
            for (const auto& entry : *entries)
                found.push_back(read_file(folder + "/" + entry.name));
        }
        return found;
    }

    // Made once the test's machine is there.
    std::optional<SettingsStore> m_store;
    std::optional<PictureFolders> m_folders;
    std::optional<CameraMessages> m_messages;
};

// The post box cannot take the copy once (here: it is a file, not a
// folder): nothing is posted, nothing goes to the history, the original
// waits; the next posting posts it once.
TEST_F(CameraMessagesTest, APostBoxThatFailsOnceLeavesTheMessageForTheNextPostingWhichRaisesOneAlarm)
{
    const std::string message = write_message();
    fs::remove_all(m_folders->post_box());
    std::ofstream(m_folders->post_box()) << "in the way";

    m_messages->PostMessages(AlarmState::On, CameraMode::Alarming);
    EXPECT_EQ(messages_in(m_folders->prealarm_folder()), std::vector<std::string> { message });
    EXPECT_NE(read_file(m_folders->root() + "/Data/Error.log").find("Cannot post the camera's alarm message"), std::string::npos);

    fs::remove(m_folders->post_box());
    fs::create_directories(m_folders->messages_folder());
    m_messages->PostMessages(AlarmState::On, CameraMode::Alarming);
    EXPECT_EQ(messages_in(m_folders->post_box()), std::vector<std::string> { message });
    EXPECT_EQ(messages_in(m_folders->messages_folder()), std::vector<std::string> { message });
    EXPECT_TRUE(messages_in(m_folders->prealarm_folder()).empty());
}

// The history cannot take its copy once: the alarm is posted all the same,
// the original waits, and the next posting completes the history without a
// second alarm.
TEST_F(CameraMessagesTest, AHistoryThatFailsOnceIsCompletedByTheNextPostingWithoutASecondAlarm)
{
    const std::string message = write_message();
    fs::remove_all(m_folders->messages_folder());
    std::ofstream(m_folders->messages_folder()) << "in the way";

    m_messages->PostMessages(AlarmState::On, CameraMode::Alarming);
    EXPECT_EQ(messages_in(m_folders->post_box()), std::vector<std::string> { message });
    EXPECT_EQ(messages_in(m_folders->prealarm_folder()), std::vector<std::string> { message });

    fs::remove(m_folders->messages_folder());
    fs::create_directory(m_folders->messages_folder());
    m_messages->PostMessages(AlarmState::On, CameraMode::Alarming);
    EXPECT_EQ(messages_in(m_folders->post_box()), std::vector<std::string> { message }) << "one alarm";
    EXPECT_EQ(messages_in(m_folders->messages_folder()), std::vector<std::string> { message });
    EXPECT_TRUE(messages_in(m_folders->prealarm_folder()).empty());
}

// The history finds an alarm's pictures from its message on, by file
// times: the history copy keeps the time the original was written, when the
// cycle began, however late the posting comes.
TEST_F(CameraMessagesTest, TheHistoryCopyKeepsTheTimeTheCycleBegan)
{
    write_message();
    const auto waiting = platform::list_folder(m_folders->prealarm_folder(), "*.msg", platform::ListKind::FilesOnly);
    ASSERT_TRUE(waiting && waiting->size() == 1u);
    const std::string original = m_folders->prealarm_folder() + "/" + waiting->front().name;
    const auto began = fs::last_write_time(original) - std::chrono::minutes(5);
    fs::last_write_time(original, began);

    m_messages->PostMessages(AlarmState::On, CameraMode::Alarming);
    const auto kept = platform::list_folder(m_folders->messages_folder(), "*.msg", platform::ListKind::FilesOnly);
    ASSERT_TRUE(kept && kept->size() == 1u);
    EXPECT_EQ(fs::last_write_time(m_folders->messages_folder() + "/" + kept->front().name), began);
}

struct KillCase {
    const char* step; // the helper's name for the step it dies after
    CameraMode mode;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.step; }

class CameraPostingKilled : public CameraMessagesTest, public ::testing::WithParamInterface<KillCase> { };

// A posting killed after any of its steps, then the next posting: the
// engine sees exactly one message in the post box (one alarm), the history
// holds it once, and nothing waits any more.
TEST_P(CameraPostingKilled, LeavesExactlyOneAlarmForTheMessage)
{
    const KillCase& c = GetParam();
    const std::string message = write_message(c.mode);
    const char* mode = c.mode == CameraMode::Recording ? "recording" : "alarming";

    auto [killed, killed_output] = testing::run_helper("camera_posting", { std::to_string(kCamera), mode, c.step });
    EXPECT_EQ(killed, 128 + SIGKILL) << killed_output;
    auto [status, output] = testing::run_helper("camera_posting", { std::to_string(kCamera), mode, "none" });
    EXPECT_EQ(status, 0) << output;

    const std::vector<std::string> alarms = c.mode == CameraMode::Recording ? std::vector<std::string> {}
                                                                           : std::vector<std::string> { message };
    EXPECT_EQ(messages_in(m_folders->post_box()), alarms);
    EXPECT_EQ(messages_in(m_folders->messages_folder()), std::vector<std::string> { message });
    EXPECT_TRUE(messages_in(m_folders->prealarm_folder()).empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, CameraPostingKilled,
    ::testing::Values(KillCase { "read", CameraMode::Alarming }, KillCase { "post-box", CameraMode::Alarming },
        KillCase { "history", CameraMode::Alarming }, KillCase { "removed", CameraMode::Alarming },
        KillCase { "read", CameraMode::Recording }, KillCase { "history", CameraMode::Recording }),
    [](const auto& info) {
        std::string name = std::string(info.param.step) + (info.param.mode == CameraMode::Recording ? "_recording" : "");
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
} // namespace kov
