// What users may do to root's granted objects, through the object broker,
// and what they no longer can do through the objects' files: real processes
// of uid 65534 against root holding the objects.
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_broker.h"
#include "platform/shared_mapping.h"
#include "platform/tests/object_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace kov::platform;
using namespace kov::testing;

namespace {

// A second ordinary user beside kNobody, for the case in which the first has used up its own share
// of broker connections.
const Identity kBrokerPeer { 65533, 65533, {} };

const char kEvent[] = "Global\\KOVRAStateChangeEvent";
const char kMutex[] = "Global\\KOVRAGlobalMutex";

// A failed lookup becomes an empty string, so the callers can use the result directly in lists of
// paths and steps.
std::string path_of(const std::string& name)
{
    auto path = object_file_path(name);
    return path ? *path : std::string();
}

// The wake word's file lies in the same directory as the event's: the part after the last slash is
// replaced.
std::string wake_file() { return path_of(kEvent).substr(0, path_of(kEvent).rfind('/')) + "/.wake"; }

// A root thread that waits on an event without a time-out, as the engine
// waits in its quiet states, and counts its wake-ups.
class RootWaiter {
public:
    explicit RootWaiter(NamedEvent& event)
        : m_event(event)
        , m_thread([this] {
            // Counts wake-ups, not sets: two sets that arrive before the reset are one wake-up.
            // The reset comes before the count, so once a new count can be seen, the reset for it
            // is over and a later set is not wiped out by it. An error or a false answer just
            // leads to another wait.
            while (!m_stop) {
                if (m_event.wait(kWaitForever).value_or(false)) {
                    (void)m_event.reset();
                    ++m_wakes;
                }
            }
        })
    {
    }
    ~RootWaiter()
    {
        // The flag must be raised before the set. The other way round, the thread could take the
        // wake-up, still read false, and go back to a wait without a time-out, and the join would
        // never return.
        m_stop = true;
        (void)m_event.set();
        m_thread.join();
    }
    int wakes() const { return m_wakes.load(); }

private:
    // Not owned: the event must outlive this object, whose destructor still sets it.
    NamedEvent& m_event;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_wakes { 0 };
    // Must stay the last member. Members are initialised in the order of declaration, and the
    // thread reads the flag and the counter as soon as it starts.
    std::thread m_thread;
};

} // namespace

class GrantedObjects : public MachineTest {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp, so neither the machine nor the broker is started, and the
        // test body does not run.
        if (!running_as_root())
            GTEST_SKIP() << "needs root to start a process as another user";
        MachineTest::SetUp();
        machine().start_object_broker();
    }
};

