/*
 * Checks how error lines are worded, where they are stored and when the window titled
 * kErrorLogWindowTitle hears of them. The format is tested directly through error_log_line; the
 * other tests log through a SettingsStore and then look at the file or at what a window on another
 * thread received. The clock, the TZ variable and the last-known UTC flag belong to the whole
 * process, so FixedTimeZone and the fixture's TearDown put them back after use.
 */
#include "foundation/error_log.h"
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/named_mutex.h"

#include "foundation/tests/store_test_support.h"
#include "platform/window_directory.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/window_thread.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <gtest/gtest.h>
#include <thread>

using namespace kov;
using kov::testing::error_log_path;
using kov::testing::error_log_text;

namespace {

platform::SystemTime utc(int year, int month, int day, int hour, int minute, int second)
{
    using namespace std::chrono;
    return sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) + seconds(second);
}

// Two hours east of UTC, no daylight saving, whatever the machine says.
class FixedTimeZone {
public:
    // POSIX counts TZ offsets westward, so "XST-2" lies two hours ahead of UTC; tzset makes the C
    // library take up the new value.
    FixedTimeZone()
    {
        // The old value is copied because setenv may invalidate the pointer from getenv. An empty
        // optional means TZ was unset, which the destructor restores as unset rather than as an
        // empty string.
        if (const char* tz = std::getenv("TZ"))
            m_previous = tz;
        ::setenv("TZ", "XST-2", 1);
        ::tzset();
    }
    ~FixedTimeZone()
    {
        if (m_previous)
            ::setenv("TZ", m_previous->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> m_previous;
};

class ErrorLogTest : public kov::testing::MachineTest {
protected:
    void TearDown() override
    {
        // The fake clock is a local of the test body and is gone by now, so the pointer to it must
        // be cleared before anything asks for the time again.
        platform::set_clock_for_testing(nullptr);
        set_last_known_utc_flag(false);
        MachineTest::TearDown();
    }
};

using kov::testing::RecordingWindow;
using kov::testing::WindowThread;

} // namespace

TEST(ErrorLogLine, StampsTheTimeInEnglishInUtcOrLocalTime)
{
    FixedTimeZone zone;
    struct Case {
        platform::SystemTime time;
        TimeBase base;
        const char* text;
        const char* line;
    };
    // In the fixed zone 23:59:59 on December 31 2010 becomes 01:59:59 on January 01 2011, so the
    // date moves with the hour. CR and LF are dropped, a tab stays, \x01, \x1b and \x7f each
    // become a space, and \xe4 passes through. The 2038 case lies beyond a signed 32-bit time.
    const Case cases[] = {
        { utc(2009, 3, 7, 14, 5, 9), TimeBase::Utc, "Crypt CheckSum Error !",
            "14:05:09 UTC March 07 2009 ...........Crypt CheckSum Error !\r\n" },
        { utc(2009, 3, 7, 14, 5, 9), TimeBase::Local, "x", "16:05:09 March 07 2009 ...........x\r\n" },
        { utc(2010, 12, 31, 23, 59, 59), TimeBase::Local, "", "01:59:59 January 01 2011 ...........\r\n" },
        { utc(2004, 9, 30, 0, 0, 0), TimeBase::Utc, "two\r\nlines", "00:00:00 UTC September 30 2004 ...........twolines\r\n" },
        { utc(2004, 9, 30, 0, 0, 0), TimeBase::Utc, "a\tb\x01\x1b[31m\x7f\xe4", "00:00:00 UTC September 30 2004 ...........a\tb  [31m \xe4\r\n" },
        { utc(2038, 2, 1, 8, 0, 1), TimeBase::Utc, "", "08:00:01 UTC February 01 2038 ...........\r\n" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_log_line(c.time, c.base, c.text), c.line);
}

TEST_F(ErrorLogTest, LinesAreAppendedBelowTheRootWithTheLastKnownTimeBase)
{
    FixedTimeZone zone;
    platform::FakeClock clock(utc(2009, 3, 7, 14, 5, 9));
    platform::set_clock_for_testing(&clock);
    ASSERT_FALSE(std::filesystem::exists(platform::machine().install_root + "/Data"));

    SettingsStore store;
    store.LogError("first");
    // The clock stands still, so the flag alone turns 16:05:09 local into 14:05:09 UTC on the
    // second line.
    set_last_known_utc_flag(true);
    store.LogError("second");
    EXPECT_EQ(error_log_text(), "16:05:09 March 07 2009 ...........first\r\n"
                                "14:05:09 UTC March 07 2009 ...........second\r\n");
}

TEST_F(ErrorLogTest, TheErrorLogWindowIsToldTheFilesFullPath)
{
    RecordingWindow handler;
    WindowThread window(kErrorLogWindowTitle, handler);
    ASSERT_TRUE(window.registered);

    SettingsStore store;
    store.LogError("seen");
    ASSERT_EQ(handler.count, 1);
    EXPECT_EQ(handler.last_code, kLogFileChangedCode);
    // Appending the literal "\0" would add nothing, as it reads as an empty C string; the counted
    // form adds one real zero byte.
    EXPECT_EQ(handler.last_data, error_log_path() + std::string(1, '\0')) << "the path with its terminating zero";
}

TEST_F(ErrorLogTest, NoticesWaitUntilTheLastDeferralEnds)
{
    RecordingWindow handler;
    WindowThread window(kErrorLogWindowTitle, handler);
    ASSERT_TRUE(window.registered);

    SettingsStore store;
    {
        ErrorLogNoticeDeferral outer;
        {
            // Ending the inner deferral must not release the notice while the outer one still
            // lives.
            ErrorLogNoticeDeferral inner;
            store.LogError("one");
        }
        store.LogError("two");
        EXPECT_EQ(handler.count, 0) << "sends are synchronous: one made would have arrived";
        EXPECT_NE(error_log_text().find("two"), std::string::npos) << "the lines are written at once";
    }
    EXPECT_EQ(handler.count, 1) << "one notice for the one file";
}

TEST_F(ErrorLogTest, AnExistingDataFolderIsUsedWhateverItsCase)
{
    // On a case-sensitive file system "Data" would be a second folder beside "DATA", which the
    // last check rules out.
    const std::string data = platform::machine().install_root + "/DATA";
    std::filesystem::create_directories(data);
    SettingsStore store;
    store.LogError("into the existing folder");
    EXPECT_TRUE(std::filesystem::exists(data + "/Error.log"));
    EXPECT_FALSE(std::filesystem::exists(platform::machine().install_root + "/Data"));
}

namespace {

// Notes whether the scramble mutex was free at the moment it was told.
class MutexProbingWindow final : public platform::WindowHandler {
public:
    int32_t copy_data(uint32_t, std::span<const uint8_t>) override
    {
        auto mutex = platform::NamedMutex::open(kernel_object_name(kScrambleMutexName, KernelObjectKind::Mutex),
            platform::OpenMode::OpenExisting);
        // The zero time-out keeps the probe from waiting on a mutex that the sender may hold while
        // it waits for this answer. A mutex that cannot be opened counts as held.
        auto locked = mutex ? mutex->lock(platform::Millis(0)) : platform::Result<platform::LockResult>(mutex.error());
        if (locked)
            (void)mutex->unlock();
        else
            ++told_while_held;
        ++count;
        return 1;
    }
    void close_requested() override { }

    std::atomic<int> count { 0 };
    std::atomic<int> told_while_held { 0 };
};

} // namespace

TEST_F(ErrorLogTest, KeySetDamageIsToldOnlyOnceTheScrambleMutexIsFree)
{
    SettingsStore store;
    store.WriteValue("Records", "Binary1", kov::testing::pattern(40, 1), KeySetMode::Installation);
    auto part = kov::testing::raw_value(kKeySetSection, "Binary2");
    // One flipped bit in a stored part of the key set is the damage that the later read must find
    // and log.
    part[10] ^= 1;
    kov::testing::set_raw_value(kKeySetSection, "Binary2", part);

    MutexProbingWindow handler;
    std::atomic<bool> stop { false };
    std::atomic<bool> ready { false };
    std::thread thread([&] {
        auto window = platform::RegisteredWindow::create(kErrorLogWindowTitle, handler);
        // Set even if the window could not be created, so the test does not spin forever; the
        // count check then fails instead.
        ready = true;
        while (window && !stop)
            (*window)->wait_and_dispatch(platform::Millis(20));
    });
    // The read must not start before the window exists, or its notice would find no receiver.
    while (!ready)
        std::this_thread::yield();

    std::vector<uint8_t> buffer(40);
    store.ReadValue("Records", "Binary1", buffer, KeySetMode::Installation);
    stop = true;
    thread.join();
    EXPECT_GE(handler.count, 1);
    EXPECT_EQ(handler.told_while_held, 0);
}
