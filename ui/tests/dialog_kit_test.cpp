// The dialog kit on one small real window made only from it: the dialog base
// (title, help, cancel path, log-out check, position), a record-field edit, a
// UTF-8 edit, a picture button, a counting scroll bar and a report list.
#include "platform/registry.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/window_fixture.h"
#include "ui/controls.h"
#include "ui/dialog_base.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <atomic>

namespace kov::testing {
namespace {

using ui::CountingScrollBar;
using ui::PictureButton;
using ui::RecordFieldEdit;
using ui::ReportList;

const QString kKitTitle = QStringLiteral("Kit test - Please press F1 for help");
const char kPositionKey[] = "Software\\KOVRA\\KitTest\\";

// The numbers run on from 1001, so kReport is 1005; the help button has a number outside that run.
// An entry put in the middle shifts those after it.
enum ControlId { kNameEdit = 1001, kAccountEdit, kArmButton, kCounter, kReport, kHelpButton = 9 };

// The dialog keeps a reference to this object, so it has to outlive the window. Tests log the user
// out by clearing the flag.
class TestEnvironment final : public ui::DialogEnvironment {
public:
    explicit TestEnvironment(std::string root)
        : m_root(std::move(root))
    {
    }
    std::string root_folder() override { return m_root; }
    bool user_logged_in() override { return logged_in; }
    std::atomic<bool> logged_in { true };

private:
    std::string m_root;
};

// Puts each control of the kit in one grid and records how the dialog ended. finished_with starts
// at -1 because QDialog::Rejected is 0 and Accepted is 1, so -1 can only mean that the dialog has
// not finished.
class KitWindow final : public ui::DialogBase {
public:
    explicit KitWindow(ui::DialogEnvironment& environment)
        : DialogBase(kKitTitle, "Kit.htm", environment)
    {
        auto* grid = new QGridLayout(this);
        grid->addWidget(new QLabel(QStringLiteral("Name:"), this), 0, 0);
        name = new RecordFieldEdit(32, kNameEdit, this);
        // Record text is ISO-8859-1, one byte for each accented letter: 14 bytes here, well within
        // the 31 that a field of 32 leaves.
        name->set_record_text("Front door \xe9t\xe9");
        grid->addWidget(name, 0, 1);
        grid->addWidget(new QLabel(QStringLiteral("Account:"), this), 1, 0);
        account = new ui::OsTextEdit(32, kAccountEdit, this);
        account->setText(QStringLiteral("operator"));
        grid->addWidget(account, 1, 1);
        counter = new CountingScrollBar(kCounter, this);
        // The scroll bar test relies on these limits: its cases start at 0, at 5 and in between.
        counter->setRange(0, 5);
        grid->addWidget(counter, 0, 2, 3, 1);
        report = new ReportList({ QStringLiteral("Camera"), QStringLiteral("State") }, kReport, this);
        report->add_row(ReportList::RowState::Good, { QStringLiteral("Cam 0"), QStringLiteral("Guarding") });
        report->add_row(ReportList::RowState::Warning, { QStringLiteral("Cam 1"), QStringLiteral("No picture") });
        report->add_row(ReportList::RowState::Alarm, { QStringLiteral("Loop COM1"), QStringLiteral("Alarm") });
        grid->addWidget(report, 2, 0, 1, 2);
        arm = new PictureButton(QStringLiteral("&Arm"), kArmButton, this);
        auto* ok = new QPushButton(QStringLiteral("OK"), this);
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
        // reject is virtual, so the connection reaches DialogBase::reject, and Cancel asks the
        // leave question just as Escape does.
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(arm);
        buttons->addStretch();
        buttons->addWidget(ok);
        buttons->addWidget(cancel);
        buttons->addWidget(make_help_button(kHelpButton));
        grid->addLayout(buttons, 3, 0, 1, 3);
        // QDialog emits finished from done, so this sees accepting, rejecting and the log-out
        // close alike.
        connect(this, &QDialog::finished, [this](int result) { finished_with = result; });
    }

