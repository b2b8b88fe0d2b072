/*
 * These tests pin down how shared files open, lock, wait and get removed, both between handles of
 * one process and between separate processes. The fixture gives each test absolute paths below an
 * install root and can start a helper process that holds a file until a release file appears.
 * Table tests run each row through one body, while the single tests follow one scenario. Where a
 * wait matters, the test installs its own clock, either to measure the wait or to learn that the
 * other thread has begun waiting. Order counts there: the contender must be seen waiting before
 * the holder lets go, and its result is read after the join.
 */
#include "platform/clock.h"
#include "platform/shared_file.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kov::platform;
using kov::testing::ChildProcess;
using kov::testing::helper_path;

namespace {

// Uses lstat, so a symbolic link counts as present even if its target is gone. Any failure of the
// call reads as absent.
bool is_on_disk(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void make_plain_file(const std::string& path, const std::string& content)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content is on disk before the next one runs. Opening it this way also empties a file that is
    // already there.
    std::ofstream(path, std::ios::binary) << content;
}

std::string content_of(const std::string& path) { return kov::testing::read_file(path); }

// Changes the lock bound alone; the other options keep their defaults.
SharedFileOptions bound(Millis lock_bound)
{
    SharedFileOptions options;
    options.lock_bound = lock_bound;
    return options;
}

// These words go to the helper on its command line as well as into the printed test parameters, so
// they must stay the ones the helper understands.
const char* access_word(FileAccess access)
{
    return access == FileAccess::Read ? "r" : access == FileAccess::Write ? "w" : "rw";
}

const char* share_word(FileShare share) { return share == FileShare::Read ? "read" : "none"; }

// Real time, but it counts the sleeps, so a test knows when an open is
// waiting for a lock.
class CountingClock final : public Clock {
public:
    // Installs itself for the whole process, so the object has to outlive every thread that may
    // sleep through it. The tests declare it before the thread and join before it leaves scope.
    CountingClock() { set_clock_for_testing(this); }
    ~CountingClock() override { set_clock_for_testing(nullptr); }

    SystemTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(Millis duration) override
    {
        // Counted before the sleep begins, so the test can see a waiter while it is still asleep,
        // not after it has woken.
        ++m_sleeps;
        std::this_thread::sleep_for(duration);
    }
    std::chrono::nanoseconds real_timeout(Millis duration) const override { return duration; }

    // True once someone slept; gives up after 30 s so that a fault fails.
    bool wait_for_a_sleeper() const
    {
        // Sleeps through the standard library and not through sleep_for(), which would raise the
        // very count this loop watches.
        for (int i = 0; i < 30000 && m_sleeps == 0; ++i)
            std::this_thread::sleep_for(Millis(1));
        return m_sleeps > 0;
    }

private:
    // Atomic because the opening thread raises it while the test thread polls it.
    std::atomic<int> m_sleeps { 0 };
};

} // namespace

class SharedFileTest : public kov::testing::MachineTest {
protected:
    // The result is absolute, which matters because opening a relative path is refused.
    std::string at(const std::string& name) { return machine().install_root() + "/" + name; }

    // A helper process holding `path` open; it lets go once release() is called.
    ChildProcess hold(const std::string& path, FileAccess access, FileShare share, const std::string& expect = {})
    {
        // The helper takes its arguments by position: path, access, share, release file, and then
        // the expected content if there is one.
        std::vector<std::string> args { path, access_word(access), share_word(share), release_file() };
        if (!expect.empty())
            args.push_back(expect);
        auto holder = ChildProcess::start(helper_path("share_holder"), args);
        // Blocks until the helper reports that it has the file. Without this the test could open
        // the file first and see no conflict.
        EXPECT_EQ(holder.read_line(), "held");
        return holder;
    }
    // The mere existence of the file is the signal. There is one such name per test, so a single
    // call lets go every holder the test started.
    void release() { make_plain_file(release_file(), ""); }
    std::string release_file() { return at("release"); }
};

// One row of the table: the state before, and either the error or the outcome of the open. An
// empty error means that the open has to succeed.
struct DispositionCase {
    FileDisposition disposition;
    bool exists_before;
    std::optional<ErrorCode> error;
    const char* content_after; // nullptr: no file
    // Compared only when the open is expected to succeed.
    bool created;
};

// GoogleTest finds this by argument type and uses it to describe the row when a test fails.
void PrintTo(const DispositionCase& c, std::ostream* out)
{
    *out << "disposition " << int(c.disposition) << (c.exists_before ? " on a file" : " on nothing");
}

