/*
 * Checks who may open, change, create and remove named objects when root and an ordinary user
 * share a machine. Root's side runs in the test process; the user's side is a helper process that
 * carries out a script of steps and answers in order. The tests compare those answers and the
 * owner and mode of the files behind the objects. The later part is a table of hostile actions: a
 * row's prepare sets up root's side and returns the user's script, the script runs, and the row's
 * check looks at the outcome while the user's process is still alive.
 */
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/session.h"
#include "platform/session_table.h"
#include "platform/shared_mapping.h"
#include "platform/tests/object_test_support.h"
#include "platform/window_directory.h"
#include "platform/window_protocol.h"
#include "tests/support/session_launch.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kov::platform;
using namespace kov::testing;

namespace {

// An owner of uid_t(-1) with mode 0 stands for a path that could not be looked up, so a missing
// file fails a comparison with an expected owner.
struct FileFacts {
    uid_t owner;
    mode_t mode;
};

FileFacts facts_of_path(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a link left under an object's name is judged by its own
    // owner and not by its target's.
    if (::lstat(path.c_str(), &st) != 0)
        return { uid_t(-1), 0 };
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so a regular
    // file of mode 0644 compares equal to 0644u.
    return { st.st_uid, st.st_mode & 07777 };
}

FileFacts facts_of(const std::string& name)
{
    auto path = object_file_path(name);
    return path ? facts_of_path(*path) : FileFacts { uid_t(-1), 0 };
}

// An empty string stands for a name that has no file path.
std::string object_path(const std::string& name)
{
    auto path = object_file_path(name);
    return path ? *path : std::string();
}

// Answers each message with 0 and ignores close requests; the tests here look only at whether a
// window can be registered.
class QuietWindow : public WindowHandler {
public:
    int32_t copy_data(uint32_t, std::span<const uint8_t>) override { return 0; }
    void close_requested() override { }
};

} // namespace

class NamedObjectSecurity : public MachineTest {
protected:
    void SetUp() override
    {
        // Starting a process under another uid takes root, and the skip leaves SetUp before the
        // machine is prepared.
        if (!running_as_root())
            GTEST_SKIP() << "needs root to start a process as another user";
        MachineTest::SetUp();
    }
};

TEST_F(NamedObjectSecurity, AUserMayUseWhatRootGrantsAndNothingElse)
{
    // The user writes to root's mapping through the broker, so it is started before the helper.
    machine().start_object_broker();
    auto granted = NamedEvent::open("Global\\KOVRAStartAdminEvent", OpenMode::OpenOrCreate);
    auto kept = NamedEvent::open("Global\\KOVRAPrivateEvent", OpenMode::OpenOrCreate, Grant::CreatorOnly);
    auto mutex = NamedMutex::open("Global\\KOVRAGlobalMutex", OpenMode::OpenOrCreate);
    auto kept_mutex = NamedMutex::open("Global\\KOVRAPrivateMutex", OpenMode::OpenOrCreate, Grant::CreatorOnly);
    auto buffer = SharedMapping::open("Global\\KOVRABufferTray", OpenMode::OpenOrCreate, 136, Access::ReadWrite);
    auto kept_buffer = SharedMapping::open("Global\\KOVRAPrivateBuffer", OpenMode::OpenOrCreate, 136, Access::ReadWrite, Grant::CreatorOnly);
    ASSERT_TRUE(granted && kept && mutex && kept_mutex && buffer && kept_buffer);

    EXPECT_EQ(facts_of("Global\\KOVRAStartAdminEvent").owner, 0u);
    // Without a Grant argument root's file gets 0644, so other users can read the file itself but
    // not write it; CreatorOnly gives 0600.
    EXPECT_EQ(facts_of("Global\\KOVRAStartAdminEvent").mode, 0644u);
    EXPECT_EQ(facts_of("Global\\KOVRAPrivateEvent").mode, 0600u);
    EXPECT_EQ(facts_of("Global\\KOVRABufferTray").mode, 0644u);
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
    // The answers follow the script. The first two denials in a row are the open of the private
    // event and the signal sent to it. The size 136 comes from the existing object, as the script
    // itself passes 0.
    for (auto expected : { "opened", "ok", "denied", "denied", "opened", "acquired", "ok", "denied", "opened 136", "ok", "denied" })
        EXPECT_EQ(user.read_line(), expected);
    EXPECT_EQ(user.wait(), 0);

    // The helper's answers are checked against root's own handles: the set has arrived in the
    // granted event, the private one is still unset, and the text lies at offset 4, where the
    // script wrote it.
    EXPECT_TRUE(granted->is_set());
    EXPECT_FALSE(kept->is_set());
    EXPECT_EQ(std::memcmp(buffer->bytes().data() + 4, "user", 4), 0);
}