    RecordFieldEdit* name;
    ui::OsTextEdit* account;
    CountingScrollBar* counter;
    ReportList* report;
    PictureButton* arm;
    int finished_with { -1 };
    int first_ticks { 0 };

protected:
    void first_tick() override { ++first_ticks; }
};

class DialogKitTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        environment = std::make_unique<TestEnvironment>(machine().install_root());
        window = std::make_unique<KitWindow>(*environment);
    }
    void TearDown() override
    {
        // The window goes first, while the environment it refers to and the fixture's machine
        // still exist.
        window.reset();
        WindowTest::TearDown();
    }
    // Waits for the window to be active as well as exposed, because the F1 shortcut and the focus
    // tests need an active window. Options that act at the first show, such as remember_position,
    // have to be set before this is called. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void show()
    {
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<KitWindow> window;
};

TEST_F(DialogKitTest, F1AndTheQuestionButtonOpenTheWindowsTopic)
{
    show();
    // One key press and one click make two entries, which shows that both routes build the same
    // topic.
    QTest::keyClick(window.get(), Qt::Key_F1);
    click(*find_control(*window, kHelpButton));
    auto topics = help_topics();
    ASSERT_EQ(topics.size(), 2u);
    for (auto& topic : topics)
        EXPECT_EQ(topic, machine().install_root() + "/help/KOVRAhelp.chm::/Kit.htm");
    // first_tick is queued by the show event and runs from the event loop, so it may still be
    // pending here.
    EXPECT_TRUE(process_events_until([&] { return window->first_ticks == 1; })) << "one first tick";
}

TEST_F(DialogKitTest, EscapeRunsTheCancelPathAfterTheLeaveQuestion)
{
    window->ask_before_leaving();
    show();
    // The answer is looked up by the prompt's title, which reject takes from the window title.
    write_prompt_answers(kKitTitle.toStdString() + " = no\n");
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible()) << "No stays";
    // After No, reject returns before it reaches done, so no result has been recorded.
    EXPECT_EQ(window->finished_with, -1);

    write_prompt_answers(kKitTitle.toStdString() + " = yes\n");
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->finished_with, QDialog::Rejected);
}

TEST_F(DialogKitTest, LogOutClosesTheWindowWithOrWithoutSaving)
{
    for (auto [how, result] : { std::pair { ui::LogOutClose::WithoutSaving, int(QDialog::Rejected) },
             std::pair { ui::LogOutClose::Saving, int(QDialog::Accepted) } }) {
        // Each round needs a new window: finished_with must be -1 again and the log-out timer
        // unused.
        window = std::make_unique<KitWindow>(*environment);
        window->ask_before_leaving(); // a logged-out user is asked nothing
        window->close_on_log_out(how);
        // The first round leaves the flag cleared; without this the second window would count as
        // logged out from the moment it shows.
        environment->logged_in = true;
        show();
        environment->logged_in = false;
        // The flag is noticed only at the next timer tick, up to kLogOutCheckMs (1000 ms) later,
        // so this wait has to last longer than that.
        EXPECT_TRUE(process_events_until([&] { return window->finished_with != -1; }));
        EXPECT_EQ(window->finished_with, result);
        EXPECT_FALSE(window->isVisible());
    }
}

