/*
 * Lists a machine's serial ports and opens them to drive DTR and RTS and read the four modem
 * inputs. The profile's back-end setting, asked at each listing and each open, chooses between
 * real terminals and ports described by a script. An open takes an exclusive lock before it hands
 * out the port object, which then owns the descriptor until it is closed or destroyed. Callers
 * save the state before they set the lines, since a restore without a save does nothing. The
 * scripted port keeps its outputs in memory, works out its inputs from them and follows changes of
 * the script while open.
 */
#include "platform/serial_port.h"

#include "platform/component.h"
#include "platform/machine.h"
#include "platform/profile.h"
#include "platform/profile_files.h"
#include "platform/runtime_folder.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kov::platform {

namespace {

// ---------------------------------------------------------------- kernel list

struct KernelPortName {
    int family; // ttyS, ttyUSB, ttyACM in this order
    long number;
};

// Splits a name such as "ttyUSB12" into family 1 and number 12. "ttyS" without digits and "ttyS1a"
// match no family and give nothing.
std::optional<KernelPortName> kernel_port_name(const std::string& name)
{
    static constexpr std::array<const char*, 3> kFamilies { "ttyS", "ttyUSB", "ttyACM" };
    for (size_t family = 0; family < kFamilies.size(); ++family) {
        const std::string prefix = kFamilies[family];
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        // At most six digits, so that std::stol below cannot overflow and throw.
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 6)
            continue;
        return KernelPortName { int(family), std::stol(digits) };
    }
    return std::nullopt;
}

// A ttyS line exists for every possible legacy port; only those whose UART
// type is not 0 ("unknown") have hardware behind them.
bool has_uart(const std::string& sysfs_entry)
{
    // A type file that is missing or empty counts as no hardware.
    std::ifstream in(sysfs_entry + "/type");
    std::string type;
    if (!(in >> type))
        return false;
    return type != "0";
}

// lstat does not follow a symbolic link, so one whose target is gone still exists here.
bool exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// ------------------------------------------------------------- the script

enum class Wiring { Dtr, Rts, High, Low };

// One line of the script: a name, what each of the four inputs follows, then optional failure
// words. An input copies DTR or RTS, or stays high or low.
struct ScriptedPortDescription {
    std::string name;
    std::array<Wiring, 4> inputs {}; // DSR, RLSD, CTS, RING
    bool open_fails { false };
    bool status_fails { false };
    bool set_fails { false };
    bool status_stalls { false };
};

// What identifies one version of the script file.
struct ScriptVersion {
    bool present { false };
    dev_t device { 0 };
    ino_t inode { 0 };
    off_t size { 0 };
    int64_t modified_ns { 0 };
    bool operator==(const ScriptVersion&) const = default;
};

// An empty path or a missing file gives the default version, so two looks at a missing script
// compare equal, while its appearing or vanishing counts as a change.
ScriptVersion script_version(const std::string& path)
{
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return {};
    // The device and inode show a file put in the old one's place; size and time in nanoseconds
    // show one rewritten where it is.
    return { true, info.st_dev, info.st_ino, info.st_size,
        int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec };
}

std::optional<Wiring> wiring_of(const std::string& word)
{
    if (word == "dtr")
        return Wiring::Dtr;
    if (word == "rts")
        return Wiring::Rts;
    if (word == "high")
        return Wiring::High;
    if (word == "low")
        return Wiring::Low;
    return std::nullopt;
}

