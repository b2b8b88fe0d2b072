// Serial ports and their modem lines, for alarm loops wired between a port's
// outputs (DTR, RTS) and its inputs (DSR, carrier detect, CTS, ring).
//
// The ports are numbered COM1, COM2 ... by their position in one list: the
// ttyS ports that have hardware, then the ttyUSB adapters, then the ttyACM
// devices, each by kernel number. Whoever numbers ports uses this list, so
// that a number always means the same device for every program.
//
// A port is held by one opener at a time: flock on the device keeps our own
// programs apart (they all run as root, which TIOCEXCL does not stop) and
// TIOCEXCL keeps other programs out.
//
// A machine whose profile says `serial_backend = scripted` sees the ports of
// the profile's `serial_script` instead, each input wired as the script says,
// and every open, line-state write, restore and close of them is appended to
// the `serial_record` file. No pseudo-terminal has modem lines, so tests and a
// developer's machine without serial ports use this back-end.
#pragma once

#include "platform/result.h"

#include <memory>
#include <string>
#include <vector>

namespace kov::platform {

struct SerialPortEntry {
    std::string name;   // the name the system lists: the device path
    std::string device; // what is opened
    bool operator==(const SerialPortEntry&) const = default;
};

// "COM3" for 3.
std::string com_port_name(int number);

class SerialPortList {
public:
    // The machine's ports: the scripted ones when the profile says so, else
    // the kernel's.
    static SerialPortList machine();
    // The kernel's ports as `sysfs_tty` (normally /sys/class/tty) lists them,
    // with their devices in `dev`.
    static SerialPortList kernel(const std::string& sysfs_tty = "/sys/class/tty", const std::string& dev = "/dev");

    const std::vector<SerialPortEntry>& entries() const { return m_entries; }
    // Port n (1-based), as "COM%i" numbers it; nullptr when there is none.
    const SerialPortEntry* port(int number) const;

private:
    std::vector<SerialPortEntry> m_entries;
};

// The four inputs, each true when the line is high.
struct ModemInputs {
    bool dsr { false };
    bool rlsd { false }; // carrier detect
    bool cts { false };
    bool ring { false };
    bool operator==(const ModemInputs&) const = default;
};

// An open port. Every operation says whether it worked; nothing is retried.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Reads the port's line state (settings, DTR and RTS) and keeps it for
    // restore_state().
    virtual Status save_state() = 0;
    // 110 baud, 8 data bits, no parity, one stop bit, raw, no flow control;
    // DTR and RTS as given.
    virtual Status set_lines(bool dtr, bool rts) = 0;
    virtual Result<ModemInputs> read_inputs() = 0;
    // Puts back what save_state() kept (nothing when it kept nothing).
    virtual Status restore_state() = 0;
    // Lets the port go; the object is of no use afterwards. The destructor
    // closes a port still open.
    virtual Status close() = 0;
};

// Opens a port of the machine's back-end for reading and writing. Busy when
// someone else holds it.
Result<std::unique_ptr<SerialPort>> open_serial_port(const SerialPortEntry&);

// The kernel back-end on any terminal device (tests use a pseudo-terminal).
Result<std::unique_ptr<SerialPort>> open_kernel_serial_port(const std::string& device);

} // namespace kov::platform
