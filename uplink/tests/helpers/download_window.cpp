// The progress program as the update download meets it, linked into a test
// machine's BIN under the progress program's name. It registers the window
// "KOVRA Download" and appends what it receives to MACHINE/kovdownl.record:
//   path TEXT | total KB | progress KB | other CODE | closed
// and ends once the progress equals the total, as the real one does, or on a
// close request. With a file MACHINE/kovdownl.never-ends it ends only on a
// close request. It never outlives a minute without a message.
#include "platform/machine.h"
#include "platform/window_directory.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

using namespace kov::platform;

namespace {

class RecordingWindow final : public WindowHandler {
public:
    RecordingWindow(std::string record, bool never_ends)
        : m_record(std::move(record))
        , m_never_ends(never_ends)
    {
    }

    int32_t copy_data(uint32_t code, std::span<const uint8_t> data) override
    {
        int32_t number = 0;
        if (data.size() == sizeof number)
            std::memcpy(&number, data.data(), sizeof number);
        switch (code) {
        case 0: {
            const std::string text(reinterpret_cast<const char*>(data.data()), data.size());
            note("path " + text.substr(0, text.find('\0')) + " (" + std::to_string(data.size()) + " bytes)");
            break;
        }
        case 1:
            m_total = number;
            note("total " + std::to_string(number));
            break;
        case 2:
            note("progress " + std::to_string(number));
            if (number == m_total && !m_never_ends)
                done = true;
            break;
        default:
            note("other " + std::to_string(code));
            break;
        }
        return 0;
    }
    void close_requested() override
    {
        note("closed");
        done = true;
    }

    bool done { false };

private:
    void note(const std::string& line) { std::ofstream(m_record, std::ios::app) << line << "\n"; }

    std::string m_record;
    bool m_never_ends;
    int32_t m_total { -1 };
};

} // namespace

int main()
{
    const std::string root = machine().root;
    if (root.empty())
        return 2; // only ever on a test machine
    struct stat info;
    RecordingWindow handler(root + "/kovdownl.record", ::stat((root + "/kovdownl.never-ends").c_str(), &info) == 0);
    auto window = RegisteredWindow::create("KOVRA Download", handler);
    if (!window.ok()) {
        std::fprintf(stderr, "download_window: %s\n", window.error().message.c_str());
        return 1;
    }
    while (!handler.done) {
        if (!(*window)->wait_and_dispatch(Millis(60000)))
            return 3;
    }
    return 0;
}
