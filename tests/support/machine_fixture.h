// A fresh, isolated machine for one test: its own machine root with the fixed
// layout, a profile, and the built programs and modules linked into its BIN
// folder. The test process points KOVRA_MACHINE_ROOT at it, so every child it
// starts lives on the same machine.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kov::testing {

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

private:
    void link_built_programs();

    std::string m_root;
    std::string m_runtime_backing; // the tmpfs folder behind run/, if any
    std::string m_previous_root;
    bool m_had_previous_root { false };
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

// Full path of a test helper program (tests/helpers/NAME).
std::string helper_path(const std::string& name);

bool running_as_root();

} // namespace kov::testing
