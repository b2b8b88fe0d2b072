/*
 * Pins down the upload job record as it lies on disk: 1068 bytes with texts, time words and
 * integers at fixed offsets. One group of tests builds a sample job, writes it to a folder and
 * checks the file, either byte by byte or by reading it back through UploadJob::Read. The others
 * cover a file that is too short and texts at the limit of their field.
 */
#include "foundation/upload_job.h"

#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using namespace kov;

namespace {

using kov::testing::read_file;

int32_t int_at(const std::string& bytes, size_t offset)
{
    int32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

uint16_t word_at(const std::string& bytes, size_t offset)
{
    uint16_t value;
    std::memcpy(&value, bytes.data() + offset, 2);
    return value;
}

// Stops at the first zero byte or after width bytes, so a field filled to its end without a zero
// does not run on into the next one.
std::string text_at(const std::string& bytes, size_t offset, size_t width)
{
    return std::string(bytes.data() + offset, strnlen(bytes.data() + offset, width));
}

class UploadJobTest : public kov::testing::MachineTest {
protected:
    std::string folder() { return machine().root() + "/jobs"; }
    void SetUp() override
    {
        MachineTest::SetUp();
        ::mkdir(folder().c_str(), 0755);
    }
};

UploadJob garage_job(const std::string& local_path)
{
    UploadJob job;
    // EXPECT is used because the ASSERT macros return without a value and so can't stand in a
    // function that returns a job.
    EXPECT_TRUE(job.SetFileName("00000042.jpg"));
    EXPECT_TRUE(job.SetCameraName("Garage"));
    EXPECT_TRUE(job.SetLocalPath(local_path));
    job.SetTime({ 2009, 3, 6, 7, 14, 5, 9, 250 });
    job.SetSize(12345);
    job.SetFlag(0);
    job.SetInUse(0);
    return job;
}

} // namespace

TEST_F(UploadJobTest, WritesTheRecordFieldByFieldAtItsOffsetsAndZerosTheRest)
{
    const std::string picture = "/opt/kovra/Alarm/Cam3/JPG/00000042.jpg";
    ASSERT_TRUE(garage_job(picture).Write(folder(), "Garage_00000042.ipr"));

    const std::string bytes = read_file(folder() + "/Garage_00000042.ipr");
    // This has to stop the test on failure, because the helpers below read at fixed offsets
    // without checking the length.
    ASSERT_EQ(bytes.size(), 1068u);
    EXPECT_EQ(text_at(bytes, 0, 260), "00000042.jpg");
    EXPECT_EQ(text_at(bytes, 520, 260), "Garage");
    const uint16_t time[] = { 2009, 3, 6, 7, 14, 5, 9, 250 };
    // Eight 16-bit words fill bytes 780 to 795; the last, 250, is at 794. Bytes 796 to 799 lie
    // before the next integer and must stay zero.
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(word_at(bytes, 780 + 2 * i), time[i]) << "time word " << i;
    EXPECT_EQ(int_at(bytes, 800), 0);
    EXPECT_EQ(int_at(bytes, 804), 12345);
    EXPECT_EQ(text_at(bytes, 808, 256), picture);
    EXPECT_EQ(int_at(bytes, 1064), 0);
    // Everything the camera does not set, and every byte behind a text, is zero.
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The ranges are the bytes that may be non-zero: 12 for the file name, 6 for "Garage", 16
        // for the time, 4 for the size, and the path. Flag and in-use are left out because the
        // sample job sets both to 0.
        const bool in_text = i < 12 || (i >= 520 && i < 526) || (i >= 780 && i < 796) || (i >= 804 && i < 808)
            || (i >= 808 && i < 808 + picture.size());
        if (!in_text) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
}

TEST_F(UploadJobTest, ReadGivesBackWhatWasWritten)
{
    ASSERT_TRUE(garage_job("/pictures/00000042.jpg").Write(folder(), "00000042.ipr"));
    auto job = UploadJob::Read(folder() + "/00000042.ipr");
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->FileName(), "00000042.jpg");
    EXPECT_EQ(job->CameraName(), "Garage");
    EXPECT_EQ(job->LocalPath(), "/pictures/00000042.jpg");
    EXPECT_EQ(job->Record().Size, 12345);
    EXPECT_EQ(job->Record().Time, (SystemTimeFields { 2009, 3, 6, 7, 14, 5, 9, 250 }));
}

TEST_F(UploadJobTest, AJobWrittenOverAnOlderLongerFileReplacesItWhole)
{
    const std::string path = folder() + "/00000042.ipr";
    // The old file is longer than a record, so writing over it without replacing it would leave
    // 1932 of its bytes behind.
    std::ofstream(path, std::ios::binary) << std::string(3000, 'x');
    ASSERT_TRUE(garage_job("/pictures/00000042.jpg").Write(folder(), "00000042.ipr"));
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.size(), 1068u);
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(garage_job("/pictures/00000042.jpg").bytes().data()), 1068));
}

TEST_F(UploadJobTest, AShortFileIsNoJob)
{
    const std::string path = folder() + "/short.ipr";
    // One byte less than a full record, the closest length that must still be refused.
    std::ofstream(path, std::ios::binary) << std::string(1067, '\0');
    EXPECT_FALSE(UploadJob::Read(path));
}

TEST(UploadJobFields, TextsThatDoNotFitTheirFieldAreRefusedAndNeverCut)
{
    struct Case {
        const char* what;
        size_t length;
        bool fits;
    };
    // Each pair sits on both sides of a limit. The path field has 256 bytes and takes 255
    // characters, the name fields have 260 and take 259, which leaves room for a closing zero.
    const Case cases[] = { { "local path", 255, true }, { "local path", 256, false }, { "file name", 259, true },
        { "file name", 260, false }, { "camera name", 259, true }, { "camera name", 260, false } };
    for (const auto& c : cases) {
        UploadJob job;
        // Known values go in first, so a refused text can be shown to leave the field as it was:
        // after 256 letters for the local path it still reads "before", not a shortened text.
        ASSERT_TRUE(job.SetFileName("before"));
        ASSERT_TRUE(job.SetCameraName("before"));
        ASSERT_TRUE(job.SetLocalPath("before"));
        const std::string text(c.length, 'a');
        const std::string which = c.what;
        platform::Status set = which == "local path" ? job.SetLocalPath(text)
            : which == "file name"                   ? job.SetFileName(text)
                                                     : job.SetCameraName(text);
        EXPECT_EQ(set.ok(), c.fits) << c.what << " of " << c.length;
        const std::string now = which == "local path" ? job.LocalPath()
            : which == "file name"                    ? job.FileName()
                                                      : job.CameraName();
        EXPECT_EQ(now, c.fits ? text : "before") << c.what << " of " << c.length;
    }
}
