// The programs dialogs as the console opens them: the KOVPROGSTART object
// made through the component runtime with both log-in flags set, its Edit
// showing the companion's dialog, driven by the controls' ids.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "outputs/programs/program_list.h"
#include "outputs/programs/run_program.h"
#include "platform/component.h"
#include "tests/support/child_process.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/wait_and_read.h"
#include "tests/support/window_fixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace kov::testing {
namespace {

namespace fs = std::filesystem;

// NextModalDialog gets these titles to pick the dialog it acts on, and the screenshot checks get
// them too, so a changed window title has to be changed here as well.
const QString kProgramsTitle = QStringLiteral("Programs - Please press F1 for help");
const QString kSettingsTitle = QStringLiteral("Program settings - Please press F1 for help");

// Ids are looked up inside the dialog passed to control_of, so the two dialogs may share numbers:
// kOk and kCancel serve both, and 203 is a button in one and a box in the other.
enum {
    kOk = 1,
    kCancel = 2,
    kEnableButton = 203,
    kDeleteButton = 204,
    kAddButton = 205,
    kSetupButton = 206,
    kList = 209,
    kEnabledBox = 203,
    kTargetEdit = 211,
    kOptionsEdit = 212,
    kBrowseButton = 213,
    kTestButton = 220,
    kAlarmRadio = 226,
};

class ProgramsDialogTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // GTEST_SKIP returns from SetUp at once, and the test body is then not run, so nothing
        // below touches the store without the rights for it.
        if (!running_as_root())
            GTEST_SKIP() << "the programs module serves the system account only";
        SettingsStore store;
        // Edit shows no dialog while either flag is clear, so without both of these edit() would
        // return false in the tests.
        store.SetAdministratorLoggedIn(1);
        store.SetUserLoggedIn(1);
        // This is the state store_program gives its records by default, so a start for the current
        // state picks them up.
        store.SetAlarmState(AlarmState::Alarm);
        m_folder = machine().root() + "/programs";
        fs::create_directories(m_folder);
    }

    // A program that runs the witness under its own name.
    std::string witness(const std::string& name)
    {
        // The link's own path matters: the tests look for the witness's log at that path plus
        // ".log". A name may be used once per test, because create_symlink throws when the path
        // exists.
        const std::string path = m_folder + "/" + name;
        fs::create_symlink(helper_path("program_witness"), path);
        return path;
    }

    // A file that others may write.
    std::string writable_file(const std::string& name)
    {
        const std::string path = m_folder + "/" + name;
        // The temporary stream closes at the end of this statement, so the file exists before its
        // mode changes. The chmod is needed because the umask usually strips write permission for
        // others from a new file.
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), 0777);
        return path;
    }

    // Saves a record directly, without the dialog, so a test can start from a known list or from a
    // state such as 9. Options and the enabled flag stay as ProgramRecord sets them.
    static void store_program(int32_t number, const std::string& target, int32_t state = int32_t(AlarmState::Alarm))
    {
        ProgramRecord record;
        record.SetNumber(number);
        record.SetTarget(target);
        record.SetState(state);
        record.Save();
    }

    static std::vector<std::string> subkeys()
    {
        SettingsStore store;
        std::vector<std::string> names;
        std::string name;
        platform::SystemTime written;
        // Asks for index 0, 1, 2 and so on until the store reports no more. The raw key names show
        // whether numbering has gaps or leftovers, which the targets alone would not.
        for (size_t i = 0; store.EnumSettingsSubkey(kProgramList, i, name, written); ++i)
            names.push_back(name);
        return names;
    }

    static std::vector<std::string> stored_targets()
    {
        SettingsStore store;
        std::vector<std::string> targets;
        for (const auto& entry : read_program_list(store))
            targets.push_back(text_field(entry.Target));
        return targets;
    }

    // Opens the programs dialog through IKOVPROGSTART::Edit and runs `act` on it.
    bool edit(const std::function<void(QWidget&)>& act)
    {
        platform::InterfacePtr<IKOVPROGSTART> programs;
        EXPECT_EQ(platform::component_runtime().create_instance(CLSID_KOVPROGSTART, programs), platform::S_OK);
        if (!programs)
            return false;
        // This has to stand before Edit, which does not return while the modal dialog is open. For
        // the same reason `act` must close the dialog itself, with OK or Cancel.
        NextModalDialog next(kProgramsTitle, act);
        EXPECT_EQ(programs->Edit(), platform::S_OK);
        // False means no dialog came up, which EditShowsNothingWithALogInFlagClear relies on.
        return next.acted();
    }


    // Clears first, so exactly one row is selected whatever was selected before. The row must
    // exist, since topLevelItem gives null outside the list.
    static void select_row(QWidget& dialog, int row)
    {
        auto& list = control_of<QTreeWidget>(dialog, kList);
        list.clearSelection();
        list.topLevelItem(row)->setSelected(true);
    }

    // "&Add program", then `act` on the settings dialog.
    static void add_program(QWidget& dialog, const std::function<void(QWidget&)>& act)
    {
        // Set up before the click, because the click runs the settings dialog and comes back after
        // `act` has closed it.
        NextModalDialog settings(kSettingsTitle, act);
        click(control_of(dialog, kAddButton));
        EXPECT_TRUE(settings.acted());
    }

    std::string m_folder;
};

} // namespace

