// The prompt seam on Qt: scripted answers on a test machine (nothing shown),
// and real boxes and file choosers where the machine scripts none, driven
// through the modal helper; and module dialogs asked for on other threads.
#include "platform/component.h"
#include "platform/prompt.h"
#include "platform/tests/component_test_support.h"
#include "platform/tests/modules/test_probe.h"
#include "tests/support/window_fixture.h"
#include "ui/qt_prompter.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>

namespace kov::testing {
namespace {

using platform::FileChooserKind;
using platform::FileChooserRequest;
using platform::PromptAnswer;
using platform::PromptButtons;
using platform::PromptIcon;
using platform::PromptRequest;

// The shown-box test spells out this text again, so the two must change together. Its "\r\n" line
// ends are expected as plain "\n" in the real box.
const char kOtherConsole[] = "This application is allready running\r\nby an other user.\r\nClose the other application ?";
// Label and pattern alternate between the bars, and a double bar ends the list; here there is one
// such pair.
const char kSettingsFilter[] = "Settings Files (*.idb)|*.idb||";

// Leaves the fixture's scripted_prompts() as it is; ShownPromptTest overrides it to get real
// dialogs.
class ScriptedPromptTest : public WindowTest { };

TEST_F(ScriptedPromptTest, BoxesAndChoosersTakeTheScriptedAnswersAndShowNothing)
{
    // The "=" in the file name checks that a script line is split at its first "=" only: the whole
    // path must come back from choose_file below.
    const std::string saved = machine().root() + "/export=1.idb";
    write_prompt_answers("KOVRA = no\nExport settings = " + saved + "\nImport settings = cancel\n");

    // A zero-interval timer fires on every turn of an event loop, also the nested one a modal
    // dialog would run. So a box that opens and closes within a blocking call is still noticed,
    // and "|=" keeps that finding.
    bool anything_shown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { anything_shown |= QApplication::activeModalWidget() != nullptr; });
    watch.start(0);

    EXPECT_EQ(platform::show_prompt({ "KOVRA", kOtherConsole, PromptIcon::Error, PromptButtons::YesNo }), PromptAnswer::No);
    EXPECT_EQ(platform::show_prompt({ "Unscripted", "text", PromptIcon::Warning, PromptButtons::OkCancel }),
        PromptAnswer::Ok) << "a box without a script takes its first button";
    EXPECT_EQ(platform::choose_file({ FileChooserKind::Save, "Export settings", kSettingsFilter, "idb", "/", "", true }),
        std::optional<std::string>(saved));
    // For a chooser the answer "cancel" means no path rather than a file of that name.
    EXPECT_EQ(platform::choose_file({ FileChooserKind::Open, "Import settings", kSettingsFilter, "idb", "/", "", true }),
        std::nullopt);
    // Unlike a box, a chooser without a script has no first button to fall back on, so it counts
    // as cancelled.
    EXPECT_EQ(platform::choose_file({ FileChooserKind::Open, "Unscripted", kSettingsFilter, "idb", "/", "", true }),
        std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(saved)) << "a chooser never opens the file";
    // Gives the watch timer a turn even if no call above ran an event loop; otherwise the flag
    // could be false merely because nothing looked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(anything_shown);
}

class ShownPromptTest : public WindowTest {
protected:
    // With no scripts the prompts block in real dialogs, so a test must set up its NextModalDialog
    // before it asks.
    bool scripted_prompts() const override { return false; }
};

TEST_F(ShownPromptTest, MessageBoxShowsTheTextWithItsLineBreaksAndButtons)
{
    // The lambda runs while show_prompt below is still waiting. An ASSERT in it leaves only the
    // lambda, not the test, and acted() at the end proves that it ran at all.
    NextModalDialog next("KOVRA", [](QWidget& dialog) {
        auto* box = qobject_cast<QMessageBox*>(&dialog);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QStringLiteral("This application is allready running\nby an other user.\nClose the other application ?"));
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        QStringList buttons;
        // Button texts may carry "&" as a shortcut mark, and their order depends on the platform's
        // style; hence the stripping and the sort.
        for (auto* button : box->buttons())
            buttons << button->text().remove(QLatin1Char('&'));
        buttons.sort();
        EXPECT_EQ(buttons, (QStringList { QStringLiteral("No"), QStringLiteral("Yes") }));
        QWidget* no = find_control_by_text(dialog, QStringLiteral("No"));
        ASSERT_NE(no, nullptr);
        click(*no);
    });
    EXPECT_EQ(platform::show_prompt({ "KOVRA", kOtherConsole, PromptIcon::Error, PromptButtons::YesNo }), PromptAnswer::No);
    EXPECT_TRUE(next.acted());
}

TEST_F(ShownPromptTest, BoxAskedForOnAnotherThreadIsShownOnTheGuiThread)
{
    Qt::HANDLE gui = QThread::currentThreadId();
    Qt::HANDLE shown_on = nullptr;
    NextModalDialog next("Question", [&](QWidget& dialog) {
        shown_on = QThread::currentThreadId();
        click(*find_control_by_text(dialog, QStringLiteral("Retry")));
    });
    // Polled here while the asker writes it, so it is atomic; the plain `answer` is read only
    // after join().
    std::atomic<bool> done { false };
    PromptAnswer answer = PromptAnswer::Ok;
    std::thread asker([&] {
        answer = platform::show_prompt({ "Question", "Again?", PromptIcon::Question, PromptButtons::RetryCancel });
        done = true;
    });
    // The box needs this thread's event loop. Joining at once would deadlock: the asker waits for
    // an answer that only this thread can produce.
    EXPECT_TRUE(process_events_until([&] { return done.load(); }));
    asker.join();
    EXPECT_EQ(answer, PromptAnswer::Retry);
    EXPECT_EQ(shown_on, gui);
}