class Disposition : public SharedFileTest, public ::testing::WithParamInterface<DispositionCase> { };

TEST_P(Disposition, CreatesOpensAndEmptiesAsAsked)
{
    auto c = GetParam();
    auto path = at("file.log");
    if (c.exists_before)
        make_plain_file(path, "old");
    {
        // The handle lives in its own block, so it is gone before the content is checked below.
        auto file = SharedFile::open(path, FileAccess::ReadWrite, FileShare::None, c.disposition);
        if (c.error) {
            ASSERT_FALSE(file.ok());
            EXPECT_EQ(file.error().code, *c.error) << file.error().message;
        } else {
            ASSERT_TRUE(file.ok()) << file.error().message;
            EXPECT_EQ(file->created(), c.created);
        }
    }
    // A null pointer and an empty string mean different things here: no file at all, against a
    // file of no length.
    if (c.content_after)
        EXPECT_EQ(content_of(path), c.content_after);
    else
        EXPECT_FALSE(is_on_disk(path));
}

// Emptying a file does not count as creating it: CreateAlways on "old" leaves "" but reports
// created as false. The two rows that fail on a missing file also check that the attempt left none
// behind, and CreateNew on an existing file must leave "old" as it was.
INSTANTIATE_TEST_SUITE_P(Table, Disposition,
    ::testing::Values(
        DispositionCase { FileDisposition::OpenExisting, false, ErrorCode::NotFound, nullptr, false },
        DispositionCase { FileDisposition::OpenExisting, true, std::nullopt, "old", false },
        DispositionCase { FileDisposition::OpenAlways, false, std::nullopt, "", true },
        DispositionCase { FileDisposition::OpenAlways, true, std::nullopt, "old", false },
        DispositionCase { FileDisposition::CreateAlways, false, std::nullopt, "", true },
        DispositionCase { FileDisposition::CreateAlways, true, std::nullopt, "", false },
        DispositionCase { FileDisposition::CreateNew, false, std::nullopt, "", true },
        DispositionCase { FileDisposition::CreateNew, true, ErrorCode::AlreadyExists, "old", false },
        DispositionCase { FileDisposition::TruncateExisting, false, ErrorCode::NotFound, nullptr, false },
        DispositionCase { FileDisposition::TruncateExisting, true, std::nullopt, "", false }));

TEST_F(SharedFileTest, RefusesRelativePathsFoldersAndWritesWithoutWriteAccess)
{
    // OpenAlways would create the file if the path were accepted, so the check on the working
    // directory below shows that the refusal came first.
    auto relative = SharedFile::open("kovra-relative.log", FileAccess::Write, FileShare::None, FileDisposition::OpenAlways);
    EXPECT_EQ(relative.error().code, ErrorCode::InvalidArgument);
    EXPECT_FALSE(is_on_disk("kovra-relative.log"));
    EXPECT_EQ(SharedFile::open("", FileAccess::Read, FileShare::Read, FileDisposition::OpenAlways).error().code,
        ErrorCode::InvalidArgument);

    // A folder is an access error and not an invalid argument, since the path itself is well
    // formed.
    EXPECT_EQ(SharedFile::open(machine().install_root(), FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting)
                  .error()
                  .code,
        ErrorCode::AccessDenied);

    make_plain_file(at("read.log"), "keep");
    // CreateAlways may empty the file, which read access does not cover, so the combination is
    // turned down as an argument error.
    EXPECT_EQ(SharedFile::open(at("read.log"), FileAccess::Read, FileShare::None, FileDisposition::CreateAlways)
                  .error()
                  .code,
        ErrorCode::InvalidArgument);
    auto reader = SharedFile::open(at("read.log"), FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->append("more").error().code, ErrorCode::AccessDenied);
    EXPECT_EQ(reader->truncate(0).error().code, ErrorCode::AccessDenied);
    // Shows that neither the refused open nor the refused append and truncate changed a byte.
    EXPECT_EQ(*reader->read_all(), "keep");
}