TEST_F(ProgramsDialogTest, DeletingTheFirstOfThreeLeavesTwoRenumbered)
{
    store_program(0, "/opt/first");
    store_program(1, "/opt/second");
    store_program(2, "/opt/third");
    EXPECT_TRUE(edit([&](QWidget& dialog) {
        EXPECT_FALSE(control_of(dialog, kDeleteButton).isEnabled()) << "no row is selected";
        select_row(dialog, 0);
        EXPECT_TRUE(control_of(dialog, kDeleteButton).isEnabled());
        click(control_of(dialog, kDeleteButton));
        EXPECT_EQ(control_of<QTreeWidget>(dialog, kList).topLevelItemCount(), 2);
        click(control_of(dialog, kOk));
    }));
    // Comparing the full list also proves that "002" is gone: the old 001 and 002 have moved down
    // to 000 and 001.
    EXPECT_EQ(subkeys(), (std::vector<std::string> { "000", "001" }));
    EXPECT_EQ(stored_targets(), (std::vector<std::string> { "/opt/second", "/opt/third" }));
}

TEST_F(ProgramsDialogTest, OkRefusesAnEmptyTargetAndOneOthersMayWrite)
{
    const std::string writable = writable_file("writable");
    EXPECT_TRUE(edit([&](QWidget& dialog) {
        // OK on an empty target closes the settings, so no Cancel follows here; the refused
        // writable file below leaves them open and needs one.
        add_program(dialog, [&](QWidget& settings) { click(control_of(settings, kOk)); });
        EXPECT_EQ(control_of<QTreeWidget>(dialog, kList).topLevelItemCount(), 0) << "an empty target adds nothing";

        add_program(dialog, [&](QWidget& settings) {
            type_text(control_of(settings, kTargetEdit), QString::fromStdString(writable));
            click(control_of(settings, kOk));
            EXPECT_TRUE(settings.isVisible()) << "the settings stay open";
            click(control_of(settings, kCancel));
        });
        EXPECT_EQ(control_of<QTreeWidget>(dialog, kList).topLevelItemCount(), 0);
        click(control_of(dialog, kOk));
    }));
    EXPECT_TRUE(subkeys().empty());
}

