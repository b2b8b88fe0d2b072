/*
 * Exercises publishing a file into a folder under a drawn name or over an existing one. Each test
 * works in a fresh folder of the fixture machine, publishes there, then lists the folder and reads
 * the files back, so that a wrong name, damaged content or a leftover temporary file fails it. The
 * parameterised tests repeat the checks with unnamed and with hidden temporaries. The last tests
 * use the publish_many helper to publish as another user and from several processes at once.
 */
#include "foundation/unique_file.h"

#include "platform/named_event.h"
#include "platform/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace kov;
using kov::testing::ChildProcess;
using kov::testing::helper_path;

namespace {

// Names with a leading dot are included, so a hidden temporary left behind changes the count. The
// order is whatever readdir gives, and a folder that can't be opened looks the same as an empty
// one.
std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

using kov::testing::read_file;

std::span<const uint8_t> bytes_of(std::string_view text)
{
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

// A whole file of the helper: 4096 bytes, one line repeated.
bool is_whole(const std::string& text)
{
    if (text.size() != 4096)
        return false;
    // The first newline fixes the length of the repeated line; a text without one, such as a file
    // of zero bytes, is not whole.
    const size_t end = text.find('\n');
    if (end == std::string::npos)
        return false;
    const std::string line = text.substr(0, end + 1);
    for (size_t at = 0; at < text.size(); at += line.size()) {
        // The last repeat may be cut off by the end of the file: with a line of 10 bytes, 4096
        // leaves 6 bytes after 409 full repeats, and just those 6 are compared.
        if (text.compare(at, std::min(line.size(), text.size() - at), line, 0, std::min(line.size(), text.size() - at)) != 0)
            return false;
    }
    return true;
}

mode_t current_umask()
{
    // umask reports the old mask only while setting a new one, so it is set to 0 and put back at
    // once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

class UniqueFileTest : public kov::testing::MachineTest {
protected:
    std::string folder() { return machine().root() + "/publish"; }
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
    }
};

} // namespace

TEST_F(UniqueFileTest, ATakenNameIsNeverOverwrittenAndTheNextNameIsDrawn)
{
    std::ofstream(folder() + "/first") << "kept";
    std::vector<std::string> offered;
    std::vector<std::string> sequence { "first", "second" };
    // Each call records the name it hands out, so the size of offered picks the next one: "first",
    // which is taken, then "second". The sequence must hold at least as many names as are drawn.
    auto names = [&] {
        offered.push_back(sequence[offered.size()]);
        return offered.back();
    };
    auto published = publish_unique_file(folder(), bytes_of("new text"), names);
    ASSERT_TRUE(published.ok()) << published.error().message;
    EXPECT_EQ(*published, folder() + "/second");
    EXPECT_EQ(read_file(folder() + "/first"), "kept");
    EXPECT_EQ(read_file(folder() + "/second"), "new text");
    EXPECT_EQ(names_in(folder()).size(), 2u) << "no temporary file stays behind";
}

TEST_F(UniqueFileTest, GivesUpAfterItsAttemptsAndLeavesNothingBehind)
{
    std::ofstream(folder() + "/only") << "kept";
    // The generator offers the same taken name on each draw, so no number of attempts can succeed
    // and the limit of 5 has to end the call.
    auto published = publish_unique_file(folder(), bytes_of("x"), [] { return std::string("only"); }, 5);
    ASSERT_FALSE(published.ok());
    EXPECT_EQ(read_file(folder() + "/only"), "kept");
    EXPECT_EQ(names_in(folder()), std::vector<std::string> { "only" });
}

TEST_F(UniqueFileTest, ANameThatLeavesTheFolderIsRefused)
{
    // The last name has no slash and would stay inside the folder; it is refused for its prefix
    // alone.
    for (const char* bad : { "", ".", "..", "../escape", "sub/name", ".kovtmp-abc" }) {
        auto published = publish_unique_file(folder(), bytes_of("x"), [bad] { return std::string(bad); });
        EXPECT_FALSE(published.ok()) << bad;
    }
    EXPECT_TRUE(names_in(folder()).empty());
    struct stat info;
    // A file published as "../escape" would land beside the folder, where names_in does not look,
    // so the parent is checked directly.
    EXPECT_NE(::stat((machine().root() + "/escape").c_str(), &info), 0);
}

TEST_F(UniqueFileTest, TheCreationTimeIsTheClocksNow)
{
    using namespace std::chrono;
    platform::FakeClock clock(sys_days(year(2011) / 5 / 4) + hours(3));
    platform::set_clock_for_testing(&clock);
    auto published = publish_unique_file(folder(), bytes_of("x"), [] { return std::string("stamped"); });
    // The clock is a local object, so the pointer to it is taken back before the first ASSERT,
    // which returns from the test when it fails.
    platform::set_clock_for_testing(nullptr);
    ASSERT_TRUE(published.ok());
    struct stat info;
    ASSERT_EQ(::stat(published->c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, system_clock::to_time_t(sys_days(year(2011) / 5 / 4) + hours(3)));
}

// Files are written unnamed where the file system allows it, else under a
// hidden name: either way a publication lands whole under its name, never
// over a taken one, replaces whole where it should, and leaves nothing else.
class PublishingWays : public UniqueFileTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        UniqueFileTest::SetUp();
        use_anonymous_temporaries(GetParam());
    }
    void TearDown() override
    {
        // Set to true whatever the parameter was, so that a HiddenName run does not change how
        // later tests in the same process write their files.
        use_anonymous_temporaries(true);
        UniqueFileTest::TearDown();
    }
};