// The content runs from 0123456789 to 01ab456789 after the write at offset 2, which leaves the
// position at 4. The append makes it 01ab456789XY, 12 bytes long. Three back from the end is
// offset 9, so the read yields 9XY, and cutting at 4 leaves 01ab.
TEST_F(SharedFileTest, ReadsWritesSeeksAndSetsTheEnd)
{
    auto file = SharedFile::open(at("data.bin"), FileAccess::ReadWrite, FileShare::None, FileDisposition::CreateNew);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write("0123456789").ok());
    ASSERT_TRUE(file->seek(2).ok());
    ASSERT_TRUE(file->write("ab").ok());
    EXPECT_EQ(*file->position(), 4u);
    ASSERT_TRUE(file->append("XY").ok());
    EXPECT_EQ(*file->size(), 12u);
    ASSERT_TRUE(file->seek(-3, SeekFrom::End).ok());
    // Zeroed so that the three bytes read are followed by a terminator and can be compared as a
    // string.
    char tail[8] = {};
    EXPECT_EQ(*file->read(tail, sizeof tail), 3u);
    EXPECT_STREQ(tail, "9XY");
    ASSERT_TRUE(file->truncate(4).ok());
    // read_all() returns the content from the start, although the read above had run to the end of
    // the file.
    EXPECT_EQ(*file->read_all(), "01ab");
    EXPECT_TRUE(file->sync().ok());
}

TEST_F(SharedFileTest, CreationTimeIsTheModificationTime)
{
    // The extra 1500 microseconds are one and a half milliseconds, so rounding to seconds or to
    // milliseconds would show up in the comparisons.
    auto stamp = SystemTime(std::chrono::seconds(1200000000)) + std::chrono::microseconds(1500);
    {
        auto file = SharedFile::open(at("m.msg"), FileAccess::Write, FileShare::None, FileDisposition::CreateNew);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write("message").ok());
        // Set after the write, because writing moves the modification time and would overwrite the
        // stamp.
        ASSERT_TRUE(file->set_creation_time(stamp).ok());
        EXPECT_EQ(*file->creation_time(), stamp);
    }
    // Asked by name once the handle is gone, so closing must not have moved the time either.
    EXPECT_EQ(*file_creation_time(at("m.msg")), stamp);
    auto later = stamp + std::chrono::hours(1);
    ASSERT_TRUE(set_file_creation_time(at("m.msg"), later).ok());
    EXPECT_EQ(*file_creation_time(at("m.msg")), later);
    EXPECT_EQ(set_file_creation_time(at("none"), later).error().code, ErrorCode::NotFound);
}

TEST_F(SharedFileTest, WaitsForTheLockUpToItsBoundOfSystemTime)
{
    FakeClock clock;
    set_clock_for_testing(&clock);
    auto first = SharedFile::open(at("x.log"), FileAccess::Write, FileShare::None, FileDisposition::OpenAlways);
    ASSERT_TRUE(first.ok());

    auto start = clock.steady_now();
    // Both handles belong to one process, so the lock has to hold between separate opens and not
    // just between processes.
    auto second = SharedFile::open(at("x.log"), FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting,
        bound(Millis(5000)));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, ErrorCode::Busy);
    EXPECT_NE(second.error().message.find(at("x.log")), std::string::npos);
    EXPECT_GE(clock.steady_now() - start, Millis(5000));
    // Allows an overshoot of 2 ms past the bound, which leaves room for the last pause between
    // attempts.
    EXPECT_LE(clock.steady_now() - start, Millis(5002));

    // A bound of zero means fail at once: the fake clock must not have moved at all.
    start = clock.steady_now();
    EXPECT_EQ(SharedFile::open(at("x.log"), FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting,
                  bound(Millis(0)))
                  .error()
                  .code,
        ErrorCode::Busy);
    EXPECT_EQ(clock.steady_now(), start);

    first->close();
    EXPECT_TRUE(SharedFile::open(at("x.log"), FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting,
        bound(Millis(0)))
                    .ok());
    set_clock_for_testing(nullptr);
}

