/*
 * Checks that Windows-style shortcut names and fields are kept as freedesktop desktop entries
 * without loss. Links are created, read back, copied and deleted below a special folder, and the
 * tests compare both the fields and the files on disk. Two tests also pass the written entries to
 * desktop-file-validate, so an entry must satisfy an outside tool and not just the code that reads
 * it back. The quoting of the Exec line is tested on its own and again through the entries started
 * at log-on.
 */
#include "platform/autostart.h"
#include "platform/desktop_entry.h"
#include "platform/process_launch.h"
#include "platform/shell_links.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using namespace kov::platform;

namespace {

using kov::testing::read_file;

class ShellLinksTest : public kov::testing::MachineTest { };

// desktop-file-validate's verdict on an entry: empty when it passes.
std::string validation_errors(const std::string& path)
{
    // A missing validator gives a non-empty text, so the tests fail with the reason instead of
    // passing unchecked.
    if (!std::filesystem::exists("/usr/bin/desktop-file-validate"))
        return "desktop-file-validate is missing (desktop-file-utils)";
    // Lies next to the entry itself, and is removed once it has been read.
    std::string output = path + ".validation";
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return "cannot open " + output;
    ProcessStart start;
    start.program = "/usr/bin/desktop-file-validate";
    start.arguments = { path };
    // Both streams share one descriptor, so the complaints end up in one file whichever stream
    // carries them.
    start.standard_output = fd;
    start.standard_error = fd;
    auto started = start_process(start);
    ::close(fd);
    if (!started)
        return started.error().message;
    auto status = started->wait_for(std::chrono::seconds(60));
    // On a timeout or a failed wait the child is stopped and reaped, so that it does not outlive
    // the test.
    if (!status) {
        (void)started->terminate();
        (void)started->wait();
        return status.error().message;
    }
    std::string said = read_file(output);
    std::filesystem::remove(output);
    // An empty result means success, so a failing exit without any output is turned into a text
    // with its status.
    if (*status != 0)
        return said.empty() ? "exit status " + std::to_string(*status) : said;
    // Hints and warnings are advice; only errors fail an entry.
    return said.find("error:") == std::string::npos ? std::string() : said;
}

} // namespace

// The rule lowers the letters, turns spaces into hyphens, treats both kinds of slash as
// separators, drops empty parts and replaces .lnk in any letter case with .desktop. So "KOVRA
// Alarm\Stop Engine.lnk" becomes /kovra-alarm/stop-engine.desktop.
TEST_F(ShellLinksTest, ALinkIsAnEntryByTheStemRuleBelowItsSpecialFolder)
{
    EXPECT_EQ(special_folder_path(SpecialFolder::Programs), machine().root() + "/usr/local/share/applications");
    EXPECT_EQ(special_folder_path(SpecialFolder::Startup), autostart_folder());
    struct Case {
        const char* link;
        const char* entry;
    } cases[] = {
        { "KOVRA Alarm\\Stop Engine.lnk", "/kovra-alarm/stop-engine.desktop" },
        { "\\KOVRA Alarm\\Repair Remove Uninstall all.lnk", "/kovra-alarm/repair-remove-uninstall-all.desktop" },
        { "KOVRA Admin.LNK", "/kovra-admin.desktop" },
        { "a/b\\\\c", "/a/b/c.desktop" },
    };
    for (const auto& c : cases) {
        auto path = link_entry_path(SpecialFolder::Programs, c.link);
        ASSERT_TRUE(path.ok()) << c.link;
        EXPECT_EQ(*path, special_folder_path(SpecialFolder::Programs) + c.entry) << c.link;
    }
    // A name with no parts has no entry, and a part of one or two dots is refused even where the
    // result would stay inside the folder, as in the third name.
    for (const char* refused : { "", "\\", "KOVRA Alarm\\..\\x.lnk", ".\\x.lnk" })
        EXPECT_EQ(link_entry_path(SpecialFolder::Programs, refused).error().code, ErrorCode::InvalidArgument) << refused;
}