TEST_P(PublishingWays, EveryWayLandsWholeUnderItsNameAndLeavesNothingElse)
{
    std::ofstream(folder() + "/taken") << "kept";
    std::ofstream(folder() + "/old") << "an older and longer content";
    const std::vector<std::string> offered { "taken", "new" };
    size_t next = 0;
    // The first draw is "taken" and the second is "new", so a limit of 2 is just enough, and
    // offered has no third name to give.
    auto unique = publish_unique_file(folder(), bytes_of("unique"), [&] { return offered[next++]; }, 2, FolderSync::Batched);
    ASSERT_TRUE(unique.ok()) << unique.error().message;
    EXPECT_EQ(*unique, folder() + "/new");

    struct Replacing {
        const char* name;
        const char* content;
    };
    // "old" exists with 27 bytes and gets 8, so a file that was overwritten in place without being
    // cut would keep a tail of 19 bytes. "free" does not exist yet, which shows that replacing
    // also creates.
    for (const Replacing& c : { Replacing { "old", "replaced" }, Replacing { "free", "first" } }) {
        auto replaced = publish_file_replacing(folder(), c.name, bytes_of(c.content));
        ASSERT_TRUE(replaced.ok()) << c.name << ": " << replaced.error().message;
        EXPECT_EQ(read_file(*replaced), c.content) << c.name;
    }
    EXPECT_FALSE(publish_unique_file(folder(), bytes_of("x"), [] { return std::string("taken"); }, 3).ok());
    EXPECT_FALSE(publish_file_replacing(folder() + "/absent", "name", bytes_of("x")).ok());

    EXPECT_EQ(read_file(folder() + "/taken"), "kept");
    EXPECT_EQ(read_file(folder() + "/new"), "unique");
    std::vector<std::string> names = names_in(folder());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "free", "new", "old", "taken" })) << "no temporary file stays behind";
    struct stat info;
    ASSERT_EQ(::stat((folder() + "/new").c_str(), &info), 0);
    // The mode follows the umask of the test process: 022 gives 0644, and 077 gives 0600.
    EXPECT_EQ(info.st_mode & 07777, 0644u & ~current_umask());
}