// With a bound of zero the removal reports Busy and leaves the name in place while a reader is
// open. After the close the same call succeeds, and a second removal reports NotFound.
TEST_F(SharedFileTest, RemovingWaitsUntilNobodyHasTheFileOpen)
{
    make_plain_file(at("job.ipr"), "job");
    auto reader = SharedFile::open(at("job.ipr"), FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(remove_shared_file(at("job.ipr"), Millis(0)).error().code, ErrorCode::Busy);
    EXPECT_TRUE(is_on_disk(at("job.ipr")));
    reader->close();
    EXPECT_TRUE(remove_shared_file(at("job.ipr"), Millis(0)).ok());
    EXPECT_FALSE(is_on_disk(at("job.ipr")));
    EXPECT_EQ(remove_shared_file(at("job.ipr")).error().code, ErrorCode::NotFound);
}

TEST_F(SharedFileTest, AFileReplacedWhileWaitingIsOpenedAgainByName)
{
    auto path = at("History.log");
    make_plain_file(path, "old");
    auto holder = SharedFile::open(path, FileAccess::Write, FileShare::None, FileDisposition::OpenExisting);
    ASSERT_TRUE(holder.ok());

    CountingClock clock;
    // A starting value for the thread to replace; its message would show that the open never
    // delivered a result.
    Result<SharedFile> waiter = make_error(ErrorCode::Io, "not run");
    std::thread thread([&] {
        waiter = SharedFile::open(path, FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting,
            bound(Millis(30000)));
    });
    // The rename must come after the waiter has found the old file locked. Done earlier, the
    // waiter would simply open the new file and the test would prove nothing.
    EXPECT_TRUE(clock.wait_for_a_sleeper());
    // While the waiter waits, a new file takes the name of the one it waits for.
    make_plain_file(path + ".new", "new");
    // The rename gives the name to another file while the holder still has the old one locked.
    // Closing the holder then frees a file that no longer has this name.
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    holder->close();
    thread.join();
    ASSERT_TRUE(waiter.ok()) << waiter.error().message;
    // Reading "old" here would mean that the waiter kept the file it first opened instead of
    // looking the name up again.
    EXPECT_EQ(*waiter->read_all(), "new");
}

TEST_F(SharedFileTest, AForkedCopyCannotUseItsParentsFile)
{
    auto file = SharedFile::open(at("f.log"), FileAccess::Write, FileShare::None, FileDisposition::OpenAlways);
    ASSERT_TRUE(file.ok());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child answers through its exit status alone, 0 when the append was refused, because an
    // expectation failing in it would not reach the parent's results. It leaves by _exit so that
    // it does not run the rest of the test program.
    if (pid == 0) {
        bool refused = !file->append("from the copy\n").ok();
        file->close();
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The copy closing its descriptor left the parent's lock in place.
    EXPECT_EQ(SharedFile::open(at("f.log"), FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting,
                  bound(Millis(0)))
                  .error()
                  .code,
        ErrorCode::Busy);
    EXPECT_TRUE(file->append("from the parent\n").ok());
    // Only the parent's line is there, so nothing the child tried reached the file.
    EXPECT_EQ(content_of(at("f.log")), "from the parent\n");
}

// The held pair is what the helper opens with; the other pair and the disposition are what the
// test then asks for. Where opens is false, the error must be Busy.
struct ShareCase {
    FileAccess held_access;
    FileShare held_share;
    FileAccess access;
    FileShare share;
    FileDisposition disposition;
    bool opens;
};

void PrintTo(const ShareCase& c, std::ostream* out)
{
    *out << access_word(c.held_access) << "/" << share_word(c.held_share) << " held, " << access_word(c.access) << "/"
         << share_word(c.share) << " disposition " << int(c.disposition);
}

class ShareAcrossProcesses : public SharedFileTest, public ::testing::WithParamInterface<ShareCase> { };

TEST_P(ShareAcrossProcesses, OpensOrFailsBusyWithoutTouchingTheFile)
{
    auto c = GetParam();
    auto path = at("shared.log");
    make_plain_file(path, "original");
    auto holder = hold(path, c.held_access, c.held_share);

    // The short bound keeps the refused rows quick, as each of them waits it out in full.
    auto file = SharedFile::open(path, c.access, c.share, c.disposition, bound(Millis(50)));
    if (c.opens) {
        EXPECT_TRUE(file.ok()) << file.error().message;
    } else {
        ASSERT_FALSE(file.ok());
        EXPECT_EQ(file.error().code, ErrorCode::Busy) << file.error().message;
        // Matters most for the dispositions that empty a file: they may do so only after they have
        // the lock.
        EXPECT_EQ(content_of(path), "original");
    }
    // Must come before the wait, or the helper would go on holding the file and never exit.
    release();
    EXPECT_EQ(holder.wait(), 0);
}

using A = FileAccess;
using S = FileShare;
using D = FileDisposition;
// Each side's access has to be allowed by the other side's share. Since the widest share here is
// Read, only two readers that both share Read fit together. A holder that writes and shares Read
// still keeps out a reader, whose own share does not allow writing.
INSTANTIATE_TEST_SUITE_P(Table, ShareAcrossProcesses,
    ::testing::Values(
        ShareCase { A::Read, S::Read, A::Read, S::Read, D::OpenExisting, true },
        ShareCase { A::Read, S::Read, A::Read, S::None, D::OpenExisting, false },
        ShareCase { A::Read, S::Read, A::Write, S::Read, D::OpenAlways, false },
        ShareCase { A::Read, S::Read, A::Write, S::None, D::CreateAlways, false },
        ShareCase { A::Read, S::Read, A::ReadWrite, S::None, D::TruncateExisting, false },
        ShareCase { A::Read, S::None, A::Read, S::Read, D::OpenExisting, false },
        ShareCase { A::Write, S::Read, A::Read, S::Read, D::OpenExisting, false },
        ShareCase { A::ReadWrite, S::None, A::Write, S::None, D::OpenAlways, false }));

TEST_F(SharedFileTest, AWriterWaitsForAReaderAndGetsInOnceItLetsGo)
{
    auto path = at("Ahistory.log");
    make_plain_file(path, "line one\n");
    // The reader checks before it lets go that nobody emptied the file under it.
    auto reader = hold(path, FileAccess::Read, FileShare::Read, "line one\n");

    CountingClock clock;
    Result<SharedFile> writer = make_error(ErrorCode::Io, "not run");
    std::thread thread([&] {
        // CreateAlways empties the file, so doing that before the lock is granted would break the
        // reader's content check.
        writer = SharedFile::open(path, FileAccess::Write, FileShare::None, FileDisposition::CreateAlways,
            bound(Millis(30000)));
    });
    EXPECT_TRUE(clock.wait_for_a_sleeper());
    release();
    thread.join();
    // An exit status of 0 includes the helper's own check that its content was still "line one".
    EXPECT_EQ(reader.wait(), 0);
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    ASSERT_TRUE(writer->write("line two\n").ok());
    writer->close();
    EXPECT_EQ(content_of(path), "line two\n");
}

TEST_F(SharedFileTest, AHolderThatDiesFreesTheFile)
{
    auto path = at("Error.log");
    auto holder = hold(path, FileAccess::Write, FileShare::None);
    // Proves that the helper really blocks the file, so the success further down can be put down
    // to its death.
    EXPECT_EQ(SharedFile::open(path, FileAccess::Write, FileShare::None, FileDisposition::OpenAlways, bound(Millis(50)))
                  .error()
                  .code,
        ErrorCode::Busy);
    holder.kill(SIGKILL);
    // Once the helper has been reaped, the kernel has closed its descriptors and the lock has gone
    // with them. The status is ignored, as a killed process has no clean one.
    holder.wait();
    EXPECT_TRUE(
        SharedFile::open(path, FileAccess::Write, FileShare::None, FileDisposition::OpenAlways, bound(Millis(50))).ok());
}

TEST_F(SharedFileTest, AppendersInSeveralProcessesNeverInterleaveWithinALine)
{
    auto path = at("History.log");
    const int per_process = 200;
    const std::vector<std::string> tags { "alpha", "bravo", "charlie", "delta" };
    std::vector<ChildProcess> appenders;
    // All helpers are started before any is waited for, so that their appends overlap.
    for (auto& tag : tags)
        appenders.push_back(
            ChildProcess::start(helper_path("line_appender"), { path, tag, std::to_string(per_process) }));
    for (auto& appender : appenders)
        EXPECT_EQ(appender.wait(), 0);

    // The next number expected from each tag. A new key starts at 0, and each process must appear
    // in its own order, while lines of different processes may mix freely.
    std::map<std::string, int> next_seq;
    std::istringstream lines(content_of(path));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        std::istringstream fields(line);
        std::string tag, filler;
        int seq = -1;
        size_t length = 0;
        // A line holds a tag, a sequence number, a length and that many copies of the tag's first
        // letter, such as "alpha 0 5 aaaaa". A line cut short or mixed with another breaks at
        // least one of these.
        fields >> tag >> seq >> length >> filler;
        ASSERT_TRUE(std::find(tags.begin(), tags.end(), tag) != tags.end()) << "line " << count << " is torn";
        EXPECT_EQ(seq, next_seq[tag]++) << "line " << count;
        EXPECT_EQ(filler, std::string(length, tag[0])) << "line " << count << " is torn";
    }
    // Four tags of 200 lines make 800, so an append that was lost is noticed as well.
    EXPECT_EQ(count, per_process * int(tags.size()));
}