TEST_F(ShellLinksTest, EveryFieldRoundTripsAndEveryEntryPassesTheValidator)
{
    // The name in each written link is left empty, because the name read back is expected to come
    // from the link's own path. The targets carry spaces, quotes, dollar signs, backticks, percent
    // signs and backslashes, which are the characters the entry format treats specially.
    struct Case {
        const char* link;
        ShellLink written;
    } cases[] = {
        { "KOVRA Alarm\\KOVRA Dialog.lnk", { "", "/opt/kovra/BIN/kovstadm", false, "/opt/kovra/BIN/kovtray", 1 } },
        { "KOVRA Alarm\\Stop Engine.lnk", { "", "/opt/kovra/BIN/kovstop", true, "", 0 } },
        { "Blank and quote.lnk", { "", "/opt/my kovra/BIN/say \"hi\" $HOME `x`", false, "C:\\icons\\a b.ico", 7 } },
        { "Percent.lnk", { "", "/opt/100% sure/BIN/back\\slash", true, "%1", -1 } },
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(create_link(SpecialFolder::Programs, c.link, c.written).ok()) << c.link;
        auto read = read_link(SpecialFolder::Programs, c.link);
        ASSERT_TRUE(read.ok()) << c.link << ": " << read.error().message;
        std::string own_name = std::filesystem::path(std::string(c.link)).filename().string();
        // On Linux the path class splits at forward slashes only, so the folder before a backslash
        // is cut off here. Without a backslash rfind() gives npos, and adding 1 wraps to 0, which
        // keeps the whole name.
        own_name = own_name.substr(own_name.rfind('\\') + 1);
        // Drops the four characters of ".lnk", so "KOVRA Dialog.lnk" becomes "KOVRA Dialog".
        own_name.resize(own_name.size() - 4);
        EXPECT_EQ(read->name, own_name);
        EXPECT_EQ(read->target, c.written.target);
        EXPECT_EQ(read->run_as_administrator, c.written.run_as_administrator);
        EXPECT_EQ(read->icon_source, c.written.icon_source);
        EXPECT_EQ(read->icon_index, c.written.icon_index);
        EXPECT_EQ(validation_errors(*link_entry_path(SpecialFolder::Programs, c.link)), "") << c.link;
    }
}

TEST_F(ShellLinksTest, TheExecArgumentReachesTheProgramAsItIs)
{
    // A desktop's launcher undoes the string rule and then the argument rule;
    // the parser does the same, so what it gives back is what runs.
    for (std::string path : { "/bin/plain", "/a b/c", "/q\"uote", "/d$ollar`tick", "/back\\slash", "/per%cent%%" }) {
        // Percent signs are among the samples because they start field codes in an Exec line and
        // have to be escaped apart from the quoting.
        std::string exec = desktop_exec_argument(path);
        auto parsed = parse_desktop_exec_argument(exec);
        ASSERT_TRUE(parsed.has_value()) << exec;
        EXPECT_EQ(parsed->argument, path) << exec;
        // Nothing may be left over, or part of the path would have been taken for a further
        // argument.
        EXPECT_TRUE(parsed->rest.empty());
    }
    // The parser insists on the quoted form, both for a path that would need no quotes and for one
    // whose closing quote is missing.
    EXPECT_FALSE(parse_desktop_exec_argument("/bin/unquoted").has_value());
    EXPECT_FALSE(parse_desktop_exec_argument("\"/open").has_value());
}