TEST_F(ShownPromptTest, FileChooserOffersNoNewFolderRenameOrDeleteAndAddsTheExtension)
{
    const std::string folder = machine().root() + "/exports";
    std::filesystem::create_directories(folder);
    NextModalDialog next("Export settings", [&](QWidget& dialog) {
        auto* chooser = qobject_cast<QFileDialog*>(&dialog);
        ASSERT_NE(chooser, nullptr);
        EXPECT_TRUE(chooser->testOption(QFileDialog::ReadOnly));
        // The lookups by object name below need Qt's own dialog; a native one would not have these
        // child widgets.
        EXPECT_TRUE(chooser->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(chooser->nameFilters(), QStringList { QStringLiteral("Settings Files (*.idb)") });
        EXPECT_EQ(chooser->directory().absolutePath(), QString::fromStdString(folder));
        // A button that is missing, hidden or disabled will do, since each keeps the user from
        // making a folder.
        auto* new_folder = chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton"));
        EXPECT_TRUE(!new_folder || !new_folder->isVisible() || !new_folder->isEnabled()) << "no new folder";
        // Nothing in the list's context menu makes, renames or deletes.
        for (QAction* action : chooser->findChildren<QAction*>()) {
            QString text = action->text().remove(QLatin1Char('&'));
            if (text.startsWith(QStringLiteral("Rename")) || text.startsWith(QStringLiteral("Delete"))
                || text.startsWith(QStringLiteral("New Folder"))) {
                // An action may exist as long as it is hidden or disabled.
                EXPECT_FALSE(action->isEnabled() && action->isVisible()) << text.toStdString();
            }
        }
        auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        // Typed without an extension: "backup" with the default "idb" must come back as
        // "backup.idb" in the starting folder.
        name->setText(QStringLiteral("backup"));
        QTest::keyClick(name, Qt::Key_Return);
    });
    auto chosen = platform::choose_file({ FileChooserKind::Save, "Export settings", kSettingsFilter, "idb", folder, "", true });
    EXPECT_TRUE(next.acted());
    EXPECT_EQ(chosen, std::optional<std::string>(folder + "/backup.idb"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/backup.idb"));
}

TEST_F(ShownPromptTest, CancelledChooserChoosesNothing)
{
    // Escape rejects the dialog. The result equals that of a scripted cancel, so acted() is what
    // shows that a real chooser was open.
    NextModalDialog next("Import settings", [](QWidget& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); });
    EXPECT_EQ(platform::choose_file({ FileChooserKind::Open, "Import settings", kSettingsFilter, "idb", "/", "", true }),
        std::nullopt);
    EXPECT_TRUE(next.acted());
}

TEST(QtPrompterFilters, ChooserFilterStringsBecomeQtNameFilters)
{
    // A label that already shows its pattern stays as it is, while "Pictures" gets its pattern
    // appended with ";" turned into a space. An empty string or a label with an empty pattern
    // gives no filter.
    struct Case {
        const char* filter;
        QStringList expected;
    } cases[] = {
        { "Settings Files (*.idb)|*.idb||", { "Settings Files (*.idb)" } },
        { "Pictures|*.jpg;*.jpeg|All Files (*.*)|*.*||", { "Pictures (*.jpg *.jpeg)", "All Files (*.*)" } },
        { "", {} },
        { "Broken|", {} },
    };
    for (auto& c : cases)
        EXPECT_EQ(ui::QtPrompter::name_filters(c.filter), c.expected) << c.filter;
}

// A module dialog asked for on another thread while the GUI thread itself
// waits in a call into another apartment is shown on the GUI thread.
class ModuleDialogTest : public WindowTest { };

TEST_F(ModuleDialogTest, CompanionDialogRunsOnTheGuiThreadWhileItWaitsInAModuleCall)
{
    // Without the UI host no module dialog can be shown, so the rest would prove nothing.
    ASSERT_TRUE(application().hosts_dialogs());
    machine().register_module(kTestModule);
    const std::string companion = machine().bin_dir() + "/" + kTestModule + "_ui.so";

    // A second apartment on its own thread, so that the request for the dialog does not start on
    // the GUI thread.
    ApartmentThread other;
    // The GUI thread waits for this call; the other apartment asks for the dialog meanwhile.
    other.apartment()->call([] {
        platform::InterfacePtr<ITestProbe> probe;
        EXPECT_EQ(platform::component_runtime().create_instance(CLSID_TestApartment, probe), platform::S_OK);
        // EXPECT does not end the lambda, so a failed creation must not reach the call through a
        // null pointer.
        if (probe) {
            EXPECT_EQ(probe->Edit(), platform::S_OK);
        }
        return platform::S_OK;
    });

    // RTLD_NOLOAD loads nothing: it gives a handle only if the library is already in the process,
    // which shows that Edit() brought it in. The handle still counts as a reference and needs its
    // dlclose.
    void* handle = ::dlopen(companion.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the companion was loaded";
    auto report = reinterpret_cast<TestDialogReport>(::dlsym(handle, kTestDialogReport));
    ASSERT_NE(report, nullptr);
    int32_t shown = 0;
    int64_t thread = 0;
    report(&shown, &thread);
    ::dlclose(handle);
    EXPECT_EQ(shown, 1);
    // The test body runs on the GUI thread, so its own id is the one the dialog must have
    // recorded.
    EXPECT_EQ(thread, this_thread_id());
}

} // namespace
} // namespace kov::testing