TEST_F(GrantedObjects, RootsGrantedFilesAndWakeWordAreReadOnlyForUsers)
{
    auto event = NamedEvent::open(kEvent, OpenMode::OpenOrCreate);
    ASSERT_TRUE(event);
    // Both files have to be checked: the event's own file and the wake file beside it.
    for (const auto& path : { path_of(kEvent), wake_file() }) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        // The mask keeps the set-id and sticky bits too, so they must be clear. 0644 lets root
        // write and everybody else only read, which leaves the broker as a user's way to change an
        // object.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    }
    struct stat st {};
    ASSERT_EQ(::stat(broker_socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(GrantedObjects, AUserWaitsOnAndSetsAGrantedEvent)
{
    auto to_user = NamedEvent::open("Global\\KOVRAToTrayEventOn", OpenMode::OpenOrCreate);
    auto from_user = NamedEvent::open("Global\\KOVRAStartAdminEvent", OpenMode::OpenOrCreate);
    ASSERT_TRUE(to_user && from_user);
    // The user's steps run in the order open, open, say, wait, reset, set. "waiting" is said
    // before the wait begins, so root's set may come slightly early; the event stays set until the
    // reset, so the wait ends either way.
    auto user = start_object_helper({ "event", "Global\\KOVRAToTrayEventOn", "existing", "event", "Global\\KOVRAStartAdminEvent",
                                        "existing", "say", "waiting", "wait", "Global\\KOVRAToTrayEventOn", kHelperWait, "reset",
                                        "Global\\KOVRAToTrayEventOn", "set", "Global\\KOVRAStartAdminEvent" },
        kNobody);
    ASSERT_EQ(user.read_line(), "opened");
    ASSERT_EQ(user.read_line(), "opened");
    ASSERT_EQ(user.read_line(), "waiting");
    ASSERT_TRUE(to_user->set());
    EXPECT_EQ(user.read_line(), "signalled 0") << "a user waiting on root's event missed its set";
    EXPECT_EQ(user.read_line(), "ok");
    EXPECT_EQ(user.read_line(), "ok");
    // The user resets the first event before it sets this one. Once this wait succeeds, the reset
    // is over and the check of to_user below cannot come too soon.
    EXPECT_TRUE(from_user->wait(Millis(30000)).value_or(false));
    EXPECT_FALSE(to_user->is_set()) << "the user's reset did not reach root's event";
    EXPECT_EQ(user.wait(), 0);
}

TEST_F(GrantedObjects, AUserTakesAGrantedMutexAndItsDeathAbandonsIt)
{
    auto mutex = NamedMutex::open(kMutex, OpenMode::OpenOrCreate);
    ASSERT_TRUE(mutex);
    // Root holds the mutex while the user starts, so the user's first lock can succeed only after
    // the unlock below.
    ASSERT_EQ(mutex->lock(Millis(1000)).value_or(LockResult::Abandoned), LockResult::Acquired);
    auto user = start_object_helper({ "mutex", kMutex, "existing", "lock", kMutex, "unlock", kMutex, "lock", kMutex, "say", "held",
                                        "hold-with-parent" },
        kNobody);
    ASSERT_EQ(user.read_line(), "opened");
    ASSERT_TRUE(mutex->unlock());
    EXPECT_EQ(user.read_line(), "acquired");
    EXPECT_EQ(user.read_line(), "ok");
    EXPECT_EQ(user.read_line(), "acquired");
    ASSERT_EQ(user.read_line(), "held");
    // The user has locked, unlocked and locked again, and now keeps the mutex. Root must get a
    // time-out here, not a take-over, since the holder is alive.
    auto while_held = mutex->lock(Millis(1));
    ASSERT_FALSE(while_held);
    EXPECT_EQ(while_held.error().code, ErrorCode::TimedOut);

    kill_and_reap(user);
    auto after = mutex->lock(Millis(30000));
    ASSERT_TRUE(after) << after.error().message;
    // The user died during its second hold. Its earlier, orderly unlock does not count; what
    // matters is that it owned the mutex when it was killed.
    EXPECT_EQ(*after, LockResult::Abandoned);
    EXPECT_TRUE(mutex->unlock());
}

TEST_F(GrantedObjects, AUserWritesTheTrayBufferAndRootReadsIt)
{
    auto tray = SharedMapping::open("Global\\KOVRABufferTray", OpenMode::OpenOrCreate, 136, Access::ReadWrite);
    ASSERT_TRUE(tray);
    // The user passes size 0 and is told the existing size, 136. Six bytes at 130 end exactly at
    // 136 and fit; the seven bytes of "too-far" at 131 would end at 138, so that write is refused
    // as a whole and the read still gives "tray!!".
    auto user = start_object_helper({ "mapping", "Global\\KOVRABufferTray", "existing", "0", "rw", "write", "Global\\KOVRABufferTray",
                                        "130", "tray!!", "write", "Global\\KOVRABufferTray", "131", "too-far", "read",
                                        "Global\\KOVRABufferTray", "130", "6" },
        kNobody);
    EXPECT_EQ(user.read_line(), "opened 136");
    EXPECT_EQ(user.read_line(), "ok");
    EXPECT_EQ(user.read_line(), "error read-only or too small");
    EXPECT_EQ(user.read_line(), "tray!!") << "the user's read-only view shows what it wrote";
    EXPECT_EQ(user.wait(), 0);
    std::array<std::byte, 136> copy {};
    ASSERT_TRUE(tray->read_copy(copy));
    EXPECT_EQ(std::memcmp(copy.data() + 130, "tray!!", 6), 0);
}

// One hostile action of a user against root holding a granted event that a
// root thread waits on without a time-out.
struct GrantedCase {
    const char* name;
    // Called in the test body, so that path_of and wake_file run after SetUp and not while the
    // static table is being built.
    std::function<std::vector<std::string>()> steps;
    // The helper's answers to these steps, in order, between its "opened" and its "done".
    std::vector<std::string> user_says;
    // Whether the same user's set still reaches root; else another user sets.
    bool user_still_sets;
};

class HostileUserOnGrantedObject : public GrantedObjects, public ::testing::WithParamInterface<GrantedCase> { };

TEST_P(HostileUserOnGrantedObject, RootKeepsRunningAndBeingWoken)
{
    const auto& row = GetParam();
    auto event = NamedEvent::open(kEvent, OpenMode::OpenOrCreate);
    auto mutex = NamedMutex::open(kMutex, OpenMode::OpenOrCreate);
    ASSERT_TRUE(event && mutex);
    // Declared after the event and so destroyed before it, while the event can still be set to end
    // the thread.
    RootWaiter waiter(*event);

    // The event is opened before the hostile steps, so the user already has a working handle when
    // they begin. "done" shows that they are all over, and the last step keeps the process alive
    // with whatever it has taken.
    std::vector<std::string> steps { "event", kEvent, "existing" };
    auto hostile = row.steps();
    steps.insert(steps.end(), hostile.begin(), hostile.end());
    steps.insert(steps.end(), { "say", "done", "hold-with-parent" });
    auto user = start_object_helper(steps, kNobody);
    ASSERT_EQ(user.read_line(), "opened");
    for (const auto& expected : row.user_says)
        EXPECT_EQ(user.read_line(), expected);
    ASSERT_EQ(user.read_line(), "done");

    // Root opens, makes and closes objects in the namespace as always, the
    // user's process still alive with whatever it holds.
    std::atomic<bool> opened { false };
    // The opens run on a thread of their own: if one stalls, the check below runs out of time and
    // reports it, where a direct call would hang the test.
    std::thread opener([&] {
        {
            auto other = NamedEvent::open("Global\\KOVRAAfterward", OpenMode::OpenOrCreate);
            EXPECT_TRUE(other);
        }
        auto again = NamedEvent::open(kEvent, OpenMode::OpenExisting);
        EXPECT_TRUE(again && !again->created()) << "root's holders no longer share one event";
        opened = true;
    });
    bool in_time = eventually([&] { return opened.load(); });
    EXPECT_TRUE(in_time) << "root's opens stalled";
    if (!in_time)
        user.kill(SIGKILL); // releases what it holds, so that the opener ends
    opener.join();

    // Read only now, because some rows set the event themselves and have already caused wake-ups.
    // Only a rise from here on can show that the setter got through.
    int before = waiter.wakes();
    // The setter is a new process and needs a connection of its own. After the flood the first
    // user would be refused one, so that row sends the other user.
    auto setter = row.user_still_sets ? start_object_helper({ "event", kEvent, "existing", "set", kEvent }, kNobody)
                                      : start_object_helper({ "event", kEvent, "existing", "set", kEvent }, kBrokerPeer);
    EXPECT_EQ(setter.read_line(), "opened");
    EXPECT_EQ(setter.read_line(), "ok");
    EXPECT_EQ(setter.wait(), 0);
    EXPECT_TRUE(eventually([&] { return waiter.wakes() > before; })) << "root's waiter was not woken";
    kill_and_reap(user);
}

// The file rows expect "denied" because users may only read these files. In the other rows the
// user does things it is allowed to do, or talks to the broker directly, and root must still be
// woken.
const GrantedCase kGrantedCases[] = {
    { "TruncateTheEventsFile", [] { return std::vector<std::string> { "file-truncate", path_of(kEvent), "0" }; }, { "denied" }, true },
    { "OverwriteTheMagic", [] { return std::vector<std::string> { "file-write", path_of(kEvent), "XXXXXXXX" }; }, { "denied" }, true },
    { "ZeroTheWaiters", [] { return std::vector<std::string> { "file-zero", wake_file(), "4", "4" }; }, { "denied" }, true },
    { "TruncateTheWakeFile", [] { return std::vector<std::string> { "file-truncate", wake_file(), "0" }; }, { "denied" }, true },
    // A user may lock a file it may read; root no longer waits on that lock.
    { "HoldTheWakeFilesLock", [] { return std::vector<std::string> { "file-lock", wake_file(), "file-lock", path_of(kEvent) }; },
        { "ok", "ok" }, true },
    { "HoldAGrantedMutexWhileRootWaits",
        [] { return std::vector<std::string> { "mutex", kMutex, "existing", "lock", kMutex, "set", kEvent, "reset", kEvent }; },
        { "opened", "acquired", "ok", "ok" }, true },
    { "SendARequestLargerThanAnyTheBrokerTakes", [] { return std::vector<std::string> { "broker-oversize" }; }, { "closed" }, true },
    // The flood takes this user's share of connections: its new ones are
    // refused, the one it had keeps working, and other users are served.
    { "FloodTheBrokerWithConnections",
        [] {
            // Asks for 16 connections more than one user may have. Of the four answers, "ok" is
            // for the flood, "opened" for the mutex, "busy" for its lock, and the last "ok" for a
            // set on the event that was opened before the flood.
            return std::vector<std::string> { "broker-flood", std::to_string(kMaxBrokerConnectionsPerUid + 16), "mutex", kMutex, "existing",
                "lock", kMutex, "set", kEvent };
        },
        { "ok", "opened", "busy", "ok" }, false },
};

INSTANTIATE_TEST_SUITE_P(Rows, HostileUserOnGrantedObject, ::testing::ValuesIn(kGrantedCases),
    [](const ::testing::TestParamInfo<GrantedCase>& info) { return std::string(info.param.name); });
