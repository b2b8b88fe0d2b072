#include "tests/support/machine_fixture.h"

#include "tests/support/child_process.h"

#include "platform/file_names.h"
#include "platform/machine.h"
#include "platform/profile.h"

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kov::testing {

namespace {

std::string make_temp_dir(const std::string& parent, const std::string& stem)
{
    std::string pattern = parent + "/" + stem + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        return {};
    ::chmod(buffer.data(), 0755);
    return buffer.data();
}

void reload_process_state()
{
    platform::reload_machine_for_testing();
    platform::reload_profile_for_testing();
}

} // namespace

bool running_as_root() { return ::geteuid() == 0; }

std::string helper_path(const std::string& name)
{
    return std::string(KOVRA_TEST_HELPER_DIR) + "/" + name;
}

std::string test_module_path(const std::string& name)
{
    return std::string(KOVRA_TEST_MODULE_DIR) + "/" + platform::module_file_name(name);
}

TestMachine::TestMachine(const std::string& profile_text)
{
    const char* tmp = std::getenv("TMPDIR");
    m_root = make_temp_dir(tmp && *tmp ? tmp : "/tmp", "kovra-machine-");
    if (m_root.empty())
        throw std::runtime_error("cannot make a machine root");

    fs::create_directories(m_root + "/var/lib/kovra");
    fs::create_directories(m_root + "/opt/kovra/BIN");
    fs::create_directories(m_root + "/run");
    // run/ on tmpfs where possible, as on a real machine.
    if (fs::is_directory("/dev/shm"))
        m_runtime_backing = make_temp_dir("/dev/shm", "kovra-run-");
    if (!m_runtime_backing.empty())
        fs::create_directory_symlink(m_runtime_backing, m_root + "/run/kovra");
    else
        fs::create_directories(m_root + "/run/kovra");
    for (auto dir : { "/var", "/var/lib", "/var/lib/kovra", "/opt", "/opt/kovra", "/opt/kovra/BIN", "/run" })
        ::chmod((m_root + dir).c_str(), 0755);

    link_built_programs();

    if (const char* previous = std::getenv(platform::kMachineRootVariable)) {
        m_previous_root = previous;
        m_had_previous_root = true;
    }
    ::setenv(platform::kMachineRootVariable, m_root.c_str(), 1);
    write_profile(profile_text);
    register_installed_modules();
}

TestMachine::~TestMachine()
{
    if (m_had_previous_root)
        ::setenv(platform::kMachineRootVariable, m_previous_root.c_str(), 1);
    else
        ::unsetenv(platform::kMachineRootVariable);
    reload_process_state();

    std::error_code ec;
    if (std::getenv("KOVRA_KEEP_TEST_MACHINE"))
        return;
    if (!m_runtime_backing.empty())
        fs::remove_all(m_runtime_backing, ec);
    fs::remove_all(m_root, ec);
}

void TestMachine::write_profile(const std::string& text)
{
    std::string path = state_dir() + "/profile";
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), 0644);
    reload_process_state();
}

void TestMachine::link_built_programs()
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(KOVRA_BUILD_BIN_DIR, ec)) {
        if (!entry.is_regular_file())
            continue;
        // A hard link keeps the program's own path inside this machine's BIN
        // (a symlink would resolve back into the build tree).
        auto target = bin_dir() + "/" + entry.path().filename().string();
        if (::link(entry.path().c_str(), target.c_str()) != 0)
            fs::create_symlink(entry.path(), target, ec);
    }
}

namespace {
const char kRegistrationProgram[] = "kovregsvr";
const char kPlatformLibrary[] = "libkovplatform.so";
const char kCompanionSuffix[] = "_ui.so";

bool is_module_file(const std::string& file)
{
    auto ends_with = [&](const std::string& suffix) {
        return file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return ends_with(platform::kModuleSuffix) && !ends_with(kCompanionSuffix) && file != kPlatformLibrary;
}

void link_file(const std::string& from, const std::string& to)
{
    std::error_code ec;
    if (fs::exists(to, ec) || !fs::exists(from, ec))
        return;
    if (::link(from.c_str(), to.c_str()) != 0)
        fs::create_symlink(from, to, ec);
}
} // namespace

bool TestMachine::run_registration(const std::vector<std::string>& arguments)
{
    auto child = ChildProcess::start(bin_dir() + "/" + kRegistrationProgram, arguments);
    return child.started() && child.wait() == 0;
}

void TestMachine::register_installed_modules()
{
    std::vector<std::string> modules;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(bin_dir(), ec)) {
        if (entry.is_regular_file() && is_module_file(entry.path().filename().string()))
            modules.push_back(entry.path().string());
    }
    if (!modules.empty() && !run_registration(modules))
        throw std::runtime_error("cannot register the modules of the test machine");
}

std::string TestMachine::register_module(const std::string& name)
{
    const std::string file = platform::module_file_name(name);
    const std::string path = bin_dir() + "/" + file;
    link_file(test_module_path(name), path);
    link_file(std::string(KOVRA_TEST_MODULE_DIR) + "/" + name + kCompanionSuffix, bin_dir() + "/" + name + kCompanionSuffix);
    if (!run_registration({ path }))
        ADD_FAILURE() << "registering " << path << " failed";
    return path;
}

void TestMachine::unregister_module(const std::string& name)
{
    const std::string path = bin_dir() + "/" + platform::module_file_name(name);
    if (!run_registration({ "-u", path }))
        ADD_FAILURE() << "unregistering " << path << " failed";
}

void MachineTest::SetUp()
{
    m_machine = std::make_unique<TestMachine>(profile_text());
}

void MachineTest::TearDown()
{
    m_machine.reset();
}

} // namespace kov::testing
