// The memory of delivered legs: an entry lasts while its file stays as it was
// read, so a new file under an old name starts afresh.
#include "platform/shared_file.h"
#include "uplink/delivery_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace kov;
namespace fs = std::filesystem;

namespace {

// Gives each test a new temporary folder with two subfolders, so one can be handed to forget_gone
// while an entry in the other shows what that call leaves alone.
class DeliveryMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the real name over the six X's in place, so the pattern has to be a
        // writable string and holds a usable path only after the call.
        std::string pattern = (fs::temp_directory_path() / "delivery-memory-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        fs::create_directories(m_folder + "/PostBox");
        fs::create_directories(m_folder + "/Other");
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Builds the key as the file stands right now: path, size and creation time. The stream is a
    // temporary that closes at the end of its statement, so the bytes are written out before the
    // time is read.
    DeliveredFile write(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        auto time = platform::file_creation_time(path);
        EXPECT_TRUE(time.ok());
        return delivered_file(path, bytes.size(), time.ok() ? *time : platform::SystemTime {});
    }

    std::string m_folder;
};

} // namespace

TEST_F(DeliveryMemoryTest, AnEntryLastsWhileItsFileStaysAsItWasRead)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> change;
        bool kept;
    };
    const Case cases[] = {
        { "unchanged", [](const std::string&) {}, true },
        { "deleted", [](const std::string& path) { fs::remove(path); }, false },
        { "written again, longer", [](const std::string& path) { std::ofstream(path) << "KOVRA Alarm later"; },
            false },
        { "the same size, a new time",
            [](const std::string& path) {
                auto time = platform::file_creation_time(path);
                ASSERT_TRUE(time.ok());
                // Moves the time alone by one second and leaves the 11 bytes as they are, so this
                // row fails if only sizes are compared.
                ASSERT_TRUE(platform::set_file_creation_time(path, *time + std::chrono::seconds(1)).ok());
            },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeliveryMemory memory;
        const DeliveredFile file = write(m_folder + "/PostBox/a.msg", "KOVRA Alarm");
        const DeliveredFile elsewhere = write(m_folder + "/Other/a.msg", "KOVRA Alarm");
        memory.note(file, DeliveryLeg::Post);
        memory.note(elsewhere, DeliveryLeg::Mail);
        // With its file gone, this entry would be dropped too if forget_gone looked beyond
        // PostBox.
        fs::remove(elsewhere.path);
        c.change(file.path);
        memory.forget_gone(m_folder + "/PostBox/");
        EXPECT_EQ(memory.has(file, DeliveryLeg::Post), c.kept);
        // Legs are remembered separately: the same file noted for Post does not count as delivered
        // by Mail.
        EXPECT_FALSE(memory.has(file, DeliveryLeg::Mail));
        EXPECT_TRUE(memory.has(elsewhere, DeliveryLeg::Mail)) << "only the folder asked about is looked at";
        if (c.kept) {
            memory.forget(file);
            EXPECT_FALSE(memory.has(file, DeliveryLeg::Post));
        }
    }
}