TEST_F(DialogKitTest, CountingScrollBarCountsUpWithTheUpArrowAndIgnoresEverythingElse)
{
    using Slider = QAbstractSlider;
    // Qt names the up arrow's action SliderSingleStepSub, since its own bar would go from 3 to 2;
    // here 3 becomes 4 and 5 stays at the maximum. SliderSingleStepAdd, the down arrow, takes 3 to
    // 2 and leaves 0 alone. The remaining actions must not move the value: SliderToMaximum from 3
    // stays at 3, where a plain bar would jump to 5.
    struct Case {
        int start;
        Slider::SliderAction action;
        int expected;
    } cases[] = {
        { 0, Slider::SliderSingleStepSub, 1 }, { 3, Slider::SliderSingleStepSub, 4 }, { 5, Slider::SliderSingleStepSub, 5 },
        { 0, Slider::SliderSingleStepAdd, 0 }, { 3, Slider::SliderSingleStepAdd, 2 }, { 5, Slider::SliderSingleStepAdd, 4 },
        { 0, Slider::SliderPageStepAdd, 0 }, { 3, Slider::SliderPageStepSub, 3 }, { 5, Slider::SliderPageStepAdd, 5 },
        { 3, Slider::SliderToMinimum, 3 }, { 3, Slider::SliderToMaximum, 3 }, { 0, Slider::SliderToMaximum, 0 },
    };
    CountingScrollBar& bar = *window->counter;
    for (auto& c : cases) {
        bar.setValue(c.start);
        // Raises the same action signal as a click on the bar, without depending on where the
        // style draws the arrows.
        bar.triggerAction(c.action);
        EXPECT_EQ(bar.value(), c.expected) << "from " << c.start << " action " << int(c.action);
    }
}

TEST_F(DialogKitTest, RecordFieldEditTakesOnlyLatin1UpToTheFieldLessItsTerminator)
{
    show();
    RecordFieldEdit edit(8, 1, window.get()); // 7 characters
    edit.show();
    // The second case is 9 bytes of UTF-8 but 7 characters, so it just fits and is stored as 7
    // bytes. The third drops one character and keeps those around it; its literal is split because
    // the b would otherwise be read as part of the hex escape. The last loses everything after the
    // seventh character.
    struct Case {
        QString typed;
        std::string stored;
    } cases[] = {
        { QStringLiteral("Cam 1"), "Cam 1" },
        { QString::fromUtf8("\xc3\x84rger \xc3\xbc"), "\xc4rger \xfc" },
        { QString::fromUtf8("a\xe2\x82\xac" "b"), "ab" }, // the euro sign is no ISO-8859-1
        { QStringLiteral("abcdefghij"), "abcdefg" },
    };
    for (auto& c : cases) {
        edit.clear();
        edit.setFocus();
        type_text(edit, c.typed);
        EXPECT_EQ(edit.record_text(), c.stored) << c.typed.toStdString();
    }
    edit.clear();
    QApplication::clipboard()->setText(QStringLiteral("0123456789"));
    edit.paste();
    EXPECT_EQ(edit.record_text(), "0123456") << "a paste over the limit is cut at the limit";
    // Text set by the program is held to the same limit as typed text: the seven characters kept
    // are "a much" and the blank after it.
    edit.set_record_text("a much longer stored text");
    EXPECT_EQ(edit.record_text(), "a much ");
}

TEST_F(DialogKitTest, OsTextEditBoundsBytesOfUtf8)
{
    show();
    // The limit counts bytes of text, with nothing taken off for a terminator: "abc" and a
    // two-byte letter make exactly 5.
    ui::OsTextEdit edit(5, 1, window.get());
    edit.show();
    edit.setFocus();
    type_text(edit, QString::fromUtf8("abc\xc3\xa9"));
    EXPECT_EQ(edit.os_text(), "abc\xc3\xa9") << "a two-byte character fits the last two bytes";
    edit.clear();
    // Four bytes and two more would make 6, so the letter is refused whole; half a UTF-8 sequence
    // is never left behind.
    type_text(edit, QString::fromUtf8("abcd\xc3\xa9"));
    EXPECT_EQ(edit.os_text(), "abcd") << "it does not fit the last byte";
}

