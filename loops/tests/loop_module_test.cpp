/*
 * Creates the loop module's object through the component runtime and checks who may drive it, how
 * long its library stays loaded, and how Edit() hands over the ports. The access test runs a
 * helper process that can give up root, while the others call the module from the test's own
 * process. There the thread is initialized before the first object is created, and the object is
 * released before the thread is uninitialized.
 */
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "loops/tests/loop_test_support.h"
#include "platform/component.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kov;
using namespace kov::platform;
using namespace kov::testing;

namespace {

// The module as the engine meets it: registered on the test machine and
// created through the component runtime. It serves only the system account,
// so these tests run as root.
class LoopModuleTest : public LoopMachineTest {
protected:
    // The base runs first even when the test is then skipped, because gtest still calls TearDown()
    // after a skip.
    void SetUp() override
    {
        LoopMachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the loop module serves the system account only";
    }

    // The interface pointer goes first, while the component runtime is still initialized on this
    // thread. The machine goes last.
    void TearDown() override
    {
        m_loops = {};
        // The access test never calls loops(), so there may be no initialization to undo.
        if (m_initialized)
            component_runtime().uninitialize_thread();
        LoopMachineTest::TearDown();
    }

    // Initializes the thread once and creates the object on demand. After m_loops is emptied, the
    // next call makes a new object. The pointer returned belongs to m_loops and must not be used
    // after that.
    ILOOP* loops()
    {
        if (!m_initialized) {
            EXPECT_TRUE(succeeded(component_runtime().initialize_thread(ApartmentKind::SingleThreaded)));
            m_initialized = true;
        }
        if (!m_loops) {
            EXPECT_TRUE(succeeded(component_runtime().create_instance(CLSID_LOOP, m_loops)));
        }
        return m_loops.get();
    }

    bool module_loaded()
    {
        auto loaded = component_runtime().loaded_libraries();
        return std::any_of(loaded.begin(), loaded.end(), [](const std::string& path) { return path.ends_with("/kovloop.so"); });
    }

    InterfacePtr<ILOOP> m_loops;
    bool m_initialized { false };
};

} // namespace

// The helper goes on as an ordinary user. On "nt" the calls have no effect and Check() leaves the
// 7 it was given; on "9x" the same calls work and give 1.
TEST_F(LoopModuleTest, OnTheNtFamilyOnlyTheSystemAccountDrivesTheLoops)
{
    const std::string base = "serial_backend = scripted\nserial_script = " + m_script + "\nserial_record = " + m_record
        + "\ntime_scale = 10\n";
    struct Case {
        const char* name;
        const char* profile;
        const char* output; // with no record the check passes
    } cases[] = {
        { "nt", "platform = nt\nmajor = 5\nminor = 1\n", "check=7\n" },
        { "9x", "platform = 9x\nmajor = 4\nminor = 10\n", "check=1\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(m_record);
        machine().write_profile(base + c.profile);
        auto [status, output] = run_helper("loop_caller", { "drop", "detect", "1", "check", "reset", "good", "detect", "0" });
        // Status 0 is expected in both cases: a call that is refused still does not count as a
        // failed step, which would give 3.
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, c.output);
    }
}

// Running groups keep the library loaded after the last interface pointer is gone. A second object
// then reaches the same groups: it checks them and stops them, and only after that can the library
// be unloaded.
TEST_F(LoopModuleTest, TheModuleStaysLoadedWhileItsGroupsPoll)
{
    configure(1, { { 0 } });
    EXPECT_EQ(loops()->StartDetect(1), S_OK);
    m_loops = {};
    component_runtime().free_unused_libraries();
    EXPECT_TRUE(module_loaded()) << "a caller that forgot to stop must not pull the code from under the poll thread";
    EXPECT_TRUE(cycles_pass(1));

    int32_t result = 7;
    EXPECT_EQ(loops()->Check(&result), S_OK);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(loops()->StartDetect(0), S_OK);
    m_loops = {};
    component_runtime().free_unused_libraries();
    EXPECT_FALSE(module_loaded());
    EXPECT_EQ(count_of(record(), "close "), 1u);
}

// The first open comes from StartDetect(1), the close from Edit() before its dialog, and the
// second open from Edit() after it.
TEST_F(LoopModuleTest, EditLetsThePortsGoAroundTheDialogAndStartsAgain)
{
    configure(1, { { 0 } });
    EXPECT_EQ(loops()->StartDetect(1), S_OK);
    EXPECT_EQ(loops()->Edit(), S_OK);
    EXPECT_EQ(count_of(record(), "close "), 1u) << "the dialog's tests need the ports";
    EXPECT_EQ(count_of(record(), "open "), 2u) << "detection runs again after it";
    EXPECT_EQ(loops()->StartDetect(0), S_OK);
}
