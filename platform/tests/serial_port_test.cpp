/*
 * Checks how serial ports are listed and how two kinds of port behave, with a machine fixture set
 * up anew for each test. The listing test builds small sysfs and device trees on disk and compares
 * what is found with what is expected. The kernel tests hold the master end of a pseudo-terminal,
 * open its slave end as the port and inspect the terminal settings through a descriptor of their
 * own. The scripted tests point the profile at a text file and rewrite that file, sometimes while
 * a port is open, to steer what the port answers. Claims on a port are also tried from a helper
 * process.
 */
#include "platform/serial_port.h"

#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace kov::platform;
using kov::testing::run_helper;

namespace {

std::vector<std::string> names_of(const SerialPortList& list)
{
    // Keeps only what follows the last slash. A name without a slash stays whole, because rfind
    // then returns npos and npos + 1 wraps to 0.
    std::vector<std::string> names;
    for (const auto& entry : list.entries())
        names.push_back(entry.name.substr(entry.name.rfind('/') + 1));
    return names;
}

} // namespace

class SerialPortListTest : public kov::testing::MachineTest { };

TEST_F(SerialPortListTest, PortsComeInKernelNameOrderAndOnlyWithHardware)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> sysfs; // entry, its "type" ("" none)
        std::vector<std::string> expected;
    };
    // The rows are given out of order on purpose, so the order on disk cannot pass for sorting.
    // Text order would put ttyUSB10 before ttyUSB2, while the expected lists compare the numbers.
    const std::vector<Case> cases {
        { "a ttyS without a UART is left out",
            { { "ttyS0", "4" }, { "ttyS1", "0" }, { "ttyS2", "" }, { "ttyS3", "4" } }, { "ttyS0", "ttyS3" } },
        { "ttyS, then ttyUSB, then ttyACM",
            { { "ttyACM0", "" }, { "ttyUSB0", "" }, { "ttyS0", "4" }, { "tty0", "" }, { "console", "" } },
            { "ttyS0", "ttyUSB0", "ttyACM0" } },
        { "gaps in the numbers",
            { { "ttyUSB3", "" }, { "ttyUSB0", "" }, { "ttyACM7", "" } }, { "ttyUSB0", "ttyUSB3", "ttyACM7" } },
        { "two-digit numbers after one-digit ones",
            { { "ttyUSB10", "" }, { "ttyUSB2", "" }, { "ttyS11", "4" }, { "ttyS9", "4" } },
            { "ttyS9", "ttyS11", "ttyUSB2", "ttyUSB10" } },
    };
    int index = 0;
    for (const auto& test : cases) {
        // Each case gets its own tree (case0, case1 and so on), so entries of an earlier case
        // cannot show up in a later one.
        const std::string base = machine().root() + "/case" + std::to_string(index++);
        std::filesystem::create_directories(base + "/sys");
        std::filesystem::create_directories(base + "/dev");
        for (const auto& [entry, type] : test.sysfs) {
            std::filesystem::create_directories(base + "/sys/" + entry);
            // An empty type means no type file at all, which differs from a file holding 0. In the
            // first case ttyS2 lacks the file and ttyS1 holds 0, and both are left out; ttyUSB and
            // ttyACM entries are listed without one.
            if (!type.empty())
                std::ofstream(base + "/sys/" + entry + "/type") << type << "\n";
            std::ofstream(base + "/dev/" + entry) << "";
        }
        auto list = SerialPortList::kernel(base + "/sys", base + "/dev");
        EXPECT_EQ(names_of(list), test.expected) << test.what;
        // Stops the test before port(1) is dereferenced on an empty list. Positions count from 1,
        // so with two expected names port(2) is the last and both port(3) and port(0) give null.
        ASSERT_FALSE(list.entries().empty());
        EXPECT_EQ(list.port(1)->device, base + "/dev/" + test.expected.front()) << "COM1 is the first entry";
        EXPECT_EQ(list.port(int(test.expected.size()) + 1), nullptr);
        EXPECT_EQ(list.port(0), nullptr);
    }
}

