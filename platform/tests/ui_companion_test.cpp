// Module dialogs: shown through the module's companion library on the UI
// thread in a process with a user interface, never loading it anywhere else,
// and the companion staying loaded while its module comes and goes.
#include "platform/component.h"
#include "platform/tests/component_test_support.h"
#include "platform/tests/modules/test_probe.h"
#include "platform/ui_companion.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kov::testing {
namespace {

using platform::ApartmentKind;
using platform::component_runtime;
using platform::InterfacePtr;

struct DialogRecord {
    int32_t shown { 0 };
    int64_t thread { 0 };
};

class UiCompanionTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        m_module_path = machine().register_module(kTestModule);
        m_companion_path = machine().bin_dir() + "/" + kTestModule + "_ui.so";
    }
    void TearDown() override
    {
        platform::set_ui_host(nullptr);
        MachineTest::TearDown();
    }

    // What the companion recorded; nothing when it is not loaded.
    DialogRecord dialog_record() const
    {
        DialogRecord record;
        void* handle = ::dlopen(m_companion_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle)
            return record;
        auto report = reinterpret_cast<TestDialogReport>(::dlsym(handle, kTestDialogReport));
        if (report)
            report(&record.shown, &record.thread);
        ::dlclose(handle);
        return record;
    }

    void edit_from_multithreaded_thread()
    {
        std::thread([] {
            ThreadApartment apartment(ApartmentKind::MultiThreaded);
            InterfacePtr<ITestProbe> probe;
            ASSERT_EQ(component_runtime().create_instance(CLSID_TestApartment, probe), platform::S_OK);
            EXPECT_EQ(probe->Edit(), platform::S_OK);
        }).join();
    }

    std::string m_module_path;
    std::string m_companion_path;
};

TEST_F(UiCompanionTest, ProcessWithoutUserInterfaceLogsAndNeverLoadsTheDialogs)
{
    LogCapture log;
    edit_from_multithreaded_thread();
    EXPECT_EQ(log.count_containing("kovtestmod: no dialog can be shown in this process"), 1u);
    EXPECT_FALSE(library_loaded(m_companion_path));
}

TEST_F(UiCompanionTest, DialogRunsOnTheUiThreadAndItsLibraryOutlivesTheModule)
{
    ApartmentThread ui;
    platform::ApartmentUiHost host(ui.apartment());
    platform::set_ui_host(&host);

    // The object lives on the host thread; its dialog still runs on the UI thread.
    edit_from_multithreaded_thread();
    DialogRecord record = dialog_record();
    EXPECT_EQ(record.shown, 1);
    EXPECT_EQ(record.thread, ui.thread_id());

    component_runtime().free_unused_libraries();
    EXPECT_FALSE(library_loaded(m_module_path));
    EXPECT_TRUE(library_loaded(m_companion_path)) << "the dialogs are never unloaded";

    // Called on the UI thread itself, where the object is its own.
    ui.run_here([] {
        InterfacePtr<ITestProbe> probe;
        ASSERT_EQ(component_runtime().create_instance(CLSID_TestApartment, probe), platform::S_OK);
        EXPECT_EQ(probe->Edit(), platform::S_OK);
    });
    record = dialog_record();
    EXPECT_EQ(record.shown, 2) << "the module loaded again found its dialogs as they were";
    EXPECT_EQ(record.thread, ui.thread_id());
}

TEST_F(UiCompanionTest, MissingDialogLibraryIsLoggedAndTheMethodStillSucceeds)
{
    std::filesystem::remove(m_companion_path);
    ApartmentThread ui;
    platform::ApartmentUiHost host(ui.apartment());
    platform::set_ui_host(&host);
    LogCapture log;

    edit_from_multithreaded_thread();
    EXPECT_EQ(log.count_containing("kovtestmod: the dialog library " + m_companion_path + " does not load"), 1u);
}

TEST_F(UiCompanionTest, UiThreadThatIsGoneShowsNothing)
{
    std::shared_ptr<platform::Apartment> gone;
    {
        ApartmentThread ui;
        gone = ui.apartment();
    }
    platform::ApartmentUiHost host(gone);
    platform::set_ui_host(&host);
    LogCapture log;

    edit_from_multithreaded_thread();
    EXPECT_EQ(log.count_containing("the UI thread is gone"), 1u);
    EXPECT_EQ(dialog_record().shown, 0);
}

} // namespace
} // namespace kov::testing