TEST_F(DialogKitTest, PictureButtonHasAFaceForEachState)
{
    show();
    PictureButton& arm = *window->arm;
    std::vector<QImage> faces;
    // The focus is moved to another control, so that the button starts in its plain up state.
    arm.clearFocus();
    window->report->setFocus();
    EXPECT_EQ(arm.face(), PictureButton::Face::Up);
    faces.push_back(arm.grab().toImage());
    arm.setFocus();
    EXPECT_EQ(arm.face(), PictureButton::Face::Focused);
    faces.push_back(arm.grab().toImage());
    // The button still has the focus here, so this also checks that being down takes precedence
    // over being focused.
    arm.setDown(true);
    EXPECT_EQ(arm.face(), PictureButton::Face::Down);
    faces.push_back(arm.grab().toImage());
    // Released before it is disabled, so that the last face comes from the disabled state alone.
    arm.setDown(false);
    arm.setEnabled(false);
    EXPECT_EQ(arm.face(), PictureButton::Face::Disabled);
    faces.push_back(arm.grab().toImage());
    // Compares each pair once, six comparisons for four faces, so two states that are drawn alike
    // fail the test.
    for (size_t i = 0; i < faces.size(); ++i)
        for (size_t j = i + 1; j < faces.size(); ++j)
            EXPECT_NE(faces[i], faces[j]) << "faces " << i << " and " << j;
}

TEST_F(DialogKitTest, PositionIsKeptInTheUsersHiveAndOneOffEveryScreenIsIgnored)
{
    window->remember_position(kPositionKey);
    show();
    window->move(40, 50);
    // Accepting runs done, which writes the position to the registry.
    window->accept();
    auto x = platform::registry().get_dword(platform::Hive::CurrentUser, kPositionKey, "x");
    auto y = platform::registry().get_dword(platform::Hive::CurrentUser, kPositionKey, "y");
    ASSERT_TRUE(x.ok() && y.ok());
    EXPECT_EQ(*x, 40u);
    EXPECT_EQ(*y, 50u);

    // A new window has no memory of the move, so 40, 50 can only have come from the registry.
    window = std::make_unique<KitWindow>(*environment);
    window->remember_position(kPositionKey);
    show();
    EXPECT_EQ(window->pos(), QPoint(40, 50));
    // No leave question was asked for, so this closes at once, and it stores 40, 50 again.
    window->reject();

    // Only x is changed: the stored corner is now (100000, 50), and one coordinate out of range is
    // enough to lie off every screen.
    ASSERT_TRUE(platform::registry().set_dword(platform::Hive::CurrentUser, kPositionKey, "x", 100000).ok());
    window = std::make_unique<KitWindow>(*environment);
    window->remember_position(kPositionKey);
    show();
    EXPECT_NE(window->pos().x(), 100000) << "a position off every screen is ignored";
}

TEST_F(DialogKitTest, ScreenshotOfTheKitWindow)
{
    // A fixed size keeps the picture from depending on the layout's own size hint.
    window->resize(420, 300);
    check_screenshot(*window, kKitTitle, "dialog_kit_window");
    EXPECT_NE(find_control(*window, kNameEdit), nullptr);
    EXPECT_NE(find_control(*window, kReport), nullptr);
}

// Checks the checker itself with a window that has exactly two faults, a wrong title and a cut
// label. The exact count also catches a false report, and the title is expected first.
TEST_F(DialogKitTest, ScreenshotCheckFindsCutTextAndAWrongTitle)
{
    QWidget bad;
    bad.setWindowTitle(QStringLiteral("Wrong"));
    bad.resize(120, 60);
    auto* label = new QLabel(QStringLiteral("A label whose text is far too long for it"), &bad);
    // The window has no layout, so the label keeps this width of 60 pixels, too narrow for its
    // text.
    label->setGeometry(4, 4, 60, 20);
    bad.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bad));
    auto problems = screenshot_problems(bad, kKitTitle);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("the title"), std::string::npos);
    EXPECT_NE(problems[1].find("needs"), std::string::npos);
}

} // namespace
} // namespace kov::testing