// The kernel back-end on a pseudo-terminal: it has settings but no modem lines.
class KernelSerialPortTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // O_NOCTTY keeps the terminal from becoming the controlling one of the test process, and
        // O_CLOEXEC keeps the master out of the helper it starts.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_master, 0);
        // The slave can be opened only after grantpt and unlockpt, in this order.
        ASSERT_EQ(::grantpt(m_master), 0);
        ASSERT_EQ(::unlockpt(m_master), 0);
        // ptsname may return a static buffer that a later call overwrites, so the path is copied
        // into a string.
        m_device = ::ptsname(m_master);
    }
    void TearDown() override
    {
        ::close(m_master);
        MachineTest::TearDown();
    }

    // Stays -1 if no terminal could be had. TearDown runs even after a failed SetUp, and close(-1)
    // then just returns an error.
    int m_master { -1 };
    std::string m_device;
};

TEST_F(KernelSerialPortTest, AHeldPortCannotBeOpenedAgainAlsoFromAnotherProcess)
{
    auto held = open_kernel_serial_port(m_device);
    ASSERT_TRUE(held.ok()) << held.error().message;

    auto second = open_kernel_serial_port(m_device);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, ErrorCode::Busy);
    // A second process shares no memory with this one, so its refusal shows that the claim is
    // visible outside the process that holds it.
    auto [status, output] = run_helper("serial_opener", { m_device });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(output, "error busy\n");

    // The held object is still alive here, so it is close() and not destruction that frees the
    // port.
    ASSERT_TRUE((*held)->close().ok());
    auto again = open_kernel_serial_port(m_device);
    EXPECT_TRUE(again.ok()) << "a closed port is free";
}

TEST_F(KernelSerialPortTest, TheKeptLineStateComesBackAndModemCallsFailCleanly)
{
    // Settings belong to the terminal and not to a descriptor, so this one sees what the port
    // changes and still works after the port is closed.
    int slave = ::open(m_device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios before {};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    // The character size is a field of several bits, so it is cleared first: OR-ing CS7 into CS8
    // would leave CS8.
    before.c_cflag = (before.c_cflag & ~tcflag_t(CSIZE)) | CS7 | PARENB;
    before.c_iflag |= IXON | IXOFF;
    before.c_cc[VMIN] = 3;
    before.c_cc[VTIME] = 7;
    ::cfsetispeed(&before, B9600);
    ::cfsetospeed(&before, B9600);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &before), 0);
    // tcsetattr reports success if it could make even one of the changes, so the baseline is read
    // back as the terminal really holds it. The comparison at the end relies on this.
    ASSERT_EQ(::tcgetattr(slave, &before), 0);

    auto port = open_kernel_serial_port(m_device);
    ASSERT_TRUE(port.ok()) << port.error().message;
    // Must come before set_lines, which overwrites the settings that are to be kept.
    ASSERT_TRUE((*port)->save_state().ok());
    EXPECT_FALSE((*port)->set_lines(true, false).ok()) << "no DTR on a pseudo-terminal";
    termios driven {};
    ASSERT_EQ(::tcgetattr(slave, &driven), 0);
    EXPECT_EQ(::cfgetospeed(&driven), speed_t(B110)) << "the settings were written before the lines failed";
    EXPECT_EQ(driven.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD), tcflag_t(CS8 | CLOCAL | CREAD));
    EXPECT_EQ(driven.c_iflag & (IXON | IXOFF | IXANY), tcflag_t(0));
    auto inputs = (*port)->read_inputs();
    EXPECT_FALSE(inputs.ok()) << "no modem status on a pseudo-terminal";

    // Has to succeed although set_lines failed, since that call had already changed the settings.
    ASSERT_TRUE((*port)->restore_state().ok());
    ASSERT_TRUE((*port)->close().ok());
    termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the kept state came back byte for byte";
    ::close(slave);
}