// Reads the script when root owns it and nobody else may write it, as the
// profile is read; anything else describes no port.
Result<std::vector<ScriptedPortDescription>> read_script(const std::string& path)
{
    if (path.empty())
        return make_error(ErrorCode::NotFound, "the profile names no serial_script");
    const std::string text = KOV_TRY(read_trusted_file(path, "serial script"));

    std::vector<ScriptedPortDescription> ports;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream words(line);
        ScriptedPortDescription port;
        if (!(words >> port.name) || port.name[0] == '#')
            continue;
        // One bad line refuses the whole script. Ports are numbered by position, so skipping a
        // line would move each later port down by one.
        auto bad = [&](const std::string& why) {
            return make_error(ErrorCode::InvalidArgument, "serial script " + path + " line " + std::to_string(number) + ": " + why);
        };
        // The inputs are positional and all four are required; a failure word given too early is
        // refused as unknown wiring.
        for (auto& input : port.inputs) {
            std::string word;
            if (!(words >> word))
                return bad("four inputs expected");
            auto wiring = wiring_of(word);
            if (!wiring)
                return bad("unknown wiring " + word);
            input = *wiring;
        }
        std::string word;
        while (words >> word) {
            if (word == "open-fails")
                port.open_fails = true;
            else if (word == "status-fails")
                port.status_fails = true;
            else if (word == "set-fails")
                port.set_fails = true;
            else if (word == "status-stalls")
                port.status_stalls = true;
            else
                return bad("unknown word " + word);
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

// Logs why the script cannot be used before passing the error on, as both callers turn it into an
// empty answer.
Result<std::vector<ScriptedPortDescription>> read_machine_script()
{
    auto ports = read_script(profile().serial_script);
    if (!ports)
        component_log("scripted serial ports: " + ports.error().message);
    return ports;
}

// The first line with the name wins. A script with an error and a script without the port look the
// same to the caller.
std::optional<ScriptedPortDescription> scripted_port(const std::string& name)
{
    auto ports = read_machine_script();
    if (!ports)
        return std::nullopt;
    for (auto& port : *ports) {
        if (port.name == name)
            return port;
    }
    return std::nullopt;
}

// One line to the record file, whole even with several writers.
void record(const std::string& line)
{
    append_record_line(profile().serial_record, line);
}

std::string lines_text(bool dtr, bool rts)
{
    return std::string(" dtr=") + (dtr ? "1" : "0") + " rts=" + (rts ? "1" : "0");
}

// A scripted port is held through a lock file of its own in the machine's
// runtime folder, so that its holders exclude each other as on a device.
Result<UniqueFd> lock_scripted_port(const std::string& name)
{
    auto folder = open_runtime_folder(machine().runtime_dir + "/serial", FolderSharing::RootOnly, FolderCreation::IfMissing);
    if (!folder)
        return folder.error();
    std::string file = name;
    // A slash would make openat leave the folder or look for a subfolder, so "/dev/ttyS0" is
    // locked through "_dev_ttyS0.lock".
    std::replace(file.begin(), file.end(), '/', '_');
    UniqueFd fd(::openat(folder->get(), (file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return Error::from_errno("lock of " + name);
    // The lock belongs to this one open of the file, so a second open of the port is refused even
    // within the same process. It does not wait for the holder.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return make_error(ErrorCode::Busy, name + " is held by another program");
        return Error::from_errno("lock of " + name);
    }
    // The descriptor carries the lock: whoever owns it holds the port, and closing it lets the
    // port go. The file itself stays.
    return fd;
}

// How long a stalled status read waits at most for the script to change.
constexpr auto kStallBound = std::chrono::seconds(120);
// How often a stalled read looks at the script's version, which bounds how late it notices a
// change.
constexpr auto kStallPoll = std::chrono::milliseconds(5);

// A port whose outputs are two booleans, both low after opening. A valid `m_lock` means the port
// is open.
class ScriptedSerialPort final : public SerialPort {
public:
    ScriptedSerialPort(std::string name, UniqueFd lock)
        : m_name(std::move(name))
        , m_lock(std::move(lock))
    {
    }
    // After an explicit close() the lock is no longer valid, so the record gets a single "close"
    // for each open.
    ~ScriptedSerialPort() override
    {
        if (m_lock.valid())
            (void)close();
    }

    Status save_state() override
    {
        // Only memory is read here, so the script has no way to make a save fail. A later save
        // replaces an earlier one.
        m_saved = std::make_pair(m_dtr, m_rts);
        return {};
    }

    Status set_lines(bool dtr, bool rts) override
    {
        // Both refusals come before the levels change, so a failed call leaves the outputs and the
        // record file as they were.
        auto port = current();
        if (!port)
            return make_error(ErrorCode::NotFound, m_name + " is no longer in the serial script");
        if (port->set_fails)
            return make_error(ErrorCode::Io, "the script fails setting the lines of " + m_name);
        m_dtr = dtr;
        m_rts = rts;
        record("set " + m_name + lines_text(dtr, rts));
        return {};
    }

    Result<ModemInputs> read_inputs() override
    {
        auto port = current();
        // The limit is set once for the whole call, so script changes that keep the port stalled
        // do not extend it.
        const auto give_up = std::chrono::steady_clock::now() + kStallBound;
        while (port && port->status_stalls) {
            // Returns once the script changes, as a driver that hangs would
            // when it comes back.
            const ScriptVersion stalled = script_version(profile().serial_script);
            // Recorded after the version was taken: whoever waits for "stall" and then edits the
            // script changes it against `stalled`, so the loop below sees it.
            record("stall " + m_name);
            while (script_version(profile().serial_script) == stalled) {
                if (std::chrono::steady_clock::now() > give_up)
                    return make_error(ErrorCode::TimedOut, "the status read of " + m_name + " stalled");
                std::this_thread::sleep_for(kStallPoll);
            }
            // The new script decides again. If it still says status-stalls, another "stall" is
            // recorded and the wait starts over; if the port is gone, the read ends with NotFound.
            port = current();
        }
        if (!port)
            return make_error(ErrorCode::NotFound, m_name + " is no longer in the serial script");
        if (port->status_fails)
            return make_error(ErrorCode::Io, "the script fails the status read of " + m_name);
        // With the wiring "dtr rts high low", DTR high and RTS low, the inputs read DSR high,
        // carrier low, CTS high and ring low.
        auto level = [&](Wiring wiring) {
            switch (wiring) {
            case Wiring::Dtr: return m_dtr;
            case Wiring::Rts: return m_rts;
            case Wiring::High: return true;
            case Wiring::Low: return false;
            }
            return false;
        };
        return ModemInputs { level(port->inputs[0]), level(port->inputs[1]), level(port->inputs[2]), level(port->inputs[3]) };
    }

    Status restore_state() override
    {
        if (!m_saved)
            return {};
        // Unlike set_lines(), this also works for a port that has left the script; only set-fails
        // stops it.
        auto port = current();
        if (port && port->set_fails)
            return make_error(ErrorCode::Io, "the script fails setting the lines of " + m_name);
        m_dtr = m_saved->first;
        m_rts = m_saved->second;
        record("restore " + m_name + lines_text(m_dtr, m_rts));
        return {};
    }

    Status close() override
    {
        // A second close is an error and records nothing.
        if (!m_lock.valid())
            return make_error(ErrorCode::InvalidArgument, m_name + " is not open");
        // Released before it is recorded: whoever reads "close" in the record
        // may open the port at once.
        m_lock.reset();
        record("close " + m_name);
        return {};
    }

private:
    // The port's line of the script as it is now (read again when it changed).
    std::optional<ScriptedPortDescription> current()
    {
        // The version is taken before the script is read. If the file changes in between, the
        // older version is kept and the next call reads again. A port that was not found is also
        // looked up afresh at each call.
        const ScriptVersion version = script_version(profile().serial_script);
        if (!m_description || !(version == m_version)) {
            m_version = version;
            m_description = scripted_port(m_name);
        }
        return m_description;
    }

    std::string m_name;
    UniqueFd m_lock;
    bool m_dtr { false };
    bool m_rts { false };
    std::optional<std::pair<bool, bool>> m_saved;
    ScriptVersion m_version;
    std::optional<ScriptedPortDescription> m_description;
};

Result<std::unique_ptr<SerialPort>> open_scripted_port(const std::string& name)
{
    auto port = scripted_port(name);
    if (!port)
        return make_error(ErrorCode::NotFound, name + " is not in the serial script");
    // Decided before the lock is taken, so an open that the script fails neither blocks another
    // program nor appears in the record.
    if (port->open_fails)
        return make_error(ErrorCode::Io, "the script fails the open of " + name);
    auto lock = lock_scripted_port(name);
    if (!lock)
        return lock.error();
    // Recorded only once the lock is held, so "open" lines stand for opens that got the port.
    record("open " + name);
    return std::unique_ptr<SerialPort>(std::make_unique<ScriptedSerialPort>(name, std::move(*lock)));
}

// ------------------------------------------------------------ kernel port

int ioctl_retry(int fd, unsigned long request, void* argument)
{
    // Only a call interrupted by a signal is repeated; any other failure goes back to the caller
    // with errno still set.
    int rc;
    do {
        rc = ::ioctl(fd, request, argument);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Drives a real terminal. open_kernel_serial_port() has already locked the descriptor and set
// exclusive mode, and a valid `m_fd` means the port is open.
class KernelSerialPort final : public SerialPort {
public:
    KernelSerialPort(std::string device, UniqueFd fd)
        : m_device(std::move(device))
        , m_fd(std::move(fd))
    {
    }
    ~KernelSerialPort() override
    {
        if (m_fd.valid())
            (void)close();
    }

    Status save_state() override
    {
        termios state {};
        if (::tcgetattr(m_fd.get(), &state) != 0)
            return Error::from_errno("tcgetattr " + m_device);
        m_saved = state;
        // A terminal without modem lines keeps only its settings.
        int lines = 0;
        // The else branch clears levels from an earlier save, so that restore_state() cannot mix
        // two saves.
        if (ioctl_retry(m_fd.get(), TIOCMGET, &lines) == 0)
            m_saved_lines = lines;
        else
            m_saved_lines.reset();
        return {};
    }

    Status set_lines(bool dtr, bool rts) override
    {
        termios state {};
        // Starts from the present settings, because tcsetattr writes the whole structure and flags
        // not named below should stay as they are.
        if (::tcgetattr(m_fd.get(), &state) != 0)
            return Error::from_errno("tcgetattr " + m_device);
        ::cfmakeraw(&state);
        // Goes beyond cfmakeraw, which leaves the second stop bit and hardware flow control alone.
        // With CRTSCTS on, the driver would move RTS by itself and disturb the level set below.
        state.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | ISTRIP | PARMRK | IGNPAR);
        state.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
        // CLOCAL makes the terminal ignore carrier detect, which is one of the inputs being
        // watched: without it, a falling carrier would hang up the port.
        state.c_cflag |= CS8 | CLOCAL | CREAD;
        // With both zero, a read returns at once with whatever has arrived, even if that is
        // nothing.
        state.c_cc[VMIN] = 0;
        state.c_cc[VTIME] = 0;
        ::cfsetispeed(&state, B110);
        ::cfsetospeed(&state, B110);
        if (::tcsetattr(m_fd.get(), TCSANOW, &state) != 0)
            return Error::from_errno("tcsetattr " + m_device);
        // The lines come after the settings, so the requested levels outlast anything tcsetattr
        // did to them. If RTS fails, DTR has already changed, so an error does not mean that
        // nothing happened.
        KOV_TRY(set_line(TIOCM_DTR, dtr));
        KOV_TRY(set_line(TIOCM_RTS, rts));
        return {};
    }

    Result<ModemInputs> read_inputs() override
    {
        int lines = 0;
        if (ioctl_retry(m_fd.get(), TIOCMGET, &lines) != 0)
            return Error::from_errno("TIOCMGET " + m_device);
        return ModemInputs { (lines & TIOCM_DSR) != 0, (lines & TIOCM_CAR) != 0, (lines & TIOCM_CTS) != 0,
            (lines & TIOCM_RNG) != 0 };
    }

    Status restore_state() override
    {
        if (!m_saved)
            return {};
        // Settings first and lines second, in the same order as set_lines().
        if (::tcsetattr(m_fd.get(), TCSANOW, &*m_saved) != 0)
            return Error::from_errno("tcsetattr " + m_device);
        // Only the DTR and RTS bits of the saved word are put back, as the inputs in it cannot be
        // set. A port whose levels could not be read gets its settings alone.
        if (m_saved_lines) {
            KOV_TRY(set_line(TIOCM_DTR, (*m_saved_lines & TIOCM_DTR) != 0));
            KOV_TRY(set_line(TIOCM_RTS, (*m_saved_lines & TIOCM_RTS) != 0));
        }
        return {};
    }

    Status close() override
    {
        if (!m_fd.valid())
            return make_error(ErrorCode::InvalidArgument, m_device + " is not open");
        (void)ioctl_retry(m_fd.get(), TIOCNXCL, nullptr);
        // Exclusive mode had to be cleared while the descriptor was open. release() gives the
        // descriptor up first, so that it is not closed a second time even when close fails;
        // closing also ends the flock.
        if (::close(m_fd.release()) != 0)
            return Error::from_errno("close " + m_device);
        return {};
    }

private:
    Status set_line(int line, bool on)
    {
        // These requests set or clear just the bits in `line`, so changing DTR leaves RTS alone
        // and needs no read beforehand.
        if (ioctl_retry(m_fd.get(), on ? TIOCMBIS : TIOCMBIC, &line) != 0)
            return Error::from_errno(std::string(on ? "TIOCMBIS " : "TIOCMBIC ") + m_device);
        return {};
    }

    std::string m_device;
    UniqueFd m_fd;
    std::optional<termios> m_saved;
    std::optional<int> m_saved_lines;
};

} // namespace

std::string com_port_name(int number)
{
    return "COM" + std::to_string(number);
}

SerialPortList SerialPortList::kernel(const std::string& sysfs_tty, const std::string& dev)
{
    SerialPortList list;
    // A folder that cannot be opened gives an empty list, the same as a machine without ports.
    DIR* folder = ::opendir(sysfs_tty.c_str());
    if (!folder)
        return list;
    // The family and number come first in the pair so that they decide the order. readdir has no
    // useful order, and sorting by name would put ttyS10 before ttyS2. From ttyUSB0, ttyS10 and
    // ttyS2 come COM1 = ttyS2, COM2 = ttyS10 and COM3 = ttyUSB0.
    std::vector<std::pair<std::pair<int, long>, std::string>> found;
    while (dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        auto kernel_name = kernel_port_name(name);
        if (!kernel_name)
            continue;
        // Only family 0, ttyS, is asked for a UART.
        if (kernel_name->family == 0 && !has_uart(sysfs_tty + "/" + name))
            continue;
        // A port without a device node is left out before numbering, so it takes up no COM number.
        if (!exists(dev + "/" + name))
            continue;
        found.push_back({ { kernel_name->family, kernel_name->number }, name });
    }
    ::closedir(folder);
    std::sort(found.begin(), found.end());
    for (const auto& [order, name] : found)
        list.m_entries.push_back({ dev + "/" + name, dev + "/" + name });
    return list;
}

SerialPortList SerialPortList::machine()
{
    if (profile().serial_backend != SerialBackend::Scripted)
        return kernel();
    SerialPortList list;
    // Ports keep the order of the script. One that cannot be read leaves the list empty, not
    // filled with kernel ports.
    auto ports = read_machine_script();
    if (ports) {
        for (const auto& port : *ports)
            list.m_entries.push_back({ port.name, port.name });
    }
    return list;
}

const SerialPortEntry* SerialPortList::port(int number) const
{
    // With two entries, 1 and 2 are found, while 0, -1 and 3 give nullptr. The pointer refers into
    // this list and is good only as long as the list lives.
    if (number < 1 || size_t(number) > m_entries.size())
        return nullptr;
    return &m_entries[size_t(number) - 1];
}

Result<std::unique_ptr<SerialPort>> open_kernel_serial_port(const std::string& device)
{
    // O_NONBLOCK keeps the open from waiting for a carrier, since CLOCAL may not be set yet.
    // O_NOCTTY keeps the port from becoming the process's controlling terminal.
    UniqueFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return Error::from_errno("open " + device);
    // Each refusal from here on closes the descriptor through `fd`, which also drops the lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return make_error(ErrorCode::Busy, device + " is held by another program");
        return Error::from_errno("flock " + device);
    }
    if (!::isatty(fd.get()))
        return make_error(ErrorCode::InvalidArgument, device + " is not a terminal");
    // Taken last, so that an open refused by the earlier checks has not put the terminal into
    // exclusive mode.
    if (ioctl_retry(fd.get(), TIOCEXCL, nullptr) != 0)
        return Error::from_errno("TIOCEXCL " + device);
    return std::unique_ptr<SerialPort>(std::make_unique<KernelSerialPort>(device, std::move(fd)));
}

Result<std::unique_ptr<SerialPort>> open_serial_port(const SerialPortEntry& entry)
{
    // The scripted back-end looks a port up by name and the kernel one by device path, so the
    // entry should come from a list made under the same profile setting.
    if (profile().serial_backend == SerialBackend::Scripted)
        return open_scripted_port(entry.name);
    return open_kernel_serial_port(entry.device);
}

} // namespace kov::platform