TEST_F(NamedObjectSecurity, AUserCreatesNoMachineWideObjectAndCannotRemoveRoots)
{
    auto roots = NamedEvent::open("Global\\KOVRAToTrayEventOn", OpenMode::OpenOrCreate);
    ASSERT_TRUE(roots);
    auto user = start_object_helper({ "event", "Global\\KOVRAUserEvent", "create", "remove", "Global\\KOVRAToTrayEventOn", "remove-file",
                                        "global", ".wake" },
        kNobody);
    EXPECT_EQ(user.read_line(), "denied") << "only root creates machine-wide objects";
    EXPECT_EQ(user.read_line(), "kept") << "a user removed root's event";
    EXPECT_EQ(user.read_line(), "kept") << "a user removed the namespace's wake-up file";
    EXPECT_EQ(user.wait(), 0);

    // The helper's word is not enough: root's file must still be there and open by name, and the
    // refused create must have left no event behind.
    auto path = object_file_path("Global\\KOVRAToTrayEventOn");
    ASSERT_TRUE(path);
    EXPECT_EQ(::access(path->c_str(), F_OK), 0);
    EXPECT_TRUE(NamedEvent::open("Global\\KOVRAToTrayEventOn", OpenMode::OpenExisting));
    EXPECT_FALSE(NamedEvent::open("Global\\KOVRAUserEvent", OpenMode::OpenExisting));
}

TEST_F(NamedObjectSecurity, AUsersLocalObjectsAreItsOwnInAFolderOfItsOwn)
{
    // Root's processes have used the machine's objects before.
    ASSERT_TRUE(NamedEvent::open("Global\\KOVRAEarlier", OpenMode::OpenOrCreate));
    auto user = start_helper_in_session(22, kNobody, "object_helper",
        { "event", "Local\\KOVRATrayEvent", "create", "mapping", "Local\\KOVRAUserBuffer", "create", "64", "rw", "private",
            "remove", "Local\\KOVRATrayEvent", "say", "ready", "hold-with-parent" });
    ASSERT_EQ(user.read_line(), "created");
    ASSERT_EQ(user.read_line(), "created 64");
    EXPECT_EQ(user.read_line(), "removed") << "a user may remove its own";
    ASSERT_EQ(user.read_line(), "ready");

    // Local names lead to different files by session and by user, so the path is asked for with
    // the helper's session and uid.
    auto buffer = object_file_path("Local\\KOVRAUserBuffer", 22, kNobody.uid);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(facts_of_path(*buffer).owner, kNobody.uid);
    EXPECT_EQ(facts_of_path(*buffer).mode, 0600u);
    // Cutting at the last slash gives the folder that holds the user's objects. Its mode 0700
    // keeps other users out of the whole folder, not just out of single files.
    std::string folder = buffer->substr(0, buffer->rfind('/'));
    EXPECT_EQ(facts_of_path(folder).owner, kNobody.uid);
    EXPECT_EQ(facts_of_path(folder).mode, 0700u);
    kill_and_reap(user);
}