// The scripted back-end, as the profile chooses it.
class ScriptedSerialPortTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        m_script = machine().root() + "/serial-script";
        m_record = machine().root() + "/serial-record";
        // Needs m_script to be set, and puts a script in place before the profile names it.
        write_script("");
        machine().write_profile("serial_backend = scripted\nserial_script = " + m_script + "\nserial_record = "
            + m_record + "\n");
    }

    // Replaces the script whole, as an editor would.
    void write_script(const std::string& text, mode_t mode = 0644)
    {
        // The new text is written beside the script and renamed over it, so a reader meets either
        // the old script or the new one, never half of one. The mode is set before the rename, and
        // by chmod because the umask would trim a creation mode.
        const std::string next = m_script + ".new";
        std::ofstream(next, std::ios::trunc) << text;
        ::chmod(next.c_str(), mode);
        std::filesystem::rename(next, m_script);
    }

    // Returns null after a recorded failure, since gtest's ASSERT macros need a function returning
    // void. Callers therefore assert the pointer themselves.
    std::unique_ptr<SerialPort> open(const std::string& name)
    {
        auto port = open_serial_port({ name, name });
        EXPECT_TRUE(port.ok()) << port.error().message;
        return port.ok() ? std::move(*port) : nullptr;
    }

    std::string m_script;
    std::string m_record;
};

TEST_F(ScriptedSerialPortTest, EachInputFollowsItsWiringInBothPhases)
{
    struct Case {
        const char* wiring;
        bool level_dtr_on;  // DTR on and RTS off
        bool level_rts_on;  // DTR off and RTS on
    };
    const Case cases[] = { { "dtr", true, false }, { "rts", false, true }, { "high", true, true }, { "low", false, false } };
    for (const auto& test : cases) {
        const std::string w = test.wiring;
        // All four inputs get the same word, so one flag describes the whole reading. With "dtr",
        // DTR on and RTS off reads four times true, and the opposite levels read four times false.
        write_script("/dev/ttyS0 " + w + " " + w + " " + w + " " + w + "\n");
        auto port = open("/dev/ttyS0");
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->set_lines(true, false).ok());
        auto first = port->read_inputs();
        ASSERT_TRUE(first.ok());
        const bool a = test.level_dtr_on;
        EXPECT_EQ(*first, (ModemInputs { a, a, a, a })) << test.wiring;
        ASSERT_TRUE(port->set_lines(false, true).ok());
        auto second = port->read_inputs();
        ASSERT_TRUE(second.ok());
        const bool b = test.level_rts_on;
        EXPECT_EQ(*second, (ModemInputs { b, b, b, b })) << test.wiring;
    }
}

TEST_F(ScriptedSerialPortTest, TheScriptListsItsPortsAndIsReadAgainWhileAPortIsOpen)
{
    write_script("# two ports\n/dev/ttyS0 dtr rts high low\n\n/dev/ttyUSB0 low low low low\n");
    auto list = SerialPortList::machine();
    ASSERT_EQ(list.entries().size(), 2u);
    EXPECT_EQ(list.port(2)->name, "/dev/ttyUSB0");

    auto port = open("/dev/ttyS0");
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->set_lines(true, false).ok());
    // With DTR on and RTS off, the words dtr rts high low read true, false, true, false.
    EXPECT_EQ(*port->read_inputs(), (ModemInputs { true, false, true, false }));
    // The lines are not set again: DTR is still on from before, so the last two inputs turn true
    // under the new wiring.
    write_script("/dev/ttyS0 low low dtr dtr\n");
    EXPECT_EQ(*port->read_inputs(), (ModemInputs { false, false, true, true })) << "the changed script holds";
}

