// What a module's registration writes into the classes hive, that
// unregistering takes it all out again, and the registration program.
#include "platform/component_registration.h"
#include "platform/registry.h"
#include "platform/tests/modules/test_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

namespace kov::testing {
namespace {

using platform::Hive;
using platform::registry;

// The default value of a classes-hive key, which must be stored with its NUL.
std::string default_text(const std::string& key)
{
    // A missing key yields a text naming that key, which no expected value equals, so the caller's
    // comparison fails and shows which key is absent.
    auto value = registry().get_value(Hive::ClassesRoot, key, "");
    if (!value)
        return "<missing " + key + ">";
    EXPECT_EQ(value->type, platform::kRegString) << key;
    EXPECT_TRUE(!value->data.empty() && value->data.back() == 0) << key << " is stored with its NUL";
    // Drops the last byte, which the check above expects to be the NUL. Empty data is taken as it
    // is, because stepping back from the end of an empty buffer is undefined.
    return std::string(value->data.begin(), value->data.end() - (value->data.empty() ? 0 : 1));
}

bool key_exists(const std::string& key)
{
    return registry().query_key(Hive::ClassesRoot, key).ok();
}

class ComponentRegistrationTest : public MachineTest { };

TEST_F(ComponentRegistrationTest, ModuleWritesEveryKeyOfItsClassesAndItsTypeLibrary)
{
    // The returned path is the one the registry must hold for each class's server and for the type
    // library.
    const std::string path = machine().register_module(kTestModule);

    for (const auto& entry : kTestClasses) {
        SCOPED_TRACE(entry.prog_id);
        const std::string key = "CLSID\\" + platform::format_guid(entry.clsid);
        const std::string independent = platform::version_independent_prog_id(entry.prog_id);
        EXPECT_EQ(default_text(key), entry.description);
        EXPECT_EQ(default_text(key + "\\ProgID"), entry.prog_id);
        EXPECT_EQ(default_text(key + "\\VersionIndependentProgID"), independent);
        EXPECT_EQ(default_text(key + "\\InprocServer32"), path);
        auto model = registry().get_string(Hive::ClassesRoot, key + "\\InprocServer32", "ThreadingModel");
        // ThreadingModel is written only for a class that has a model. Its absence carries
        // meaning, so an empty value would not do.
        if (entry.threading_model == platform::ThreadingModel::None) {
            EXPECT_FALSE(model.ok()) << "a class without a model has no ThreadingModel value";
        } else {
            ASSERT_TRUE(model.ok());
            EXPECT_EQ(*model, platform::threading_model_name(entry.threading_model));
        }
        // Both the versioned and the version-independent name must lead to the class on their own.
        // For a name without a numeric version the two are equal and the same keys are checked
        // twice.
        for (const std::string& prog_id : { std::string(entry.prog_id), independent }) {
            EXPECT_EQ(default_text(prog_id), entry.description);
            EXPECT_EQ(default_text(prog_id + "\\CLSID"), platform::format_guid(entry.clsid));
        }
    }

    // The type library's values sit below its version, while the removal test looks at the key
    // above it, so unregistering has to take the whole tree.
    const std::string library = "TypeLib\\" + platform::format_guid(LIBID_KOVTESTMODLib) + "\\1.0";
    EXPECT_EQ(default_text(library), "KOVTESTMODLib");
    EXPECT_EQ(default_text(library + "\\0\\linux"), path);
    EXPECT_EQ(default_text(library + "\\FLAGS"), "0");
    EXPECT_EQ(default_text(library + "\\HELPDIR"), machine().bin_dir());
}

TEST_F(ComponentRegistrationTest, RegisteringAgainReplacesStaleValuesAndUnregisteringRemovesEverything)
{
    const auto& apartment_class = kTestClasses[0];
    const std::string server = platform::server_key(apartment_class.clsid);
    // Someone else's class, which must survive.
    ASSERT_TRUE(registry().set_string(Hive::ClassesRoot, "CLSID\\{00000000-1111-2222-3333-444444444444}", "",
        "Other Class", platform::Terminator::Included));

    machine().register_module(kTestModule);
    // Two kinds of leftovers are planted: a value name that registration does not write, and a
    // ThreadingModel on a class that has none. Overwriting the known values would leave both in
    // place, so registering again has to clear the server key first.
    ASSERT_TRUE(registry().set_string(Hive::ClassesRoot, server, "Stale", "left over", platform::Terminator::Included));
    ASSERT_TRUE(registry().set_string(Hive::ClassesRoot, platform::server_key(CLSID_TestMain), "ThreadingModel",
        "Free", platform::Terminator::Included));
    machine().register_module(kTestModule);
    EXPECT_FALSE(registry().get_string(Hive::ClassesRoot, server, "Stale").ok());
    EXPECT_FALSE(registry().get_string(Hive::ClassesRoot, platform::server_key(CLSID_TestMain), "ThreadingModel").ok());

    machine().unregister_module(kTestModule);
    // Each class leaves three trees to remove: its CLSID key and its two program names.
    for (const auto& entry : kTestClasses) {
        EXPECT_FALSE(key_exists(platform::class_key(entry.clsid))) << entry.prog_id;
        EXPECT_FALSE(key_exists(std::string(entry.prog_id)));
        EXPECT_FALSE(key_exists(platform::version_independent_prog_id(entry.prog_id)));
    }
    EXPECT_FALSE(key_exists("TypeLib\\" + platform::format_guid(LIBID_KOVTESTMODLib)));
    EXPECT_TRUE(key_exists("CLSID\\{00000000-1111-2222-3333-444444444444}"));
    // The parent key is shared with the foreign class, so removal must stop at the module's own
    // subkeys.
    EXPECT_TRUE(key_exists("CLSID")) << "only what the module wrote is removed";

    machine().unregister_module(kTestModule); // nothing left to remove is no error
}

TEST_F(ComponentRegistrationTest, RegistrationRefusesARelativePath)
{
    // A bare file name would depend on the current folder of whichever process loads it later. The
    // refusal must also come before the first write, which the missing class key shows.
    auto status = platform::register_module_classes("kovtestmod.so", kTestTypeLibrary, kTestClasses);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, platform::ErrorCode::InvalidArgument);
    EXPECT_FALSE(key_exists(platform::class_key(kTestClasses[0].clsid)));
}

// One run of the registration program: its arguments, the exit status and a piece of the output.
struct ProgramRun {
    const char* name;
    std::vector<std::string> arguments; // "%MODULE%", "%BROKEN%" stand for the test modules
    int status;
    const char* output; // expected in standard output, when set

    // GoogleTest finds this function by argument lookup and prints the case's name instead of its
    // raw bytes.
    friend void PrintTo(const ProgramRun& run, std::ostream* out) { *out << run.name; }
};

class RegistrationProgramTest : public MachineTest, public ::testing::WithParamInterface<ProgramRun> { };

TEST_P(RegistrationProgramTest, ExitsWithItsStatus)
{
    const auto& run = GetParam();
    std::vector<std::string> arguments;
    // The argument is copied so that a placeholder can be replaced without touching the shared
    // parameter. The list of runs is built before any test starts, so module paths are filled in
    // only here.
    for (std::string argument : run.arguments) {
        if (argument == "%MODULE%")
            argument = test_module_path(kTestModule);
        else if (argument == "%BROKEN%")
            argument = test_module_path(kBrokenModule);
        arguments.push_back(argument);
    }
    auto child = ChildProcess::start(machine().bin_dir() + "/kovregsvr", arguments);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), run.status);
    // A null output means that only the exit status counts. Otherwise the text may stand anywhere
    // in the output, as the module's path follows it.
    if (run.output) {
        EXPECT_NE(child.output().find(run.output), std::string::npos) << child.output();
    }
}

// Status 0 means that all went well, 1 that a module failed and 2 that the command line was wrong;
// a switch after the module counts as wrong. In OneOfTwoFails the broken module comes first, so
// the output proves that the program goes on to the next module and still exits with 1. The last
// argument turns each name into a test name, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Runs, RegistrationProgramTest,
    ::testing::Values(ProgramRun { "Register", { "%MODULE%" }, 0, "kovregsvr: registered " },
        ProgramRun { "Unregister", { "-u", "%MODULE%" }, 0, "kovregsvr: unregistered " },
        ProgramRun { "NoModule", {}, 2, nullptr },
        ProgramRun { "UnknownSwitch", { "-x", "%MODULE%" }, 2, nullptr },
        ProgramRun { "SwitchAfterModule", { "%MODULE%", "-u" }, 2, nullptr },
        ProgramRun { "MissingFile", { "/nonexistent/kovgone.so" }, 1, nullptr },
        ProgramRun { "NotAModule", { "%BROKEN%" }, 1, nullptr },
        ProgramRun { "OneOfTwoFails", { "%BROKEN%", "%MODULE%" }, 1, "kovregsvr: registered " }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComponentRegistrationNames, VersionIndependentProgIdDropsOnlyANumericVersion)
{
    // Only a last part made wholly of digits is cut, with its dot: "Kovcom.FTP.12" becomes
    // "Kovcom.FTP". "FTP", "1a" and the empty part after a closing dot are no versions, so those
    // names come back unchanged.
    struct Case {
        const char* prog_id;
        const char* expected;
    } cases[] = {
        { "Kovcamnew.CAMNEW.1", "Kovcamnew.CAMNEW" },
        { "Kovcom.FTP.12", "Kovcom.FTP" },
        { "Kovcom.FTP", "Kovcom.FTP" },
        { "Kovcom.FTP.", "Kovcom.FTP." },
        { "Kovcom.FTP.1a", "Kovcom.FTP.1a" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::version_independent_prog_id(c.prog_id), c.expected) << c.prog_id;
}

TEST(ComponentRegistrationNames, ThreadingModelIsReadWithoutRegardToCase)
{
    EXPECT_EQ(platform::parse_threading_model("apartment"), platform::ThreadingModel::Apartment);
    EXPECT_EQ(platform::parse_threading_model("BOTH"), platform::ThreadingModel::Both);
    EXPECT_EQ(platform::parse_threading_model("Free"), platform::ThreadingModel::Free);
    // "Single" and an empty text both count as having no model.
    EXPECT_EQ(platform::parse_threading_model("Single"), platform::ThreadingModel::None);
    EXPECT_EQ(platform::parse_threading_model(""), platform::ThreadingModel::None);
}

} // namespace
} // namespace kov::testing