INSTANTIATE_TEST_SUITE_P(Temporaries, PublishingWays, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Unnamed" : "HiddenName"; });

// A process that may not search every folder links its unnamed file by
// another way; its files land as root's do, in either way of writing.
TEST_F(UniqueFileTest, AnotherUsersPublicationsLandInEitherWay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process as another user";
    // The child runs as user 5001 and needs write permission to create files in a folder that root
    // made.
    ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
    for (const char* way : { "unnamed", "named" }) {
        auto child = ChildProcess::start(helper_path("publish_many"), { folder(), way, "2", "3", "-", way },
            kov::testing::Identity { 5001, 5001, {} });
        ASSERT_EQ(child.read_line(), "ready") << way;
        EXPECT_EQ(child.wait(), 0) << way;
    }
    const auto names = names_in(folder());
    // Two ways, each with 2 threads publishing 3 files, make 12.
    EXPECT_EQ(names.size(), 12u) << "no temporary file stays behind";
    for (const auto& name : names) {
        EXPECT_TRUE(is_whole(read_file(folder() + "/" + name))) << name;
        struct stat info;
        ASSERT_EQ(::stat((folder() + "/" + name).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 5001u) << name;
    }
}

TEST(RandomBase36Name, HasTheLengthAndOnlyDigitsAndLowerCaseLetters)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string name = random_base36_name(8);
        ASSERT_EQ(name.size(), 8u);
        for (char c : name)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << name;
        seen.insert(name);
    }
    // Eight base-36 digits allow about 2.8 trillion names, so a repeat among 200 evenly drawn ones
    // would point to a broken generator.
    EXPECT_EQ(seen.size(), 200u);
}

// Many processes with many threads each, all drawing the same names: every
// file lands whole under a name of its own, and a reader that looks all the
// while never finds a partial file.
TEST_F(UniqueFileTest, ProcessesAndThreadsPublishingAtOnceAllLandWholeAndNoReaderSeesAPartialFile)
{
    constexpr int kProcesses = 6;
    constexpr int kThreads = 4;
    constexpr int kCount = 8;
    const std::string event_name = "Global\\KOVRAPublishStart";
    auto start = platform::NamedEvent::open(event_name, platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(start.ok()) << start.error().message;

    std::vector<ChildProcess> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(ChildProcess::start(helper_path("publish_many"),
            { folder(), "w" + std::to_string(i), std::to_string(kThreads), std::to_string(kCount), event_name }));
    }
    // All children report ready before the event is set, so none is still starting up when the
    // others begin to publish.
    for (auto& child : children)
        ASSERT_EQ(child.read_line(), "ready");

    std::atomic<bool> done { false };
    std::atomic<int> partial { 0 };
    std::thread reader([&] {
        while (!done) {
            // Folder listing and reading race with the writers on purpose. A listing that fails is
            // simply tried again, while a listed file that reads back incomplete is counted.
            auto listed = platform::list_folder(folder(), "*");
            if (!listed)
                continue;
            for (const auto& entry : *listed) {
                std::string text = read_file(folder() + "/" + entry.name);
                if (!is_whole(text))
                    ++partial;
            }
        }
    });
    ASSERT_TRUE(start->set().ok());
    for (auto& child : children)
        EXPECT_EQ(child.wait(), 0);
    // Set only after the children have exited, so the reader keeps looking during the whole run.
    done = true;
    reader.join();

    EXPECT_EQ(partial, 0);
    // Collects the first line of each file. With 6 processes, 4 threads and 8 files each, 192
    // names and 192 different lines are expected, so two files with the same content would be
    // noticed even though the number of names is right.
    std::set<std::string> lines;
    const auto names = names_in(folder());
    EXPECT_EQ(names.size(), size_t(kProcesses * kThreads * kCount)) << "no temporary file stays behind";
    for (const auto& name : names) {
        const std::string text = read_file(folder() + "/" + name);
        ASSERT_TRUE(is_whole(text)) << name;
        lines.insert(text.substr(0, text.find('\n')));
    }
    EXPECT_EQ(lines.size(), size_t(kProcesses * kThreads * kCount)) << "every publication kept its own file";
}