TEST_F(ScriptedSerialPortTest, FailureWordsFailTheirCalls)
{
    write_script("/dev/ttyS0 dtr dtr dtr dtr open-fails\n/dev/ttyS1 dtr dtr dtr dtr status-fails\n"
                 "/dev/ttyS2 dtr dtr dtr dtr set-fails\n");
    // Called directly because the fixture's open() would record the expected failure as a test
    // failure.
    EXPECT_FALSE(open_serial_port({ "/dev/ttyS0", "/dev/ttyS0" }).ok());
    EXPECT_FALSE(open_serial_port({ "/dev/ttyS9", "/dev/ttyS9" }).ok()) << "not in the script";

    auto status_fails = open("/dev/ttyS1");
    ASSERT_TRUE(status_fails);
    EXPECT_TRUE(status_fails->set_lines(true, false).ok());
    EXPECT_FALSE(status_fails->read_inputs().ok());

    auto set_fails = open("/dev/ttyS2");
    ASSERT_TRUE(set_fails);
    ASSERT_TRUE(set_fails->save_state().ok());
    EXPECT_FALSE(set_fails->set_lines(true, false).ok());
    EXPECT_FALSE(set_fails->restore_state().ok());
    EXPECT_TRUE(set_fails->close().ok());
    // set_fails is still in scope, so the name was freed by close() even though the restore before
    // it failed.
    EXPECT_TRUE(open("/dev/ttyS2")) << "a port whose restore failed is free once closed";
}

TEST_F(ScriptedSerialPortTest, AStalledStatusReadReturnsOnceTheScriptChanges)
{
    write_script("/dev/ttyS0 dtr low low low status-stalls\n");
    auto port = open("/dev/ttyS0");
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->set_lines(true, false).ok());
    // The async policy forces a separate thread; a deferred read would run only inside get(),
    // after the script had changed. If the thread starts late and sees the new script at once, the
    // result is the same.
    auto read = std::async(std::launch::async, [&] { return port->read_inputs(); });
    // The read cannot return before the script changes: nothing else ends it.
    write_script("/dev/ttyS0 dtr low low high\n");
    auto inputs = read.get();
    ASSERT_TRUE(inputs.ok()) << inputs.error().message;
    EXPECT_EQ(*inputs, (ModemInputs { true, false, false, true }));
}

TEST_F(ScriptedSerialPortTest, AScriptOthersMayWriteIsNotUsed)
{
    // The text is the same in both halves and only the mode differs, so the write permission for
    // others alone decides whether the script counts.
    write_script("/dev/ttyS0 dtr dtr dtr dtr\n", 0666);
    EXPECT_TRUE(SerialPortList::machine().entries().empty());
    EXPECT_FALSE(open_serial_port({ "/dev/ttyS0", "/dev/ttyS0" }).ok());
    write_script("/dev/ttyS0 dtr dtr dtr dtr\n", 0644);
    EXPECT_EQ(SerialPortList::machine().entries().size(), 1u);
}

TEST_F(ScriptedSerialPortTest, PortsAreExclusiveAcrossProcessesAndRecordTheirUse)
{
    write_script("/dev/ttyS0 dtr dtr dtr dtr\n/dev/ttyS1 rts rts rts rts\n");
    auto held = open("/dev/ttyS0");
    ASSERT_TRUE(held);
    auto [busy_status, busy_output] = run_helper("serial_opener", { "/dev/ttyS0" });
    EXPECT_EQ(busy_output, "error busy\n");

    auto [status, output] = run_helper("serial_opener", { "/dev/ttyS1" });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "opened\nclosed\n");
    // The held port shows only its open, as it is neither set nor closed by now, and the refused
    // attempt leaves no line. For ttyS1 the restore comes before the close and puts both lines
    // back to 0.
    EXPECT_EQ(kov::testing::read_file(m_record),
        "open /dev/ttyS0\n"
        "open /dev/ttyS1\n"
        "set /dev/ttyS1 dtr=1 rts=0\n"
        "restore /dev/ttyS1 dtr=0 rts=0\n"
        "close /dev/ttyS1\n");
}
