/*
 * Gives window tests an offscreen application on a test machine and lets them work its controls as
 * a user would. Set-up writes the profile first and makes the application after it; teardown goes
 * the other way. Prompt answers and opened help topics pass through files under the machine's
 * root. A test finds a control by id or text and then sends it mouse or key events. Code that
 * blocks in a modal dialog is driven by a timer set up beforehand, which shares its state with the
 * object the test holds.
 */
#include "tests/support/window_fixture.h"

#include "ui/control_id.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <fstream>

namespace kov::testing {

void WindowTest::SetUp()
{
    MachineTest::SetUp();
    std::string text = "gui_platform = offscreen\nhelp_record = " + help_record_file() + "\n";
    if (scripted_prompts()) {
        // An empty answers file is there from the start, so a test need write one only when it
        // expects a prompt.
        write_prompt_answers("");
        text += "prompt_answers = " + prompt_answers_file() + "\n";
    }
    machine().write_profile(text + window_profile_text());
    m_application = std::make_unique<ui::UiApplication>();
    ASSERT_EQ(ui::UiApplication::platform_name(), QStringLiteral("offscreen"));
}

void WindowTest::TearDown()
{
    // Windows a test left open go before the application does.
    for (QWidget* window : QApplication::topLevelWidgets())
        delete window;
    m_application.reset();
    MachineTest::TearDown();
}

std::string WindowTest::prompt_answers_file() const
{
    return const_cast<WindowTest*>(this)->machine().root() + "/prompt_answers";
}

std::string WindowTest::help_record_file() const
{
    return const_cast<WindowTest*>(this)->machine().root() + "/help_record";
}

void WindowTest::write_prompt_answers(const std::string& lines)
{
    // The temporary stream closes at the end of this statement, so the answers are in the file
    // before the call returns. Earlier answers are replaced, not added to.
    std::ofstream(prompt_answers_file(), std::ios::trunc) << lines;
}

std::vector<std::string> WindowTest::help_topics() const
{
    std::vector<std::string> topics;
    std::ifstream in(help_record_file());
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            topics.push_back(line);
    return topics;
}

QWidget* find_control(QWidget& root, int id)
{
    // findChildren() gives descendants only, so the root is looked at separately.
    if (ui::control_id(root) == id)
        return &root;
    for (QWidget* child : root.findChildren<QWidget*>())
        if (ui::control_id(*child) == id)
            return child;
    return nullptr;
}

namespace {

QString plain(QString text)
{
    // Both sides of a comparison lose every "&", so "&Open" matches "Open".
    return text.remove(QLatin1Char('&'));
}

} // namespace

QWidget* find_control_by_text(QWidget& root, const QString& text)
{
    for (QWidget* child : root.findChildren<QWidget*>()) {
        if (auto* button = qobject_cast<QAbstractButton*>(child); button && plain(button->text()) == plain(text))
            return child;
        if (auto* label = qobject_cast<QLabel*>(child); label && plain(label->text()) == plain(text))
            return child;
    }
    return nullptr;
}

void click(QWidget& control)
{
    EXPECT_TRUE(control.isVisible() && control.isEnabled()) << "the control cannot be clicked";
    QTest::mouseClick(&control, Qt::LeftButton, Qt::NoModifier, control.rect().center());
}

void type_text(QWidget& control, const QString& text)
{
    for (QChar c : text) {
        // Qt's codes for ASCII letters and digits equal the upper-case character: "a" gives 0x41,
        // Qt::Key_A. Others, a space included, go as Key_unknown, and the event's text carries the
        // character.
        Qt::Key key = c.unicode() < 0x80 && c.isLetterOrNumber() ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, &control, key, QString(c), Qt::NoModifier);
    }
}

struct NextModalDialog::State {
    QString title;
    std::function<void(QWidget&)> act;
    QElapsedTimer since;
    std::chrono::milliseconds bound;
    bool acted { false };
    bool given_up { false };
    QTimer* timer { nullptr };
};

NextModalDialog::NextModalDialog(QString title, std::function<void(QWidget&)> act, std::chrono::milliseconds bound)
    : m_state(std::make_shared<State>())
{
    m_state->title = std::move(title);
    m_state->act = std::move(act);
    m_state->bound = bound;
    m_state->since.start();
    m_state->timer = new QTimer;
    // A zero interval fires whenever the event loop runs, including the nested loop of a dialog's
    // exec(), where the test's own code is blocked.
    m_state->timer->setInterval(0);
    std::weak_ptr<State> weak = m_state;
    QObject::connect(m_state->timer, &QTimer::timeout, [weak] {
        auto state = weak.lock();
        if (!state || state->acted || state->given_up)
            return;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->windowTitle() == state->title && modal->isVisible()) {
            // Marked and stopped before acting, since the action may run an event loop itself and
            // a further tick would act twice.
            state->acted = true;
            state->timer->stop();
            state->act(*modal);
            return;
        }
        if (state->since.elapsed() > state->bound.count()) {
            state->given_up = true;
            state->timer->stop();
            ADD_FAILURE() << "no modal dialog titled \"" << state->title.toStdString() << "\" appeared";
            // Whatever modal dialog stands in the way is closed, so the test ends.
            if (modal)
                modal->close();
        }
    });
    m_state->timer->start();
}

NextModalDialog::~NextModalDialog()
{
    // Ends the polling; destroyed before the bound, the object reports no missing dialog, so
    // acted() tells whether it came.
    delete m_state->timer;
}

bool NextModalDialog::acted() const
{
    return m_state->acted;
}

bool process_events_until(const std::function<bool()>& done, std::chrono::milliseconds bound)
{
    return QTest::qWaitFor(done, int(bound.count()));
}

} // namespace kov::testing
