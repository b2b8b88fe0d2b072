// A fresh, isolated machine for one test: its own machine root with the fixed
// layout, a profile, and the built programs and modules linked into its BIN
// folder, the modules registered there (copied from the build's machine
// template, tests/support/machine_template.h). The test process points
// KOVRA_MACHINE_ROOT at it, so every child it starts lives on the same machine.
// Everything a test starts, as any user, runs from below TMPDIR, never from
// the build tree, which other users may be unable to reach.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kov::testing {

class ChildProcess;
class MachineTemplate;

class TestMachine {
public:
    // Creates the machine. `profile_text` goes into state/profile as written.
    explicit TestMachine(const std::string& profile_text = "");
    ~TestMachine();

    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    const std::string& root() const { return m_root; }
    std::string state_dir() const { return m_root + "/var/lib/kovra"; }
    std::string runtime_dir() const { return m_root + "/run/kovra"; }
    std::string install_root() const { return m_root + "/opt/kovra"; }
    std::string bin_dir() const { return install_root() + "/BIN"; }

    // Rewrites the profile and makes the process read it again.
    void write_profile(const std::string& text);

    // Registers the module "<name>.so" of this machine's BIN with the
    // registration program; a module built for tests only is first linked
    // into BIN, with its dialog companion. Returns its path in BIN. A failure
    // fails the test.
    std::string register_module(const std::string& name);
    void unregister_module(const std::string& name);
    // The same for several modules with one run of the registration program
    // (each run loads the platform library and the modules anew).
    void register_modules(const std::vector<std::string>& names);
    // Copies the build's data files (kovra_data_files) below the
    // installation root, as the install step puts them. A failure fails the test.
    void install_data_files();
    void unregister_modules(const std::vector<std::string>& names);

    // The machine's object broker (kovobjd), through which users change the
    // objects root grants them. A test whose user processes use root's
    // objects starts it (it needs root); it is stopped with the machine.
    void start_object_broker();
    void stop_object_broker();

private:
    // Ends every process that still runs a program of this machine.
    void end_leftover_processes();
    void link_built_programs(const MachineTemplate&);
    void copy_registered_state(const MachineTemplate&);
    bool run_registration(const std::vector<std::string>& arguments);

    std::string m_root;
    std::string m_runtime_backing; // the tmpfs folder behind run/, if any
    std::string m_previous_root;
    bool m_had_previous_root { false };
    std::unique_ptr<ChildProcess> m_broker;
};

// A gtest fixture with one TestMachine per test.
class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    virtual std::string profile_text() const { return ""; }

    TestMachine& machine() { return *m_machine; }

private:
    std::unique_ptr<TestMachine> m_machine;
};

// Full path of a test helper program (the build's tests/helpers/NAME, in the
// machine template, where every user may run it).
std::string helper_path(const std::string& name);

// Full path of a module built for tests only (the build's tests/modules/NAME.so,
// in the machine template).
std::string test_module_path(const std::string& name);

bool running_as_root();

} // namespace kov::testing
