// Who may use which hive, checked with real processes running as another user.
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace kov::platform;
using kov::testing::Identity;
using kov::testing::kNobody;
using kov::testing::run_helper;

namespace {

// What a write would disturb in one directory entry. Two snapshots that compare equal hold the
// same paths, modes, owners, sizes and modification times.
struct FileState {
    std::string path;
    mode_t mode;
    uid_t uid;
    off_t size;
    int64_t mtime_ns;
    bool operator==(const FileState&) const = default;
};

std::vector<FileState> snapshot(const std::string& folder)
{
    std::vector<FileState> files;
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // lstat describes a link itself, not the file it points to.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // The time is joined into whole nanoseconds, 2 s and 5 ns becoming 2000000005, so a
        // rewrite that keeps the size still shows up.
        files.push_back({ entry.path().string(), st.st_mode, st.st_uid, st.st_size,
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec });
    }
    // Directory iteration has no fixed order; without the sort, two snapshots of an unchanged
    // folder could differ.
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
    return files;
}

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    // A failure is recorded with the path and the test goes on with a zeroed struct.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class RegistryAccess : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        // Checked ahead of the fixture's own set-up, so a skipped test prepares no machine.
        if (!kov::testing::running_as_root())
            GTEST_SKIP() << "needs root to start a process as another user";
        MachineTest::SetUp();
    }

    std::string users() { return machine().state_dir() + "/users"; }
};

} // namespace

TEST_F(RegistryAccess, ProcessThatMayNotWriteTheMachineHiveReadsNothing)
{
    auto& reg = registry();
    ASSERT_TRUE(reg.set_dword(Hive::LocalMachine, "Software\\KOVRA", "v", 42));
    ASSERT_TRUE(reg.set_string(Hive::LocalMachine, "Software\\KOVRA", "s", "secret", Terminator::Included));
    ASSERT_TRUE(reg.set_string(Hive::ClassesRoot, "Software\\KOVRA", "v", "class", Terminator::Included));
    // Taken after the writes above, so a later difference points to the helper process.
    auto before = snapshot(machine().state_dir());

    auto [status, output] = run_helper("registry_probe", { "machine" }, kNobody);

    EXPECT_EQ(status, 0) << output;
    std::istringstream lines(output);
    int refused = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find("access denied"), std::string::npos) << line;
        ++refused;
    }
    // The loop alone would accept a helper that printed too little. The number has to follow the
    // lines registry_probe prints in its "machine" mode.
    EXPECT_EQ(refused, 28) << output;
    EXPECT_EQ(snapshot(machine().state_dir()), before) << "the refused process created or changed nothing";
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, "Software\\KOVRA", "v").value(), 42u);
}

TEST_F(RegistryAccess, EachUserHasAHiveOfItsOwn)
{
    auto& reg = registry();
    ASSERT_TRUE(reg.set_string(Hive::CurrentUser, "Software\\KOVRA\\Tray", "Who", "root", Terminator::Included));

    // Uses the same key and value name as root did above, so a hive shared by both users would
    // lose the "root" read back below.
    auto [status, output] = run_helper("registry_probe", { "user", "Software\\KOVRA\\Tray", "Who", "nobody" }, kNobody);

    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "read nobody\n");
    EXPECT_EQ(reg.get_string(Hive::CurrentUser, "Software\\KOVRA\\Tray", "Who").value(), "root");

    auto own = stat_of(users() + "/65534.db");
    EXPECT_EQ(own.st_uid, 65534u);
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(own.st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(users() + "/0.db").st_uid, 0u);
    // Others may create files here (write and search) but not list the folder, and the sticky bit
    // keeps them from removing files of another user.
    EXPECT_EQ(stat_of(users()).st_mode & 07777, 01733u);
}

struct PlantCase {
    const char* file; // below users/
    // True plants a link under the name in file, leading to an empty file outside users/; false
    // plants an empty file itself.
    bool symlink;
};

// Skips the six characters of "65534.", so "65534.db-wal" as a link prints as "link_db-wal". A
// shorter name in the table would be read past its end.
void PrintTo(const PlantCase& c, std::ostream* out) { *out << (c.symlink ? "link_" : "file_") << (c.file + 6); }

class RegistryPlantedFiles : public RegistryAccess, public ::testing::WithParamInterface<PlantCase> { };

TEST_P(RegistryPlantedFiles, UserHiveFilesOfAnotherOwnerAreRefused)
{
    auto c = GetParam();
    // The users' folder exists, as the machine's first root process leaves it.
    ASSERT_TRUE(registry().set_dword(Hive::CurrentUser, "Software", "v", 1));
    auto planted = users() + "/" + c.file;
    auto target = machine().state_dir() + "/target";
    // Root creates the file, so it belongs to another user than the helper's. The umask may cut
    // the mode given here, hence the fchmod to a full 0666: going by the mode alone, the helper
    // could write to it.
    int fd = ::open((c.symlink ? target : planted).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0666);
    ::close(fd);
    if (c.symlink) {
        ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    }

    auto [status, output] = run_helper("registry_probe", { "user", "Software", "Who", "nobody" }, kNobody);

    EXPECT_NE(status, 0) << output;
    // rfind with position 0 matches at the very start or not at all, so this reads as "starts
    // with".
    EXPECT_EQ(output.rfind("error access denied", 0), 0u) << output;
    // Neither the planted file nor what a planted link points at was written.
    EXPECT_EQ(stat_of(c.symlink ? target : planted).st_size, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RegistryPlantedFiles,
    ::testing::Values(
        PlantCase { "65534.db", false },
        PlantCase { "65534.db", true },
        PlantCase { "65534.db-wal", false },
        PlantCase { "65534.db-shm", false },
        PlantCase { "65534.db-wal", true }));
