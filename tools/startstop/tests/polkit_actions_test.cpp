// The polkit actions the install step writes: well-formed XML, one action
// per program with its installed path, kept authorisation for administrators
// and the display passed on, whatever characters the BIN path holds.
#include "tests/support/child_process.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using kov::testing::ChildProcess;

namespace {

// Prints "ID PATH ALLOW_GUI ANY INACTIVE ACTIVE" for each action, or fails on bad XML.
constexpr char kReadActions[] = R"(
import sys, xml.etree.ElementTree as tree
root = tree.parse(sys.argv[1]).getroot()
for action in root.findall('action'):
    notes = {a.get('key'): a.text for a in action.findall('annotate')}
    d = action.find('defaults')
    print(action.get('id'), notes.get('org.freedesktop.policykit.exec.path'),
          notes.get('org.freedesktop.policykit.exec.allow_gui'),
          d.findtext('allow_any'), d.findtext('allow_inactive'), d.findtext('allow_active'), sep='|')
)";

} // namespace

TEST(PolkitActions, EachProgramHasItsInstalledPathWithTheDisplayPassedOn)
{
    for (std::string bin : { "/opt/kovra/BIN", "/srv/a&b <kovra>|x\\y/BIN" }) {
        SCOPED_TRACE(bin);
        std::string folder = std::filesystem::temp_directory_path().string() + "/kovra-polkit-" + std::to_string(::getpid());
        std::filesystem::remove_all(folder);
        auto install = ChildProcess::start(std::string(KOVRA_SOURCE_DIR) + "/scripts/install-polkit-actions.sh", { bin, folder });
        ASSERT_EQ(install.wait(), 0);
        std::string file = folder + "/org.kovra.startstop.policy";
        EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));

        auto read = ChildProcess::start("/usr/bin/python3", { "-c", kReadActions, file });
        std::string actions = read.output();
        ASSERT_EQ(read.wait(), 0) << "not well-formed XML";
        EXPECT_EQ(actions,
            "org.kovra.kovstart|" + bin + "/kovstart|true|auth_admin_keep|auth_admin_keep|auth_admin_keep\n"
            "org.kovra.kovstop|" + bin + "/kovstop|true|auth_admin_keep|auth_admin_keep|auth_admin_keep\n");
        std::filesystem::remove_all(folder);
    }
}
