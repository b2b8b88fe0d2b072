// Creating module objects by class identifier, calling them, and unloading
// modules nobody uses; creations that fail and what they log.
#include "platform/component.h"
#include "platform/registry.h"
#include "platform/tests/component_test_support.h"
#include "platform/tests/modules/test_probe.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <optional>

namespace kov::testing {
namespace {

using platform::ApartmentKind;
using platform::component_runtime;
using platform::InterfacePtr;

// Registers the test module before each test and keeps its path, which the tests compare with what
// the runtime and the dynamic loader report.
class ComponentTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        m_module_path = machine().register_module(kTestModule);
    }

    const std::string& module_path() const { return m_module_path; }

    // Asks the runtime's own list, whereas library_loaded() asks the dynamic loader. The two can
    // disagree if the runtime forgets a library without closing it, so the unload test checks
    // both.
    bool runtime_holds_module() const
    {
        auto loaded = component_runtime().loaded_libraries();
        return std::find(loaded.begin(), loaded.end(), m_module_path) != loaded.end();
    }

    // Reads a counter that belongs to the module, not to the object, so it shows whether the
    // module was reloaded between two objects. Asking does not count as a call: after one Record
    // it gives 1. The start value of -1 exposes a call that leaves the result unset.
    int32_t calls_since_load(ITestProbe* probe)
    {
        int32_t calls = -1;
        EXPECT_EQ(probe->CallsSinceLoad(&calls), platform::S_OK);
        return calls;
    }

private:
    std::string m_module_path;
};

TEST_F(ComponentTest, ObjectIsCreatedCalledReleasedAndItsModuleUnloadedAndLoadedAgain)
{
    // Declared before the probe and so destroyed after it; the object is released while its thread
    // is still initialised.
    ThreadApartment apartment(ApartmentKind::SingleThreaded);
    auto& runtime = component_runtime();

    InterfacePtr<ITestProbe> probe;
    ASSERT_EQ(runtime.create_instance(CLSID_TestApartment, probe), platform::S_OK);
    ASSERT_TRUE(probe);
    int64_t thread = 0;
    EXPECT_EQ(probe->Record(&thread), platform::S_OK);
    EXPECT_EQ(thread, this_thread_id()) << "an apartment object made on its own thread is called directly";
    EXPECT_EQ(calls_since_load(probe.get()), 1);
    EXPECT_TRUE(library_loaded(module_path()));
    EXPECT_TRUE(runtime_holds_module());

    runtime.free_unused_libraries();
    EXPECT_TRUE(library_loaded(module_path())) << "a module with a live object stays";

    // Releasing the object only makes the module unused. The unloading happens in
    // free_unused_libraries(), so both steps are needed, in this order.
    probe.reset();
    runtime.free_unused_libraries();
    EXPECT_FALSE(library_loaded(module_path())) << "a module nobody uses is unloaded";
    EXPECT_FALSE(runtime_holds_module());

    ASSERT_EQ(runtime.create_instance(CLSID_TestApartment, probe), platform::S_OK);
    // Had the module stayed in memory, the counter would still stand at 1 from the first object.
    EXPECT_EQ(calls_since_load(probe.get()), 0) << "the module was loaded afresh";
    EXPECT_EQ(probe->Record(&thread), platform::S_OK);
    EXPECT_EQ(calls_since_load(probe.get()), 1);
    probe.reset();
    runtime.free_unused_libraries();
    EXPECT_FALSE(library_loaded(module_path()));
}

TEST_F(ComponentTest, ModuleStaysLoadedWhileItsWorkerRuns)
{
    ThreadApartment apartment(ApartmentKind::MultiThreaded);
    auto& runtime = component_runtime();

    InterfacePtr<ITestProbe> probe;
    ASSERT_EQ(runtime.create_instance(CLSID_TestApartment, probe), platform::S_OK);
    int64_t thread = 0;
    EXPECT_EQ(probe->Record(&thread), platform::S_OK);
    EXPECT_EQ(probe->StartWorker(), platform::S_OK);
    // From here on no object is left, and the worker alone must keep the module loaded. Unloading
    // it now would pull the code from under a running thread.
    probe.reset();

    runtime.free_unused_libraries();
    EXPECT_TRUE(library_loaded(module_path())) << "can-unload-now refuses while the worker runs";

    ASSERT_EQ(runtime.create_instance(CLSID_TestApartment, probe), platform::S_OK);
    // The 1 is the Record call made through the released object, which proves that the module was
    // not reloaded.
    EXPECT_EQ(calls_since_load(probe.get()), 1) << "the same module-wide state serves the new object";
    // The worker was started through another object; any probe can stop it, as it belongs to the
    // module.
    EXPECT_EQ(probe->StopWorker(), platform::S_OK);
    probe.reset();

    runtime.free_unused_libraries();
    EXPECT_FALSE(library_loaded(module_path()));
}

