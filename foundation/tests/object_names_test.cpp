/*
 * Checks how a kernel object's base name turns into the name used on each system family, and that
 * the result leads to the right object. A table drives the pure mapping with family and scope
 * given outright. The machine tests then use the shorter calls: one compares where two spellings
 * lead in session 0, the other leaves out the family so that it comes from the machine's profile.
 */
#include "foundation/object_names.h"
#include "platform/named_event.h"
#include "platform/object_name.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

using kov::KernelObjectKind;
using kov::NameScope;
using kov::platform::OsFamily;

// One row of the mapping: the first four fields are the arguments and expected is the full name
// they must produce.
struct NameCase {
    const char* base;
    KernelObjectKind kind;
    OsFamily family;
    NameScope scope;
    const char* expected;
};

class KernelObjectNames : public ::testing::TestWithParam<NameCase> { };

TEST_P(KernelObjectNames, EachFamilyGetsItsForm)
{
    auto c = GetParam();
    EXPECT_EQ(kov::kernel_object_name(c.base, c.kind, c.family, c.scope), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, KernelObjectNames,
    ::testing::Values(
        NameCase { "KOVRAStateChangeEvent", KernelObjectKind::Event, OsFamily::Nt, NameScope::Machine, "Global\\KOVRAStateChangeEvent" },
        NameCase { "KOVRAStateChangeEvent", KernelObjectKind::Event, OsFamily::Win9x, NameScope::Machine, "KOVRAStateChangeEvent" },
        NameCase { "KOVRAGlobalMutex", KernelObjectKind::Mutex, OsFamily::Nt, NameScope::Machine, "Global\\KOVRAGlobalMutex" },
        NameCase { "KOVRAGlobalMutex", KernelObjectKind::Mutex, OsFamily::Win9x, NameScope::Machine, "KOVRAGlobalMutex" },
        NameCase { "KOVRABufferTray", KernelObjectKind::FileMapping, OsFamily::Nt, NameScope::Machine, "Global\\KOVRABufferTray" },
        NameCase { "KOVRAEngineSemaphore", KernelObjectKind::Semaphore, OsFamily::Win9x, NameScope::Machine, "KOVRAEngineSemaphore" },
        NameCase { "KOVRATraySemaphore", KernelObjectKind::Semaphore, OsFamily::Nt, NameScope::Session, "Local\\KOVRATraySemaphore" },
        NameCase { "StopTrayEvent", KernelObjectKind::Event, OsFamily::Nt, NameScope::Session, "Local\\StopTrayEvent" },
        NameCase { "StopTrayEvent", KernelObjectKind::Event, OsFamily::Win9x, NameScope::Session, "StopTrayEvent" },
        NameCase { "KOVRAStartConnection", KernelObjectKind::Event, OsFamily::Nt, NameScope::Machine, "KOVRAStartConnection" },
        NameCase { "KOVRAWatchDogEvent", KernelObjectKind::Event, OsFamily::Nt, NameScope::Machine, "KOVRAWatchDogEvent" },
        NameCase { "KOVRAStopHTTPServerWin9x", KernelObjectKind::Event, OsFamily::Nt, NameScope::Machine, "KOVRAStopHTTPServerWin9x" },
        NameCase { "KOVRAStopHTTPServerWin9x", KernelObjectKind::Event, OsFamily::Win9x, NameScope::Machine, "KOVRAStopHTTPServerWin9x" }),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class KernelObjectNamesOnTheMachine : public kov::testing::MachineTest { };

TEST_F(KernelObjectNamesOnTheMachine, TheWatchdogsPlainEventIsTheEnginesGlobalOneForServices)
{
    // Services run in session 0, where plain names are machine-wide.
    using namespace kov::platform;
    auto engine_side = NamedEvent::open("Global\\KOVRAWatchDogEvent", OpenMode::OpenOrCreate);
    ASSERT_TRUE(engine_side);
    auto location = locate_object(kov::kernel_object_name("KOVRAWatchDogEvent", KernelObjectKind::Event, OsFamily::Nt), OsFamily::Nt, 0);
    auto engine_location = locate_object("Global\\KOVRAWatchDogEvent", OsFamily::Nt, 0);
    ASSERT_TRUE(location && engine_location);
    EXPECT_EQ(*location, *engine_location);
}

TEST_F(KernelObjectNamesOnTheMachine, TheProfileChoosesTheFamily)
{
    // No profile has been written yet, so this first answer shows the Nt form that the second one
    // must differ from.
    EXPECT_EQ(kov::kernel_object_name("KOVRAGlobalMutex", KernelObjectKind::Mutex), "Global\\KOVRAGlobalMutex");
    machine().write_profile("platform = 9x\nmajor = 4\nminor = 90\n");
    // Without root the written profile has no effect and the family stays Nt, so the last check
    // would fail for a reason unrelated to names.
    if (kov::platform::profile().platform != OsFamily::Win9x)
        GTEST_SKIP() << "the profile is only taken from a file root owns";
    EXPECT_EQ(kov::kernel_object_name("KOVRAGlobalMutex", KernelObjectKind::Mutex), "KOVRAGlobalMutex");
}
