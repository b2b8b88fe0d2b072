/*
 * Checks PictureIndex against files whose bytes the tests lay down and compare themselves. The
 * fixture places a file inside a test machine, a test drives an index on it, then looks at the raw
 * bytes, the size on disk or the record read back. The offsets used are 560 bytes a record, with
 * the local path at 296 for 260 bytes and DBIndex at 556. The last two tests add competition for
 * the file: two writing processes, then a handle that shuts the index out.
 */
#include "platform/clock.h"
#include "platform/shared_file.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"
#include "foundation/record_support.h"
#include "uplink/picture_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kov;
using kov::testing::read_file;

namespace {

class PictureIndexTest : public kov::testing::MachineTest {
protected:
    // The share lock's 5 s bound becomes 100 ms.
    std::string profile_text() const override { return "time_scale = 50\n"; }

    void SetUp() override
    {
        // The base comes first, as the folder below lies in the machine's install root; it must
        // exist before make_index() can create a file there.
        MachineTest::SetUp();
        folder = machine().install_root() + "/KOVRA Server";
        std::filesystem::create_directories(folder);
        path = folder + "/PicDB.idm";
    }

    // A file of `size` bytes; byte i holds i mod 251, so any change shows.
    void make_index(size_t size)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (size_t i = 0; i < size; ++i)
            out.put(char(i % 251));
    }

    std::string folder;
    std::string path;
};

} // namespace

TEST_F(PictureIndexTest, CountIsTheNumberOfWholeRecords)
{
    struct Case {
        size_t size;
        uint64_t records;
    };
    // A cut tail does not count: 559 bytes are one short of a record, and 1121 / 560 gives 2 with
    // one byte over.
    for (const Case& c : { Case { 0, 0 }, Case { 559, 0 }, Case { 560, 1 }, Case { 1120, 2 }, Case { 1121, 2 } }) {
        make_index(c.size);
        auto count = PictureIndex(path).Count();
        ASSERT_TRUE(count.ok()) << count.error().message;
        EXPECT_EQ(*count, c.records) << c.size << " bytes";
    }
    std::filesystem::remove(path);
    // An error would give 99, so a failed Count() cannot pass as an empty index.
    EXPECT_EQ(PictureIndex(path).Count().value_or(99), 0u) << "a missing file holds no records";
}

TEST_F(PictureIndexTest, TheDefaultIndexLivesInTheServerFolderOfTheInstallation)
{
    EXPECT_EQ(std::filesystem::path(PictureIndex().path()), std::filesystem::path(path));
}

TEST_F(PictureIndexTest, ARecordIsReadFromItsOffsetAndTheCutTailIsNoRecord)
{
    make_index(1121);
    PictureIndex index(path);
    ASSERT_TRUE(index.ReadRecord(1).ok());
    // Record 1 starts at 560, where the pattern holds 560 mod 251 = 58; the low byte of its
    // DBIndex lies at 1116 and holds 112.
    EXPECT_EQ(index.record().reserved_0[0], uint8_t(560 % 251));
    EXPECT_EQ(index.record().DBIndex & 0xff, uint32_t((560 + 556) % 251));

    index.record().DBIndex = 12345;
    auto past = index.ReadRecord(2);
    EXPECT_FALSE(past.ok());
    EXPECT_EQ(index.record().DBIndex, 12345u) << "a failed read leaves the buffer alone";
}

TEST_F(PictureIndexTest, WritingPastTheEndIsRefusedAndAtTheEndReplacesACutTail)
{
    make_index(1121);
    const std::string before = read_file(path);
    PictureIndex index(path);
    index.record().DBIndex = 77;
    EXPECT_FALSE(index.WriteRecord(3).ok());
    // Record 2 is the next free one, so 3 would leave a gap. The offset here is 2^30 * 560, whose
    // low 32 bits are zero: worked out in 32 bits it would hit record 0, which the comparison
    // below would show.
    EXPECT_FALSE(index.WriteRecord(1u << 30).ok());
    EXPECT_EQ(read_file(path), before);

    ASSERT_TRUE(index.WriteRecord(2).ok());
    // 1680 bytes, not 1681: record 2 starts at 1120, on top of the stray byte.
    EXPECT_EQ(std::filesystem::file_size(path), 3 * 560u);
    EXPECT_EQ(read_file(path).substr(0, 1120), before.substr(0, 1120));
    ASSERT_TRUE(index.ReadRecord(2).ok());
    EXPECT_EQ(index.record().DBIndex, 77u);

    // An empty or missing file takes record 0 only.
    std::filesystem::remove(path);
    EXPECT_FALSE(index.WriteRecord(1).ok());
    EXPECT_TRUE(index.WriteRecord(0).ok());
    EXPECT_EQ(std::filesystem::file_size(path), 560u);
}

