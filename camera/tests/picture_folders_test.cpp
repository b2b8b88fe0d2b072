/*
 * Tests how PictureFolders lays out a camera's folders, numbers its pictures and handles pre-alarm
 * files, using real files below the fixture's install root. SetUp prepares the folders for camera
 * 7 before each test. The tests then put files there themselves, because both the next free number
 * and the emptying depend on what is on disk.
 */
#include "camera/picture_folders.h"

#include "tests/support/machine_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

using namespace kov;

namespace {

class PictureFoldersTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        m_folders.emplace(machine().install_root(), 7);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on folders that
        // were not prepared.
        ASSERT_TRUE(m_folders->prepare());
    }
    void touch(const std::string& name) { std::ofstream(m_folders->picture_folder() + "/" + name) << "old picture"; }
    // Empty until SetUp, because the install root is read from machine() only there.
    std::optional<PictureFolders> m_folders;
};

} // namespace

TEST_F(PictureFoldersTest, MakesTheCameraFoldersUnderTheRoot)
{
    const std::string cam = machine().install_root() + "/Alarm/Cam7";
    EXPECT_EQ(m_folders->picture_folder(), cam + "/JPG");
    EXPECT_EQ(m_folders->prealarm_folder(), cam + "/JPG/Temp");
    EXPECT_EQ(m_folders->job_folder(), cam + "/JPG/Ftp");
    EXPECT_EQ(m_folders->post_box(), machine().install_root() + "/PostBox");
    for (const auto& folder : { m_folders->prealarm_folder(), m_folders->job_folder(), m_folders->messages_folder() }) {
        struct stat info;
        EXPECT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    }
}

TEST_F(PictureFoldersTest, NumbersGoOnAboveTheHighestPictureAndNeverReuseAName)
{
    struct Case {
        const char* what;
        std::vector<std::string> existing;
        std::optional<uint32_t> start; // else the first free number
        std::vector<std::string> next;
    };
    // In the gaps case 123.jpg lacks the eight digits and does not count, so the highest is 10 and
    // 11 follows. In the wrap case 99999999 is taken, the search goes on at 0, passes 0 and 1 and
    // gives 2; then 3 exists, so 4 comes next.
    const Case cases[] = {
        { "empty folder", {}, std::nullopt, { "00000000.jpg", "00000001.jpg" } },
        { "gaps below the highest stay unused", { "00000003.jpg", "00000010.jpg", "notes.jpg", "123.jpg" },
            std::nullopt, { "00000011.jpg", "00000012.jpg" } },
        { "upper-case names count", { "00000005.JPG" }, std::nullopt, { "00000006.jpg" } },
        { "after the last number the wrap skips names that exist",
            { "99999999.jpg", "00000000.jpg", "00000001.jpg", "00000003.jpg" }, std::nullopt,
            { "00000002.jpg", "00000004.jpg" } },
        { "99999999 is followed by 0", {}, 99999999u, { "99999999.jpg", "00000000.jpg" } },
    };
    for (const auto& c : cases) {
        for (const auto& entry : std::filesystem::directory_iterator(m_folders->picture_folder())) {
            // The Temp and Ftp folders lie inside the picture folder and must stay, so only
            // regular files from the previous case go.
            if (entry.is_regular_file())
                std::filesystem::remove(entry.path());
        }
        for (const auto& name : c.existing)
            touch(name);
        if (c.start)
            m_folders->set_picture_number(*c.start);
        else
            m_folders->FirstFreePictureNumber();
        for (const auto& expected : c.next) {
            auto next = m_folders->NextPictureName();
            ASSERT_TRUE(next) << c.what;
            EXPECT_EQ(next->path, m_folders->picture_folder() + "/" + expected) << c.what;
            EXPECT_EQ(picture_file_name(next->number), expected) << c.what;
            // Puts the picture on disk before the next name is asked for, as storing it would.
            touch(expected);
        }
    }
}

TEST_F(PictureFoldersTest, PrealarmNamesCountUpFromZeroAndEmptyingTakesPicturesAndMessages)
{
    // No file is written between these two calls, so the count goes on without looking at the
    // folder.
    EXPECT_EQ(m_folders->NextPrealarmName(), "00000.jpg");
    EXPECT_EQ(m_folders->NextPrealarmName(), "00001.jpg");
    const std::string temp = m_folders->prealarm_folder();
    // The upper-case .JPG and the .msg file must go too, while keep.txt shows that other files
    // survive.
    for (const char* name : { "00000.jpg", "00001.JPG", "abcdefgh.msg", "keep.txt" })
        std::ofstream(temp + "/" + name) << "x";
    m_folders->empty_prealarm_folder();
    struct stat info;
    for (const char* name : { "00000.jpg", "00001.JPG", "abcdefgh.msg" })
        EXPECT_NE(::stat((temp + "/" + name).c_str(), &info), 0) << name;
    EXPECT_EQ(::stat((temp + "/keep.txt").c_str(), &info), 0);
}