TEST_F(ComponentTest, FreeingFromInsideAModuleCallKeepsThatModule)
{
    // A module may ask the runtime to free libraries from inside its own
    // methods; its own object keeps it loaded.
    ThreadApartment apartment(ApartmentKind::MultiThreaded);
    auto& runtime = component_runtime();
    InterfacePtr<ITestProbe> probe;
    ASSERT_EQ(runtime.create_instance(CLSID_TestApartment, probe), platform::S_OK);
    int64_t thread = 0;
    EXPECT_EQ(probe->RecordThroughPeer(0, &thread), platform::S_OK);
    // The probe is still held at this point, so the module has to stay in memory for the Record
    // call that follows.
    runtime.free_unused_libraries();
    EXPECT_TRUE(library_loaded(module_path()));
    EXPECT_EQ(probe->Record(&thread), platform::S_OK);
}

// One way for a creation to fail. Without a registered_path the registry stays as the fixture left
// it; with one, the test writes the class's server entry itself.
struct FailedCreation {
    const char* name;
    platform::Guid clsid;
    const char* registered_path; // written by hand when set; "%BIN%" stands for the machine's BIN folder
    platform::HRESULT expected;

    friend void PrintTo(const FailedCreation& failure, std::ostream* out) { *out << failure.name; }
};

class FailedCreationTest : public ComponentTest, public ::testing::WithParamInterface<FailedCreation> { };