TEST_F(ProgramsDialogTest, AChosenProgramOthersMayWriteIsNotTaken)
{
    const std::string writable = writable_file("writable");
    const std::string good = witness("good");
    // The answer must be in place before the browse click that consumes it. The first names the
    // file others may write, and the edit has to stay empty; the second answer, written while the
    // settings are open, names the good one.
    write_prompt_answers("Open = " + writable + "\n");
    EXPECT_TRUE(edit([&](QWidget& dialog) {
        add_program(dialog, [&](QWidget& settings) {
            click(control_of(settings, kBrowseButton));
            EXPECT_TRUE(control_of<QLineEdit>(settings, kTargetEdit).text().isEmpty());
            write_prompt_answers("Open = " + good + "\n");
            click(control_of(settings, kBrowseButton));
            EXPECT_EQ(control_of<QLineEdit>(settings, kTargetEdit).text(), QString::fromStdString(good));
            click(control_of(settings, kOk));
        });
        click(control_of(dialog, kOk));
    }));
    EXPECT_EQ(stored_targets(), (std::vector<std::string> { good }));
}

TEST_F(ProgramsDialogTest, AStateOutOfRangeShowsAsAlarmAndIsStoredSo)
{
    const std::string program = witness("program");
    // Saved past the dialog, since 9 is the out-of-range state under test. Both OKs below are
    // needed: the first accepts the state shown by the radio, the second stores the list.
    store_program(0, program, 9);
    EXPECT_TRUE(edit([&](QWidget& dialog) {
        select_row(dialog, 0);
        NextModalDialog settings(kSettingsTitle, [&](QWidget& window) {
            EXPECT_TRUE(control_of<QRadioButton>(window, kAlarmRadio).isChecked());
            click(control_of(window, kOk));
        });
        click(control_of(dialog, kSetupButton));
        EXPECT_TRUE(settings.acted());
        click(control_of(dialog, kOk));
    }));
    SettingsStore store;
    // An assertion rather than an expectation, because the next line indexes element 0 and must
    // not run on an empty list.
    ASSERT_EQ(read_program_list(store).size(), 1u);
    EXPECT_EQ(read_program_list(store)[0].State, int32_t(AlarmState::Alarm));
}

TEST_F(ProgramsDialogTest, TestStartsTheProgramAtOnce)
{
    const std::string program = witness("marker");
    EXPECT_TRUE(edit([&](QWidget& dialog) {
        add_program(dialog, [&](QWidget& settings) {
            type_text(control_of(settings, kTargetEdit), QString::fromStdString(program));
            // The quotes keep three words together as one argument, which the witness logs in
            // brackets as [from the dialog]; split options would not give that text.
            type_text(control_of(settings, kOptionsEdit), QStringLiteral("\"from the dialog\""));
            click(control_of(settings, kTestButton));
            // Keeps handling window events while it waits, as this runs inside the open dialog.
            // Both dialogs are then cancelled, which shows that Test needs no saved record.
            EXPECT_TRUE(process_events_until([&] { return fs::exists(program + ".log"); }));
            click(control_of(settings, kCancel));
        });
        click(control_of(dialog, kCancel));
    }));
    EXPECT_NE(read_file(program + ".log").find("[from the dialog]"), std::string::npos);
    EXPECT_TRUE(subkeys().empty()) << "the cancelled program was not added";
}

TEST_F(ProgramsDialogTest, ATargetWithAnAccentIsStoredAsTheFileSystemsBytesAndStarts)
{
    // The bytes c3 a9 are UTF-8 for an accented e. The "t" may follow directly because it is no
    // hex digit; a letter from a to f would be read as part of the escape.
    const std::string program = witness("programme \xc3\xa9t\xc3\xa9");
    EXPECT_TRUE(edit([&](QWidget& dialog) {
        add_program(dialog, [&](QWidget& settings) {
            type_text(control_of(settings, kTargetEdit), QString::fromUtf8(program.c_str()));
            click(control_of(settings, kOk));
        });
        click(control_of(dialog, kOk));
    }));
    EXPECT_EQ(stored_targets(), (std::vector<std::string> { program }));
    SettingsStore store;
    // The stored bytes must name the real file for this to work: a target converted to another
    // encoding would not match the link made above.
    EXPECT_EQ(start_state_programs(store), (std::vector<std::string> { program }));
    EXPECT_TRUE(eventually([&] { return fs::exists(program + ".log"); }));
}

