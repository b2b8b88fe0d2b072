/*
 * Starts a helper program while several SharedFile handles are open and checks that none of them
 * shows up among the helper's descriptors. One plain descriptor is left inheritable on purpose and
 * must show up, which proves that the list can be relied on.
 */
#include "platform/shared_file.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kov::platform;

class CloseOnExec : public kov::testing::MachineTest {
protected:
    std::string at(const std::string& name) { return machine().install_root() + "/" + name; }

    // What a freshly started program finds open, one "fd target" line each.
    std::string descriptors_seen_by_a_started_program()
    {
        auto [status, output] = kov::testing::run_helper("list_open_files", {});
        EXPECT_EQ(status, 0);
        return output;
    }
};

TEST_F(CloseOnExec, ASharedFileDoesNotLeakIntoAStartedProgram)
{
    // A descriptor opened without close-on-exec shows that the helper sees leaks.
    std::ofstream(at("leaked")) << "";
    // Without O_CLOEXEC the descriptor survives exec. It has to stay open until the helper has
    // run.
    int leaked = ::open(at("leaked").c_str(), O_RDONLY);
    ASSERT_GE(leaked, 0);

    // The three handles cover reading, writing and both, with different dispositions, since each
    // combination may open the file differently.
    auto reader = SharedFile::open(at("read.log"), FileAccess::Read, FileShare::Read, FileDisposition::OpenAlways);
    auto writer = SharedFile::open(at("write.log"), FileAccess::Write, FileShare::None, FileDisposition::CreateAlways);
    auto both = SharedFile::open(at("both.log"), FileAccess::ReadWrite, FileShare::None, FileDisposition::OpenAlways,
        { Millis(0), 0600, WriteThrough::Yes });
    ASSERT_TRUE(reader.ok() && writer.ok() && both.ok());

    auto seen = descriptors_seen_by_a_started_program();
    ::close(leaked);
    // If the helper printed nothing, the loop below would pass without proving anything; this line
    // rules that out.
    EXPECT_NE(seen.find(at("leaked")), std::string::npos) << seen;
    for (auto name : { "read.log", "write.log", "both.log" })
        EXPECT_EQ(seen.find(at(name)), std::string::npos) << name << " leaked:\n" << seen;
}