TEST_F(ShellLinksTest, ACopyNeverReplacesAndTakesItsOwnName)
{
    ShellLink repair { "", "/opt/kovra/kovrem", false, "/opt/kovra/kovrem", 0 };
    ASSERT_TRUE(create_link(SpecialFolder::Programs, "KOVRA Alarm\\Repair or Remove KOVRA Alarm.lnk", repair).ok());
    ASSERT_TRUE(copy_link(SpecialFolder::Programs, "KOVRA Alarm\\Repair or Remove KOVRA Alarm.lnk",
        "KOVRA Alarm\\Repair Remove Uninstall all.lnk").ok());
    auto copy = read_link(SpecialFolder::Programs, "KOVRA Alarm\\Repair Remove Uninstall all.lnk");
    ASSERT_TRUE(copy.ok());
    // The name follows the new link, while the target and the icon come from the source.
    EXPECT_EQ(copy->name, "Repair Remove Uninstall all");
    EXPECT_EQ(copy->target, repair.target);
    EXPECT_EQ(copy->icon_source, repair.icon_source);

    std::string target = *link_entry_path(SpecialFolder::Programs, "KOVRA Alarm\\Repair Remove Uninstall all.lnk");
    // Kept whole, so that the comparison after the refused copy covers each byte of the entry and
    // not just its fields.
    std::string before = read_file(target);
    ASSERT_TRUE(create_link(SpecialFolder::Programs, "Other.lnk", { "", "/other", false, "", 0 }).ok());
    auto refused = copy_link(SpecialFolder::Programs, "Other.lnk", "KOVRA Alarm\\Repair Remove Uninstall all.lnk");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::AlreadyExists);
    EXPECT_EQ(read_file(target), before);
    EXPECT_EQ(copy_link(SpecialFolder::Programs, "Missing.lnk", "Anything.lnk").error().code, ErrorCode::NotFound);
    EXPECT_FALSE(std::filesystem::exists(*link_entry_path(SpecialFolder::Programs, "Anything.lnk")));
    // Looks for files of any other kind in the folder, such as a half-written copy.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(target).parent_path()))
        EXPECT_EQ(entry.path().extension(), ".desktop") << "left behind: " << entry.path();
}

TEST_F(ShellLinksTest, DeletingAndFoldersAreQuietAboutWhatIsNotThere)
{
    // Deleting succeeds even though neither the link nor its folder exists yet. Reading the
    // missing link further down does report NotFound.
    EXPECT_TRUE(delete_link(SpecialFolder::Programs, "KOVRA Alarm\\Start Engine.lnk").ok());
    ASSERT_TRUE(make_link_folder(SpecialFolder::Programs, "KOVRA Alarm").ok());
    ASSERT_TRUE(make_link_folder(SpecialFolder::Programs, "KOVRA Alarm").ok());
    ASSERT_TRUE(create_link(SpecialFolder::Programs, "KOVRA Alarm\\Start Engine.lnk", { "", "/s", false, "", 0 }).ok());
    // A folder that still holds a link is not removed; the link has to be deleted first.
    EXPECT_EQ(remove_link_folder(SpecialFolder::Programs, "KOVRA Alarm").error().code, ErrorCode::NotEmpty);
    ASSERT_TRUE(delete_link(SpecialFolder::Programs, "KOVRA Alarm\\Start Engine.lnk").ok());
    EXPECT_EQ(read_link(SpecialFolder::Programs, "KOVRA Alarm\\Start Engine.lnk").error().code, ErrorCode::NotFound);
    EXPECT_TRUE(remove_link_folder(SpecialFolder::Programs, "KOVRA Alarm").ok());
    // The folder is already gone, and that counts as success, just as making it twice does.
    EXPECT_TRUE(remove_link_folder(SpecialFolder::Programs, "KOVRA Alarm").ok());

    ASSERT_TRUE(create_link(SpecialFolder::Startup, "KOVRA Admin.lnk", { "", "/opt/kovra/BIN/kovstadm", false, "", 1 }).ok());
    EXPECT_TRUE(std::filesystem::exists(autostart_folder() + "/kovra-admin.desktop"));
}

TEST_F(ShellLinksTest, TheLogOnStartsEntriesAlsoPassTheValidator)
{
    // The quote and the space in the path force the Exec value through the quoting rules.
    ASSERT_TRUE(mirror_run_value("KOVRA Tray", "/opt/my kovra/BIN/kov\"tray").ok());
    EXPECT_EQ(validation_errors(autostart_entry_path("KOVRA Tray")), "");
    std::string text = read_file(autostart_entry_path("KOVRA Tray"));
    size_t exec = text.find("Exec=");
    ASSERT_NE(exec, std::string::npos);
    // Skips the five characters of "Exec=" and stops before the line's end. With the key at offset
    // 20 and the newline at 60, the value starts at 25 and is 35 characters long.
    auto parsed = parse_desktop_exec_argument(std::string_view(text).substr(exec + 5, text.find('\n', exec) - exec - 5));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->argument, "/opt/my kovra/BIN/kov\"tray");
}