TEST_F(ProgramsDialogTest, StartNeverSeesAPartOfAListTheDialogRewrites)
{
    const std::vector<std::string> programs = { witness("one"), witness("two"), witness("three") };
    for (size_t i = 0; i < programs.size(); ++i)
        store_program(int32_t(i), programs[i]);
    constexpr int kStarts = 20;
    // The child starts the list 20 times while this process keeps rewriting it, so reads and
    // writes overlap across processes.
    ChildProcess caller = ChildProcess::start(helper_path("program_caller"), { "start", std::to_string(kStarts) });
    ASSERT_TRUE(caller.started());
    // Each close writes the whole list again.
    for (int round = 0; round < 200; ++round) {
        EXPECT_TRUE(edit([&](QWidget& dialog) { click(control_of(dialog, kOk)); }));
        // The first program's log gains a line per start, so 20 lines mean the child is through
        // its starts and more rewriting proves nothing. The limit of 200 rounds keeps a stuck
        // child from looping here forever.
        if (count_of(read_file(programs[0] + ".log"), "\n") >= size_t(kStarts))
            break;
    }
    EXPECT_EQ(caller.wait(), 0) << caller.output();
    // Three programs with 20 lines each make 60 runs. A start that met a half-written list would
    // leave a later program's log short. The wait is there because the programs may still be
    // writing after the caller has ended.
    for (const auto& program : programs)
        EXPECT_TRUE(eventually([&] { return count_of(read_file(program + ".log"), "\n") == size_t(kStarts); }))
            << program << ": " << count_of(read_file(program + ".log"), "\n");
}

TEST_F(ProgramsDialogTest, EditShowsNothingWithALogInFlagClear)
{
    // Each round sets both flags and clears one through its member pointer, so either flag alone
    // is shown to be enough to keep the dialog away.
    for (auto clear : { &SettingsStore::SetAdministratorLoggedIn, &SettingsStore::SetUserLoggedIn }) {
        SettingsStore store;
        store.SetAdministratorLoggedIn(1);
        store.SetUserLoggedIn(1);
        (store.*clear)(0);
        // Edit still has to return S_OK, which edit() checks. The OK click is there so that a
        // dialog shown by mistake closes and fails the test instead of blocking it.
        EXPECT_FALSE(edit([&](QWidget& dialog) { click(control_of(dialog, kOk)); }));
    }
}

TEST_F(ProgramsDialogTest, EditShowsTheDialogAgainAfterTheModuleWasUnloaded)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(edit([&](QWidget& dialog) { click(control_of(dialog, kOk)); }));
        // The object was released when edit() returned, so the module can be unloaded here and the
        // second round has to load it and show its dialog afresh.
        platform::component_runtime().free_unused_libraries();
    }
}

TEST_F(ProgramsDialogTest, Screenshots)
{
    const std::string door = witness("open the door");
    store_program(0, door);
    store_program(1, "/usr/local/bin/lights", int32_t(AlarmState::On));
    // Built by hand because store_program sets neither options nor the enabled flag, and the
    // pictures should show a disabled row and filled options.
    ProgramRecord disabled;
    disabled.SetNumber(2);
    disabled.SetTarget("/usr/local/bin/notify-neighbour");
    disabled.SetOptions("--loud \"front door\"");
    disabled.SetEnabled(0);
    disabled.Save();
    EXPECT_TRUE(edit([&](QWidget& dialog) {
        check_screenshot(dialog, kProgramsTitle, "programs");
        // Row 2 is the disabled record saved last, so the settings picture shows its quoted
        // options.
        select_row(dialog, 2);
        NextModalDialog settings(kSettingsTitle, [&](QWidget& window) {
            check_screenshot(window, kSettingsTitle, "program_settings");
            click(control_of(window, kCancel));
        });
        click(control_of(dialog, kSetupButton));
        EXPECT_TRUE(settings.acted());
        click(control_of(dialog, kOk));
    }));
}

} // namespace kov::testing