TEST_P(FailedCreationTest, FailsCleanlyAndLogsOnce)
{
    const auto& failure = GetParam();
    if (failure.registered_path) {
        std::string path = failure.registered_path;
        // The 5 is the length of "%BIN%". The broken module is copied to the resulting path so
        // that the library exists and the failure comes from its content. copy_file fails if the
        // target is already there, so the folder must not hold that name yet.
        if (auto at = path.find("%BIN%"); at != std::string::npos) {
            path.replace(at, 5, machine().bin_dir());
            std::filesystem::copy_file(test_module_path(kBrokenModule), path);
        }
        ASSERT_TRUE(platform::registry().set_string(platform::Hive::ClassesRoot, platform::server_key(failure.clsid),
            "", path, platform::Terminator::Included));
        ASSERT_TRUE(platform::registry().set_string(platform::Hive::ClassesRoot, platform::server_key(failure.clsid),
            "ThreadingModel", "Apartment", platform::Terminator::Included));
    }
    // Declared before the apartment, so it is in place for the first creation and goes last.
    LogCapture log;
    ThreadApartment apartment(ApartmentKind::SingleThreaded);
    auto& runtime = component_runtime();
    const std::string clsid_text = platform::format_guid(failure.clsid);

    // The result must stay the same on each attempt, while the log line is written on the first
    // one only.
    for (int attempt = 0; attempt < 3; ++attempt) {
        void* object = &log; // anything but null: a failure must clear it
        EXPECT_EQ(runtime.create_instance(failure.clsid, ITestProbe::iid, &object), failure.expected);
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(log.count_containing(clsid_text), 1u) << "one line for the class, however often it fails";

    // The process goes on: a class that is there still works.
    InterfacePtr<ITestProbe> probe;
    EXPECT_EQ(runtime.create_instance(CLSID_TestApartment, probe), platform::S_OK);
}

// The expected codes tell the causes apart: an absolute path to a missing file is
// CO_E_DLLNOTFOUND, and a file without the entry point is CO_E_ERRORINDLL. A relative or empty
// path counts as no registration at all, so no library is looked for.
INSTANTIATE_TEST_SUITE_P(Classes, FailedCreationTest,
    ::testing::Values(
        FailedCreation { "NotRegistered", platform::guid("{9F1C2B1E-0D61-4C55-9E51-2F0B5A8C7D11}"), nullptr,
            platform::REGDB_E_CLASSNOTREG },
        FailedCreation { "FactoryRefuses", CLSID_TestBroken, nullptr, platform::E_FAIL },
        FailedCreation { "LibraryLacksEntryPoint", CLSID_TestMissingEntry, "%BIN%/kovbrokenmod.so",
            platform::CO_E_ERRORINDLL },
        FailedCreation { "LibraryMissing", CLSID_TestMissingEntry, "/nonexistent/kovgone.so",
            platform::CO_E_DLLNOTFOUND },
        FailedCreation { "RelativePath", CLSID_TestMissingEntry, "kovtestmod.so", platform::REGDB_E_CLASSNOTREG },
        FailedCreation { "EmptyPath", CLSID_TestMissingEntry, "", platform::REGDB_E_CLASSNOTREG }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComponentTest, ThreadThatDidNotInitialiseCannotCreate)
{
    LogCapture log;
    void* object = nullptr;
    // No ThreadApartment exists in this test, so the call must fail although the class is
    // registered and would work elsewhere.
    EXPECT_EQ(component_runtime().create_instance(CLSID_TestApartment, ITestProbe::iid, &object),
        platform::CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ComponentTest, UnknownInterfaceIsRefusedAndTheModuleCanStillUnload)
{
    ThreadApartment apartment(ApartmentKind::SingleThreaded);
    void* object = nullptr;
    // The class exists but its object does not offer this interface. The module is loaded before
    // that is known, so a reference kept after the refusal would block the unloading checked
    // below.
    EXPECT_EQ(component_runtime().create_instance(CLSID_TestApartment, platform::ClassFactory::iid, &object),
        platform::E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    component_runtime().free_unused_libraries();
    EXPECT_FALSE(library_loaded(module_path())) << "the refused object left nothing behind";
}

TEST_F(ComponentTest, UnregisteredModuleFailsAndIsLoggedAgainOnlyAfterItWasPresent)
{
    LogCapture log;
    ThreadApartment apartment(ApartmentKind::MultiThreaded);
    auto& runtime = component_runtime();
    const std::string clsid_text = platform::format_guid(CLSID_TestApartment);
    // The probe is local to the lambda, so each successful creation is released before the next
    // step.
    auto create = [&] {
        InterfacePtr<ITestProbe> probe;
        return runtime.create_instance(CLSID_TestApartment, probe);
    };

    ASSERT_EQ(create(), platform::S_OK);
    machine().unregister_module(kTestModule);
    // Nothing here asked the runtime to free the module, so the registration decides and not
    // whether the library is still in memory.
    EXPECT_EQ(create(), platform::REGDB_E_CLASSNOTREG);
    EXPECT_EQ(create(), platform::REGDB_E_CLASSNOTREG);
    EXPECT_EQ(log.count_containing(clsid_text), 1u);

    machine().register_module(kTestModule);
    EXPECT_EQ(create(), platform::S_OK);
    machine().unregister_module(kTestModule);
    EXPECT_EQ(create(), platform::REGDB_E_CLASSNOTREG);
    // The success in between makes the next failure worth a new line: one line for the first two
    // failures and one for the last.
    EXPECT_EQ(log.count_containing(clsid_text), 2u) << "the module was present in between";
}

TEST(ThreadInitialisation, CountsAndRefusesAChangeOfKind)
{
    auto& runtime = component_runtime();
    // Initialisation is counted per thread, so a new thread starts at zero and leaves the test's
    // own thread untouched.
    std::thread([&] {
        EXPECT_FALSE(runtime.is_thread_initialized());
        EXPECT_EQ(runtime.initialize_thread(ApartmentKind::MultiThreaded), platform::S_OK);
        // S_FALSE is a success that counts, so it needs its own uninitialize_thread(). The refused
        // change of kind below does not count: two calls bring the thread back to zero.
        EXPECT_EQ(runtime.initialize_thread(ApartmentKind::MultiThreaded), platform::S_FALSE);
        EXPECT_EQ(runtime.initialize_thread(ApartmentKind::SingleThreaded), platform::RPC_E_CHANGED_MODE);
        runtime.uninitialize_thread();
        EXPECT_TRUE(runtime.is_thread_initialized()) << "one initialisation is left";
        runtime.uninitialize_thread();
        EXPECT_FALSE(runtime.is_thread_initialized());
        // Once the count is back at zero, the thread may choose the other kind.
        EXPECT_EQ(runtime.initialize_thread(ApartmentKind::SingleThreaded), platform::S_OK);
        EXPECT_NE(platform::Apartment::current(), nullptr);
        runtime.uninitialize_thread();
        EXPECT_EQ(platform::Apartment::current(), nullptr);
    }).join();
}

// A library the runtime loads keeps no thread-local storage: such storage is
// allocated per thread when first used, and the leak checker's scan of the
// threads at exit can misread it, crashing the process.
std::optional<bool> has_thread_local_storage(const std::string& path)
{
    // Walks the file's program headers without loading it. The result is empty when the file
    // cannot be read or is no 64-bit ELF file, so the caller can tell that apart from "no such
    // storage".
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header {};
    // The entry size is checked because the loop below steps through the table by
    // sizeof(Elf64_Phdr).
    if (!file.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return std::nullopt;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment {};
        // With the table at offset 64 and entries of 56 bytes, the third one (i = 2) is read from
        // 64 + 112 = 176.
        file.seekg(std::streamoff(header.e_phoff + i * sizeof segment));
        if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment))
            return std::nullopt;
        // The linker writes this segment when a library defines thread-local variables, so its
        // presence alone is the answer.
        if (segment.p_type == PT_TLS)
            return true;
    }
    return false;
}

class LoadedLibraries : public MachineTest { };

TEST_F(LoadedLibraries, NoneKeepsThreadLocalStorage)
{
    // Counts the libraries looked at, so that a folder without a matching file fails the test
    // instead of passing it unnoticed.
    size_t checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(machine().bin_dir())) {
        const std::string name = entry.path().filename();
        // The platform library is linked by every program, so loaded at start.
        if (!name.ends_with(".so") || name == "libkovplatform.so")
            continue;
        auto found = has_thread_local_storage(entry.path());
        ASSERT_TRUE(found.has_value()) << name << " is no 64-bit ELF file";
        EXPECT_FALSE(*found) << name << " keeps thread-local storage";
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

} // namespace
} // namespace kov::testing