TEST_F(PictureIndexTest, SettingTheLocalPathChangesOnlyThatFieldOfThatRecord)
{
    make_index(3 * 560);
    const std::string before = read_file(path);
    PictureIndex index(path);
    const std::string local = "/opt/kovra/KOVRA Server/pic1234.tmp";
    ASSERT_TRUE(index.SetLocalPath(local, 1).ok());

    const std::string after = read_file(path);
    ASSERT_EQ(after.size(), before.size());
    // This is 856, and the field ends before 1116, so the last comparison covers DBIndex of record
    // 1 and the whole of record 2.
    const size_t field = 560 + 296;
    EXPECT_EQ(after.substr(0, field), before.substr(0, field));
    EXPECT_EQ(after.substr(field, local.size()), local);
    EXPECT_EQ(after.substr(field + local.size(), 260 - local.size()), std::string(260 - local.size(), '\0'));
    EXPECT_EQ(after.substr(field + 260), before.substr(field + 260));
}

TEST_F(PictureIndexTest, APathThatDoesNotFitIsRefusedNotCut)
{
    make_index(560);
    const std::string before = read_file(path);
    PictureIndex index(path);
    // 259 characters and the closing NUL fill the 260 bytes exactly; one character more leaves no
    // room for the NUL.
    EXPECT_TRUE(index.SetLocalPath(std::string(259, 'p'), 0).ok());
    const std::string fitted = read_file(path);
    EXPECT_FALSE(index.SetLocalPath(std::string(260, 'q'), 0).ok());
    EXPECT_EQ(read_file(path), fitted);
    // WriteRecord() would append at record 1, but setting a path needs a record that is already
    // there.
    EXPECT_FALSE(index.SetLocalPath("/x", 1).ok()) << "no such record";
    EXPECT_EQ(read_file(path), fitted);
}

TEST_F(PictureIndexTest, TwoProcessesSettingDifferentRecordsLoseNone)
{
    constexpr unsigned kRecords = 40;
    make_index(kRecords * 560);
    auto even = kov::testing::ChildProcess::start(kov::testing::helper_path("picture_index_writer"),
        { path, "0", std::to_string(kRecords), "20" });
    auto odd = kov::testing::ChildProcess::start(kov::testing::helper_path("picture_index_writer"),
        { path, "1", std::to_string(kRecords), "20" });
    // The writer ends with 1 at its first failed call, so 0 says its 400 updates (20 records, 20
    // rounds) were accepted despite the other process.
    EXPECT_EQ(even.wait(), 0);
    EXPECT_EQ(odd.wait(), 0);

    PictureIndex index(path);
    for (unsigned n = 0; n < kRecords; ++n) {
        ASSERT_TRUE(index.ReadRecord(n).ok());
        EXPECT_EQ(text_field(index.record().LocalPath), "/pictures/" + std::to_string(n) + ".jpg");
    }
}

TEST_F(PictureIndexTest, AFileHeldPastTheBoundGivesAFailureNotAHang)
{
    make_index(560);
    auto held = platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::None,
        platform::FileDisposition::OpenExisting);
    ASSERT_TRUE(held.ok());
    PictureIndex index(path);
    auto read = index.ReadRecord(0);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, platform::ErrorCode::Busy);
    EXPECT_FALSE(index.SetLocalPath("/x", 0).ok());
    EXPECT_FALSE(index.Count().ok());
    held->close();
    // The same index object works again once the handle is closed, so the failures before it block
    // nothing.
    EXPECT_TRUE(index.SetLocalPath("/x", 0).ok());
}
