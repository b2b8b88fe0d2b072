// What every test machine starts from, made once per build: the build's
// programs, modules, test helpers and test modules under TMPDIR, where every
// user may reach them wherever the checkout lies, and a machine root whose
// BIN holds the programs and modules with the modules already registered.
// A test machine links its BIN from here and copies the machine's state.
//
// Layout below the template's root (the build tree's own, so that the
// programs' $ORIGIN-relative library paths hold here too):
//   bin/            the build's programs, modules and libkovplatform.so
//   tests/helpers/  the test helper programs
//   tests/modules/  the modules built for tests only
//   machine/        the registered machine root
//   registered-bin  the path of machine/opt/kovra/BIN the registry names
//
// The template is named after the build tree, the user and a fingerprint of
// the files it copies, so a rebuild makes a new one and removes the old.
#pragma once

#include <string>

namespace kov::testing {

class MachineTemplate {
public:
    // The template of this build, made when missing. Throws when it cannot
    // be made (the tests cannot run then).
    static const MachineTemplate& get();

    // Removes every template of this build tree made by this user (the
    // ctest clean-up step after the suite).
    static void remove_all();

    const std::string& root() const { return m_root; }
    std::string helper_dir() const { return m_root + "/tests/helpers"; }
    std::string module_dir() const { return m_root + "/tests/modules"; }
    std::string machine_root() const { return m_root + "/machine"; }
    std::string machine_state_dir() const { return machine_root() + "/var/lib/kovra"; }
    std::string machine_bin_dir() const { return machine_root() + "/opt/kovra/BIN"; }
    // The BIN the registry names: the template's own while it was being made,
    // before it was published under its final name.
    const std::string& registered_bin_dir() const { return m_registered_bin_dir; }

private:
    explicit MachineTemplate(std::string root);
    static std::string make();

    std::string m_root;
    std::string m_registered_bin_dir;
};

// Hard-links `from` to `to`, or copies it (with its permissions) where the
// file system refuses a link. False when neither worked.
bool link_or_copy(const std::string& from, const std::string& to);

} // namespace kov::testing