TEST_F(NamedObjectSecurity, RootReplacesWhateverElseHoldsTheNameOfItsObjectOrFolder)
{
    // What a user could have left where root's names are: the namespace's
    // folder made by a user, files of a user's, links and folders under the
    // names of root's objects.
    std::string objects = machine().runtime_dir() + "/objects";
    std::string global = objects + "/global";
    // This mkdir must succeed, which also proves that no objects folder existed before: root's
    // first open below meets the user's folder rather than one of its own.
    ASSERT_EQ(::mkdir(objects.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(global.c_str(), 0777), 0);
    ASSERT_EQ(::chown(global.c_str(), kNobody.uid, kNobody.gid), 0);
    // This file is the target of the planted link. Its size of 6 and its mode 0600 are compared at
    // the end, which shows whether an open went through the link.
    std::string secret = machine().state_dir() + "/secret";
    {
        int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "secret", 6), 6);
        ::close(fd);
    }
    // One open is enough to take the folder over: afterwards it belongs to root and has mode 0755.
    ASSERT_TRUE(NamedEvent::open("Global\\KOVRAStateChangeEvent", OpenMode::OpenOrCreate));
    EXPECT_EQ(facts_of_path(global).owner, 0u);
    EXPECT_EQ(facts_of_path(global).mode, 0755u);

    // The paths are used only after the takeover, so whatever is planted now sits in the folder
    // root works with.
    std::string planted_file = object_path("Global\\KOVRAPlantedFile");
    std::string planted_link = object_path("Global\\KOVRAPlantedLink");
    std::string planted_folder = object_path("Global\\KOVRAPlantedFolder");
    std::string planted_pipe = object_path("Global\\KOVRAPlantedPipe");
    int fd = ::open(planted_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8192), 0);
    ASSERT_EQ(::fchown(fd, kNobody.uid, kNobody.gid), 0);
    // The mode given to open passes through the umask, so it is set again to make the file really
    // writable by everyone.
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
    ASSERT_EQ(::symlink(secret.c_str(), planted_link.c_str()), 0);
    ASSERT_EQ(::mkdir(planted_folder.c_str(), 0777), 0);
    // The inner folder makes a plain rmdir of the outer one fail, so root has to cope with a
    // folder that is not empty.
    ASSERT_EQ(::mkdir((planted_folder + "/inner").c_str(), 0777), 0);
    ASSERT_EQ(::mkfifo(planted_pipe.c_str(), 0666), 0);

    // With OpenExisting the link counts as no object at all. It is OpenOrCreate below that puts an
    // object in its place.
    EXPECT_EQ(NamedEvent::open("Global\\KOVRAPlantedLink", OpenMode::OpenExisting).error().code, ErrorCode::NotFound);
    for (auto name : { "Global\\KOVRAPlantedFile", "Global\\KOVRAPlantedLink", "Global\\KOVRAPlantedFolder", "Global\\KOVRAPlantedPipe" }) {
        SCOPED_TRACE(name);
        auto mapping = SharedMapping::open(name, OpenMode::OpenOrCreate, 64, Access::ReadWrite, Grant::CreatorOnly);
        ASSERT_TRUE(mapping) << mapping.error().message;
        // Had the planted thing been adopted as an existing object, created() would be false.
        EXPECT_TRUE(mapping->created());
        EXPECT_EQ(facts_of(name).owner, 0u);
        EXPECT_EQ(facts_of(name).mode, 0600u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6) << "root laid an object out through a link";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

class HostileUser;

// One hostile action of a process of uid 65534 against root holding an object
// or a folder, and what must follow.
struct HostileCase {
    const char* name;
    std::optional<uint32_t> session; // the user's session, else none
    // Root's side before the user acts; returns the user's steps.
    std::function<std::vector<std::string>(HostileUser&)> prepare;
    // Expected answers, one for each step that prepare returns, in the same order.
    std::vector<std::string> user_says;
    // Root's side afterwards.
    std::function<void(HostileUser&)> check;
};

// Holds what a row needs from prepare through to check, such as root's mappings, another user's
// process, a window or a reading thread. The row's functions are plain lambdas that get the
// fixture by reference, so what they use has to be public.
class HostileUser : public NamedObjectSecurity, public ::testing::WithParamInterface<HostileCase> {
public:
    std::string runtime() { return machine().runtime_dir(); }
    void start_object_broker() { machine().start_object_broker(); }

    std::map<std::string, NamedEvent> events;
    std::map<std::string, SharedMapping> mappings;
    std::vector<ChildProcess> others;
    std::unique_ptr<RegisteredWindow> window;
    QuietWindow handler;
    std::atomic<bool> stop_reading { false };
    std::atomic<int> reads { 0 };
    std::thread reader;

    void TearDown() override
    {
        // The thread reads a mapping held by this fixture, so it is told to stop and joined before
        // anything else goes. A std::thread destroyed while still joinable would end the whole
        // program.
        stop_reading = true;
        // The last row joins the reader itself, and the other rows never start one.
        if (reader.joinable())
            reader.join();
        for (auto& other : others)
            kill_and_reap(other);
        set_session_id_for_testing(std::nullopt);
        // Members are destroyed in reverse order, which would end handler before window. Resetting
        // here lets the window go while the handler it was created with still exists.
        window.reset();
        NamedObjectSecurity::TearDown();
    }

    // Root registers a window titled `title` in session 0.
    Status register_in_session_zero(const std::string& title)
    {
        // The override lasts only for the create call and is cleared before the result is looked
        // at, so a failed registration leaves none behind.
        set_session_id_for_testing(0u);
        auto made = RegisteredWindow::create(title, handler);
        set_session_id_for_testing(std::nullopt);
        if (!made)
            return made.error();
        window = std::move(*made);
        return {};
    }
};

TEST_P(HostileUser, RootKeepsWhatIsItsOwn)
{
    const auto& row = GetParam();
    auto steps = row.prepare(*this);
    // The done line tells when the user's steps are over, so that root's check does not start in
    // the middle of them.
    steps.insert(steps.end(), { "say", "done", "hold-with-parent" });
    auto user = row.session ? start_helper_in_session(*row.session, kNobody, "object_helper", steps)
                            : start_object_helper(steps, kNobody);
    // A wrong answer is reported and reading goes on, but a missing done below ends the test:
    // answers and script would then be out of step and check would prove nothing.
    for (const auto& expected : row.user_says)
        EXPECT_EQ(user.read_line(), expected);
    ASSERT_EQ(user.read_line(), "done");
    // The user's process lives on (holding its locks and sockets) while root goes on.
    row.check(*this);
    kill_and_reap(user);
}

const HostileCase kHostileCases[] = {
    { "SquatACreatorOnlyName", std::nullopt,
        [](HostileUser&) {
            // Root has not made this object yet. If the create went through, root's later open
            // would meet a buffer that belongs to the user.
            return std::vector<std::string> { "mapping", "Global\\KOVRABufferCamera0", "create", "64", "rw", "private" };
        },
        { "denied" },
        [](HostileUser&) {
            auto frames = SharedMapping::open("Global\\KOVRABufferCamera0", OpenMode::OpenOrCreate, 64, Access::ReadWrite, Grant::CreatorOnly);
            ASSERT_TRUE(frames) << frames.error().message;
            EXPECT_TRUE(frames->created()) << "root uses an object a user made";
            EXPECT_EQ(facts_of("Global\\KOVRABufferCamera0").owner, 0u);
            EXPECT_EQ(facts_of("Global\\KOVRABufferCamera0").mode, 0600u);
        } },
    { "PlantAFileALinkOrAFolderUnderAGlobalName", std::nullopt,
        [](HostileUser& t) {
            // This open makes the global folder exist as root's, so the user's attempts meet its
            // permissions and not a missing path.
            EXPECT_TRUE(NamedEvent::open("Global\\KOVRAEarlier", OpenMode::OpenOrCreate));
            (void)t;
            std::string path = object_path("Global\\KOVRAStateChangeEvent");
            return std::vector<std::string> { "file-create", path, "file-symlink", path, "/etc/passwd", "file-mkdir", path,
                "event", "Global\\KOVRAStateChangeEvent", "create" };
        },
        { "denied", "denied", "denied", "denied" },
        [](HostileUser&) {
            // As all four attempts on this one path were denied, root finds the name free and
            // makes a fresh object.
            auto event = NamedEvent::open("Global\\KOVRAStateChangeEvent", OpenMode::OpenOrCreate);
            ASSERT_TRUE(event) << event.error().message;
            EXPECT_TRUE(event->created());
            EXPECT_EQ(facts_of("Global\\KOVRAStateChangeEvent").owner, 0u);
            EXPECT_EQ(facts_of("Global\\KOVRAStateChangeEvent").mode, 0644u);
        } },
    { "TruncateRewriteOrLockACreatorOnlyObjectsFile", std::nullopt,
        [](HostileUser& t) {
            auto frames = SharedMapping::open("Global\\KOVRABufferCamera1", OpenMode::OpenOrCreate, 64, Access::ReadWrite, Grant::CreatorOnly);
            EXPECT_TRUE(frames);
            std::memcpy(frames->writable_bytes().data(), "frame", 5);
            // The mapping with its known text moves into the fixture, so check can compare the
            // same bytes after the user's attempts.
            t.mappings["frames"] = std::move(*frames);
            std::string path = object_path("Global\\KOVRABufferCamera1");
            // The file is root's with mode 0600, so truncating, writing, locking and even the
            // read-only mapping are refused.
            return std::vector<std::string> { "file-truncate", path, "0", "file-write", path, "XXXXXXXX", "file-lock", path,
                "mapping", "Global\\KOVRABufferCamera1", "existing", "0", "ro" };
        },
        { "denied", "denied", "denied", "denied" },
        [](HostileUser& t) {
            EXPECT_EQ(std::memcmp(t.mappings["frames"].bytes().data(), "frame", 5), 0);
            // A second open shows that the object can still be reached by name, and created()
            // being false shows that it is the existing one and not a replacement.
            auto again = SharedMapping::open("Global\\KOVRABufferCamera1", OpenMode::OpenExisting, 0, Access::ReadOnly);
            ASSERT_TRUE(again) << again.error().message;
            EXPECT_FALSE(again->created());
        } },
    { "SquatSessionsLaunch", std::nullopt,
        [](HostileUser& t) {
            EXPECT_TRUE(prepare_session_table());
            std::string launch = t.runtime() + "/sessions/launch";
            // Both steps are meant to succeed: the user gets a launch folder of its own into
            // place, and check shows that root copes with it.
            return std::vector<std::string> { "file-mkdir", launch, "file-create", launch + "/1-1" };
        },
        { "ok", "ok" },
        [](HostileUser& t) {
            // A start in session 5 must work in spite of the user's folder. Afterwards launch
            // belongs to root with mode 0755, so it was taken over on the way.
            auto child = start_helper_in_session(5, std::nullopt, "object_helper", { "session" });
            EXPECT_EQ(child.read_line(), "session 5") << "a start in a session failed";
            EXPECT_EQ(child.wait(), 0);
            std::string launch = t.runtime() + "/sessions/launch";
            EXPECT_EQ(facts_of_path(launch).owner, 0u);
            EXPECT_EQ(facts_of_path(launch).mode, 0755u);
        } },
    { "SquatASessionZeroWindowTitleBeforeRoot", std::nullopt,
        [](HostileUser& t) {
            // The windows directory is prepared but has no folder for session 0 yet. The user can
            // therefore make that folder and bind a socket under the name that the title Error log
            // leads to.
            EXPECT_TRUE(WindowDirectory::prepare());
            std::string folder = t.runtime() + "/windows/0";
            return std::vector<std::string> { "file-mkdir", folder, "file-bind", folder + "/" + window_protocol::socket_name("Error log") };
        },
        { "ok", "ok" },
        [](HostileUser& t) {
            // Registering the very title the user has taken must succeed and leave the session's
            // folder in root's hands.
            auto registered = t.register_in_session_zero("Error log");
            EXPECT_TRUE(registered) << registered.error().message;
            EXPECT_EQ(facts_of_path(t.runtime() + "/windows/0").owner, 0u);
            EXPECT_EQ(facts_of_path(t.runtime() + "/windows/0").mode, 0755u);
        } },
    { "SquatASessionZeroWindowTitleInRootsFolder", std::nullopt,
        [](HostileUser& t) {
            // Here root's window comes first, so folder 0 is already root's, and binding a socket
            // or making a folder inside it is denied, unlike in the row above.
            EXPECT_TRUE(t.register_in_session_zero("KOVRA ALARM - Please press F1 for help"));
            std::string folder = t.runtime() + "/windows/0";
            return std::vector<std::string> { "file-bind", folder + "/" + window_protocol::socket_name("Error log"), "file-mkdir",
                folder + "/x" };
        },
        { "denied", "denied" },
        [](HostileUser& t) {
            set_session_id_for_testing(0u);
            // Declared before made, so it outlives the window that uses it. The fixture's own
            // window from prepare stays registered meanwhile.
            QuietWindow handler;
            auto made = RegisteredWindow::create("Error log", handler);
            set_session_id_for_testing(std::nullopt);
            EXPECT_TRUE(made) << made.error().message;
            (void)t;
        } },
    { "CreateOrOpenAnotherUsersLocalObject", 21,
        [](HostileUser& t) {
            EXPECT_TRUE(NamedEvent::open("Global\\KOVRAEarlier", OpenMode::OpenOrCreate));
            // This second user is in session 21 like the attacking one, so only the uid keeps
            // their Local names apart.
            const Identity owner { 4242, 4242, {} };
            // Stored in others so that the process holds its event while the user acts and is
            // ended by TearDown.
            t.others.push_back(start_helper_in_session(21, owner, "object_helper",
                { "event", "Local\\KOVRATray", "create", "say", "ready", "hold-with-parent" }));
            EXPECT_EQ(t.others.back().read_line(), "created");
            EXPECT_EQ(t.others.back().read_line(), "ready");
            std::string theirs = *object_file_path("Local\\KOVRATray", 21, owner.uid);
            std::string folder = theirs.substr(0, theirs.rfind('/'));
            // Opening by name finds nothing, because it looks among the user's own objects. Going
            // at the other user's file or folder by path is denied. The last step then creates a
            // separate event under the same name.
            return std::vector<std::string> { "event", "Local\\KOVRATray", "existing", "file-write", theirs, "XXXXXXXX",
                "file-create", folder + "/planted", "file-lock", theirs, "event", "Local\\KOVRATray", "create" };
        },
        { "not-found", "denied", "denied", "denied", "created" },
        [](HostileUser&) {
            std::string theirs = *object_file_path("Local\\KOVRATray", 21, 4242);
            EXPECT_EQ(facts_of_path(theirs).owner, 4242u);
            std::string mine = *object_file_path("Local\\KOVRATray", 21, kNobody.uid);
            EXPECT_EQ(facts_of_path(mine).owner, kNobody.uid) << "the user's create made its own object";
        } },
    { "ShrinkGrowAndRewriteTheTrayBufferWhileRootReadsIt", std::nullopt,
        [](HostileUser& t) {
            t.start_object_broker(); // the user writes the record through it
            auto tray = SharedMapping::open("Global\\KOVRABufferTray", OpenMode::OpenOrCreate, 136, Access::ReadOnly);
            EXPECT_TRUE(tray);
            t.mappings["tray"] = std::move(*tray);
            // Root reads the record all along, as the engine does.
            t.reader = std::thread([&t] {
                std::array<std::byte, 136> copy {};
                while (!t.stop_reading) {
                    // Only a successful copy is counted, so check can tell a reader that works
                    // from one that merely keeps looping.
                    if (t.mappings["tray"].read_copy(copy))
                        ++t.reads;
                }
            });
            std::string path = object_path("Global\\KOVRABufferTray");
            // Shrinking a mapped file makes reads past its new end fault with SIGBUS, so the
            // truncate to 0 is the step that could bring down root's reading process.
            return std::vector<std::string> { "mapping", "Global\\KOVRABufferTray", "existing", "0", "rw", "write",
                "Global\\KOVRABufferTray", "0", "user", "file-truncate", path, "0", "file-truncate", path, "1048576", "file-write",
                path, "XXXXXXXX" };
        },
        // The user writes the record through the object broker; its file is
        // root's, which no user shrinks, grows or rewrites.
        { "opened 136", "ok", "denied", "denied", "denied" },
        [](HostileUser& t) {
            // Reads from before the attempts prove nothing, so at least three more are awaited:
            // with before at 10, the count must reach 13.
            int before = t.reads.load();
            ASSERT_TRUE(eventually([&] { return t.reads.load() > before + 2; })) << "root stopped reading";
            std::array<std::byte, 136> copy {};
            // Filling with 0xff gives the zero checks below their meaning, as a byte that
            // read_copy left untouched would show up as 0xff.
            copy.fill(std::byte { 0xff });
            ASSERT_TRUE(t.mappings["tray"].read_copy(copy));
            EXPECT_EQ(std::memcmp(copy.data(), "user", 4), 0) << "root does not read what the user wrote";
            for (size_t k = 4; k < copy.size(); ++k)
                ASSERT_EQ(copy[k], std::byte { 0 });
            // The reader uses the map's entry, so it is stopped and joined before the entry is
            // erased.
            t.stop_reading = true;
            t.reader.join();
            t.mappings.erase("tray");
        } },
};

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, HostileUser, ::testing::ValuesIn(kHostileCases),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });
