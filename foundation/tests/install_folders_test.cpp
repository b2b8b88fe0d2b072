/*
 * Checks how a settings store finds the program folder and the installation root. Each case writes
 * module registrations and perhaps a remembered folder into the test machine's registry, then
 * makes a store and compares its folders and what is remembered afterwards. Registrations come
 * first, then the remembered folder, then the machine's own installation. The other tests cover
 * roots that are empty or missing, where an error line may create nothing on disk, and a process
 * of another user that cannot read the registry. The registry has to be filled before the store is
 * made.
 */
#include "foundation/module_ids.h"
#include "foundation/settings_store.h"

#include "foundation/tests/store_test_support.h"
#include "platform/component_registration.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

using namespace kov;

namespace {

class InstallFoldersTest : public kov::testing::MachineTest { };

// Writes the path as the unnamed value of the class's server key; registering the same class again
// replaces it. A failed ASSERT leaves only this helper, and the calling test runs on, marked as
// failed.
void register_module(const platform::Guid& clsid, const std::string& path)
{
    auto key = platform::server_key(clsid);
    ASSERT_TRUE(platform::registry().set_string(platform::Hive::ClassesRoot, key, "", path, platform::Terminator::Included).ok());
    ASSERT_TRUE(platform::registry().set_string(platform::Hive::ClassesRoot, key, "ThreadingModel", "Apartment",
        platform::Terminator::Included).ok());
}

// A missing value gives nullopt and an empty one gives "", a difference the cases below depend on.
std::optional<std::string> remembered_folder()
{
    auto text = platform::registry().get_string(platform::Hive::LocalMachine, kUninstallKey, kProgramFolderValueName);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// "<bin>" and "<install>" stand for this machine's folders.
std::string on_this_machine(std::string path)
{
    // Only a token at the start of the path is replaced; other paths come back unchanged.
    for (auto [token, folder] : { std::pair { std::string("<bin>"), platform::machine().bin_dir },
             std::pair { std::string("<install>"), platform::machine().install_root } }) {
        if (path.starts_with(token))
            path = folder + path.substr(token.size());
    }
    return path;
}

} // namespace

TEST_F(InstallFoldersTest, TheProgramFolderComesFromTheFirstRegisteredModuleAndTheRootFromItsBinComponent)
{
    struct Case {
        const char* what;
        std::vector<std::pair<platform::Guid, std::string>> modules;
        std::optional<std::string> remembered;
        std::string bin;
        std::string root;
        std::optional<std::string> remembered_after;
    };
    // The root is what stands before the first path component that reads BIN in any case.
    // "/opt/Binaries/kovra/Bin" gives "/opt/Binaries/kovra", as Binaries is no match, while
    // "/bin/x/Bin" matches at its very start and leaves an empty root. In the case about class
    // order the modules are registered in reverse, so FTP can win only by the store's own order. A
    // folder found through a registration is remembered, replacing an older one; the fallback to
    // this machine's installation is not.
    const Case cases[] = {
        { "a registered module", { { CLSID_SOUND, "/srv/kovra/BIN/kovsound.so" } }, std::nullopt, "/srv/kovra/BIN",
            "/srv/kovra", "/srv/kovra/BIN" },
        { "the classes in their order",
            { { CLSID_EMAIL, "/c/BIN/kovemail.so" }, { CLSID_LOOP, "/b/BIN/kovloop.so" }, { CLSID_FTP, "/a/BIN/kovcom.so" } },
            std::nullopt, "/a/BIN", "/a", "/a/BIN" },
        { "an empty registration is passed over", { { CLSID_SOUND, "" }, { CLSID_SMS, "/d/Bin/kovsms.so" } },
            std::nullopt, "/d/Bin", "/d", "/d/Bin" },
        { "a file name without a folder is passed over",
            { { CLSID_SOUND, "kovsound.so" }, { CLSID_USER, "/e/bin/kovusr.so" } }, std::nullopt, "/e/bin", "/e", "/e/bin" },
        { "a registration wins over the remembered folder", { { CLSID_CONNECT, "/g/BIN/kovcom.so" } }, "/old/BIN",
            "/g/BIN", "/g", "/g/BIN" },
        { "the remembered folder when nothing is registered", {}, "/f/BIN", "/f/BIN", "/f", "/f/BIN" },
        { "the remembered folder with a trailing separator", {}, "/h/BIN/", "/h/BIN/", "/h", "/h/BIN/" },
        { "this machine's installation when nothing is known", {}, std::nullopt, "<bin>", "<install>", std::nullopt },
        { "an empty remembered folder counts as none", {}, "", "<bin>", "<install>", "" },
        { "the case of the path is kept", { { CLSID_SOUND, "/Opt/KOVRA/bIn/kovsound.so" } }, std::nullopt,
            "/Opt/KOVRA/bIn", "/Opt/KOVRA", "/Opt/KOVRA/bIn" },
        { "only a whole component named BIN counts", { { CLSID_SOUND, "/opt/Binaries/kovra/Bin/kovsound.so" } },
            std::nullopt, "/opt/Binaries/kovra/Bin", "/opt/Binaries/kovra", "/opt/Binaries/kovra/Bin" },
        { "the first BIN component counts", { { CLSID_SOUND, "/bin/x/Bin/kovsound.so" } }, std::nullopt, "/bin/x/Bin", "",
            "/bin/x/Bin" },
        { "a program folder without BIN has no root", { { CLSID_SOUND, "/srv/kovra/programs/kovsound.so" } },
            std::nullopt, "/srv/kovra/programs", "", "/srv/kovra/programs" },
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one machine, so both keys are emptied before each. Registrations written
        // through ClassesRoot are removed under Software\Classes of LocalMachine, where that hive
        // keeps them. Deletion goes from the inside out: InprocServer32, its class, then the key
        // itself.
        for (const char* key : { "Software\\Classes\\CLSID", "SOFTWARE\\KOVRA\\UNINSTALL" }) {
            auto subkeys = platform::registry().subkeys(platform::Hive::LocalMachine, key);
            // A key that does not exist yields an empty list, as before the first case.
            for (const auto& subkey : subkeys.value_or({})) {
                std::string path = std::string(key) + "\\" + subkey.name;
                (void)platform::registry().delete_key(platform::Hive::LocalMachine, path + "\\InprocServer32");
                (void)platform::registry().delete_key(platform::Hive::LocalMachine, path);
            }
            (void)platform::registry().delete_key(platform::Hive::LocalMachine, key);
        }
        for (const auto& [class_id, path] : c.modules)
            register_module(class_id, path);
        // nullopt leaves the value missing, while "" writes an empty one; both must lead to the
        // machine's own folders.
        if (c.remembered) {
            ASSERT_TRUE(platform::registry().set_string(platform::Hive::LocalMachine, kUninstallKey, kProgramFolderValueName,
                *c.remembered, platform::Terminator::Omitted).ok());
        }

        SettingsStore store;
        EXPECT_EQ(store.BinFolder(), on_this_machine(c.bin));
        EXPECT_EQ(store.RootFolder(), on_this_machine(c.root));
        // Looking up the folders can change the registry: "/old/BIN" must have become "/g/BIN"
        // here when a registration won.
        EXPECT_EQ(remembered_folder(), c.remembered_after);
    }
}

TEST_F(InstallFoldersTest, NothingIsCreatedBelowAnEmptyOrMissingRootAndTheLineGoesToStandardError)
{
    // The test moves into an empty folder, so that anything created by a relative path would show
    // up there.
    const std::string cwd = std::filesystem::current_path();
    const std::string work = platform::machine().root + "/work";
    std::filesystem::create_directories(work);
    ASSERT_EQ(::chdir(work.c_str()), 0);

    // The first path has no BIN component and the second begins with one, so both give an empty
    // root. The third gives a proper root, "gone", that does not exist on disk.
    const std::vector<std::string> modules { "/srv/kovra/programs/kovsound.so", "/bin/kovra/kovsound.so",
        platform::machine().root + "/gone/BIN/kovsound.so" };
    for (const auto& module : modules) {
        SCOPED_TRACE(module);
        // Each round overwrites the registration of the same class, so no cleanup is needed in
        // between.
        register_module(CLSID_SOUND, module);
        SettingsStore store;
        ::testing::internal::CaptureStderr();
        store.LogError("Nowhere to write " + module);
        std::string error_output = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(error_output.find("Nowhere to write " + module), std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::is_empty(work));
    // The missing root must not be created for the sake of a log line, nor may the line go to the
    // usual error log instead.
    EXPECT_FALSE(std::filesystem::exists(platform::machine().root + "/gone"));
    EXPECT_FALSE(std::filesystem::exists(kov::testing::error_log_path()));
    // The working directory belongs to the whole process, so later tests would otherwise start in
    // this one's folder.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST_F(InstallFoldersTest, AProcessThatMayNotReadTheMachinesSettingsFindsThisMachinesInstallation)
{
    if (!kov::testing::running_as_root())
        GTEST_SKIP() << "needs root to start a process as another user";
    // This registration must not show in the output. A process able to read it would print
    // "/srv/kovra/BIN", so the machine's own folders prove that the fallback was taken.
    register_module(CLSID_SOUND, "/srv/kovra/BIN/kovsound.so");
    auto [status, output] = kov::testing::run_helper("store_folders", {}, kov::testing::Identity { 5001, 5001, {} });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "bin " + platform::machine().bin_dir + "\nroot " + platform::machine().install_root + "\n");
}
