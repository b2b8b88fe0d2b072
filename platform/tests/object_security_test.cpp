#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_mapping.h"
#include "platform/tests/object_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

using namespace kov::platform;
using namespace kov::testing;

namespace {

const Identity kNobody { 65534, 65534, {} };

struct FileFacts {
    uid_t owner;
    mode_t mode;
};

FileFacts facts_of(const std::string& name)
{
    auto path = object_file_path(name);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0)
        return { uid_t(-1), 0 };
    return { st.st_uid, st.st_mode & 07777 };
}

} // namespace

class NamedObjectSecurity : public MachineTest {
protected:
    void SetUp() override
    {
        if (!running_as_root())
            GTEST_SKIP() << "needs root to start a process as another user";
        MachineTest::SetUp();
    }
};

TEST_F(NamedObjectSecurity, AUserMayUseWhatRootGrantsAndNothingElse)
{
    auto granted = NamedEvent::open("Global\\KOVRAStartAdminEvent", OpenMode::OpenOrCreate);
    auto kept = NamedEvent::open("Global\\KOVRAPrivateEvent", OpenMode::OpenOrCreate, Grant::CreatorOnly);
    auto mutex = NamedMutex::open("Global\\KOVRAGlobalMutex", OpenMode::OpenOrCreate);
    auto kept_mutex = NamedMutex::open("Global\\KOVRAPrivateMutex", OpenMode::OpenOrCreate, Grant::CreatorOnly);
    auto buffer = SharedMapping::open("Global\\KOVRABufferTray", OpenMode::OpenOrCreate, 136, Access::ReadWrite);
    auto kept_buffer = SharedMapping::open("Global\\KOVRAPrivateBuffer", OpenMode::OpenOrCreate, 136, Access::ReadWrite, Grant::CreatorOnly);
    ASSERT_TRUE(granted && kept && mutex && kept_mutex && buffer && kept_buffer);

    EXPECT_EQ(facts_of("Global\\KOVRAStartAdminEvent").owner, 0u);
    EXPECT_EQ(facts_of("Global\\KOVRAStartAdminEvent").mode, 0666u);
    EXPECT_EQ(facts_of("Global\\KOVRAPrivateEvent").mode, 0600u);
    EXPECT_EQ(facts_of("Global\\KOVRABufferTray").mode, 0666u);
    EXPECT_EQ(facts_of("Global\\KOVRAPrivateBuffer").mode, 0600u);

    auto user = start_object_helper({
                                        "event", "Global\\KOVRAStartAdminEvent", "existing", "set", "Global\\KOVRAStartAdminEvent",
                                        "event", "Global\\KOVRAPrivateEvent", "existing",
                                        "signal", "Global\\KOVRAPrivateEvent",
                                        "mutex", "Global\\KOVRAGlobalMutex", "existing", "lock", "Global\\KOVRAGlobalMutex", "unlock", "Global\\KOVRAGlobalMutex",
                                        "mutex", "Global\\KOVRAPrivateMutex", "existing",
                                        "mapping", "Global\\KOVRABufferTray", "existing", "0", "rw", "write", "Global\\KOVRABufferTray", "4", "user",
                                        "mapping", "Global\\KOVRAPrivateBuffer", "existing", "0", "ro",
                                    },
        kNobody);
    for (auto expected : { "opened", "ok", "denied", "denied", "opened", "acquired", "ok", "denied", "opened 136", "ok", "denied" })
        EXPECT_EQ(user.read_line(), expected);
    EXPECT_EQ(user.wait(), 0);

    EXPECT_TRUE(granted->is_set());
    EXPECT_FALSE(kept->is_set());
    EXPECT_EQ(std::memcmp(buffer->bytes().data() + 4, "user", 4), 0);
}

TEST_F(NamedObjectSecurity, AUserCreatesItsOwnObjectsButCannotRemoveRoots)
{
    auto roots = NamedEvent::open("Global\\KOVRAToTrayEventOn", OpenMode::OpenOrCreate);
    ASSERT_TRUE(roots);
    auto user = start_object_helper({ "event", "Global\\KOVRAUserEvent", "create", "event", "Local\\KOVRATrayEvent", "create", "private",
                                        "remove-all", "global", "say", "checked", "hold" },
        kNobody);
    ASSERT_EQ(user.read_line(), "created");
    ASSERT_EQ(user.read_line(), "created");
    // Only the user's own files can go; root's event and the namespace's
    // wake-up file stay.
    std::vector<std::string> removed;
    for (std::string line = user.read_line(); line != "done" && !line.empty(); line = user.read_line())
        removed.push_back(line);
    ASSERT_EQ(user.read_line(), "checked");
    auto own_file = object_file_path("Global\\KOVRAUserEvent");
    auto private_file = object_file_path("Local\\KOVRATrayEvent");
    ASSERT_TRUE(own_file && private_file);
    std::vector<std::string> allowed { "removed " + own_file->substr(own_file->rfind('/') + 1),
        "removed " + private_file->substr(private_file->rfind('/') + 1) };
    for (const auto& line : removed)
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), line), allowed.end()) << "the user could " << line;
    EXPECT_TRUE(NamedEvent::open("Global\\KOVRAToTrayEventOn", OpenMode::OpenExisting));
    EXPECT_TRUE(roots->set());
    kill_and_reap(user);
}

TEST_F(NamedObjectSecurity, UserCreatedObjectsAreOwnedByTheUserWithTheSameGrants)
{
    // Root's processes have used the machine's objects before.
    ASSERT_TRUE(NamedEvent::open("Global\\KOVRAEarlier", OpenMode::OpenOrCreate));
    auto user = start_object_helper({ "event", "Global\\KOVRAToTrayEventGood", "create", "mapping", "Global\\KOVRAUserBuffer", "create", "64",
                                        "rw", "private", "say", "ready", "hold" },
        kNobody);
    ASSERT_EQ(user.read_line(), "created");
    ASSERT_EQ(user.read_line(), "created 64");
    ASSERT_EQ(user.read_line(), "ready");
    EXPECT_EQ(facts_of("Global\\KOVRAToTrayEventGood").owner, kNobody.uid);
    EXPECT_EQ(facts_of("Global\\KOVRAToTrayEventGood").mode, 0666u);
    EXPECT_EQ(facts_of("Global\\KOVRAUserBuffer").owner, kNobody.uid);
    EXPECT_EQ(facts_of("Global\\KOVRAUserBuffer").mode, 0600u);

    // Root may use any object (LocalSystem has full access).
    EXPECT_TRUE(signal_event_if_exists("Global\\KOVRAToTrayEventGood"));
    EXPECT_TRUE(SharedMapping::open("Global\\KOVRAUserBuffer", OpenMode::OpenExisting, 0, Access::ReadWrite));
    kill_and_reap(user);
}

TEST_F(NamedObjectSecurity, ANamespaceFolderAUserMadeIsTakenOverByRoot)
{
    // The objects folder as root's processes leave it, no namespace in it yet.
    std::string objects = machine().runtime_dir() + "/objects";
    ASSERT_EQ(::mkdir(objects.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(objects.c_str(), 01777), 0);
    auto user = start_object_helper({ "event", "Global\\KOVRAFirst", "create" }, kNobody);
    ASSERT_EQ(user.read_line(), "created");
    ASSERT_EQ(user.wait(), 0);
    std::string folder = machine().runtime_dir() + "/objects/global";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody.uid);

    auto roots = NamedEvent::open("Global\\KOVRAStateChangeEvent", OpenMode::OpenOrCreate);
    ASSERT_TRUE(roots);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat((folder + "/.wake").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}
