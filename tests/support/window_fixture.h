// Window tests: a machine whose profile runs windows offscreen and answers
// prompts and help from files, the application object made on it, and helpers
// that find controls and drive modal dialogs without a sleep.
#pragma once

#include "tests/support/machine_fixture.h"
#include "ui/ui_application.h"

#include <gtest/gtest.h>

#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kov::testing {

class WindowTest : public MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Extra profile lines; the window lines are added.
    virtual std::string window_profile_text() const { return ""; }
    // Whether the machine answers prompts from prompt_answers_file() (true)
    // or shows real boxes (false).
    virtual bool scripted_prompts() const { return true; }

    std::string prompt_answers_file() const;
    std::string help_record_file() const;
    void write_prompt_answers(const std::string& lines);
    // The help topics opened so far, one per line.
    std::vector<std::string> help_topics() const;

    ui::UiApplication& application() { return *m_application; }

private:
    std::unique_ptr<ui::UiApplication> m_application;
};

// The visible or hidden control under `root` (root included) carrying the id.
QWidget* find_control(QWidget& root, int id);
// The control of that id and kind, which must be there: a test that misses
// it fails and ends at once, since nothing sensible can follow.
template<typename Control = QWidget>
Control& control_of(QWidget& root, int id)
{
    auto* typed = qobject_cast<Control*>(find_control(root, id));
    if (!typed) {
        ADD_FAILURE() << "no control " << id << " of that kind";
        std::abort();
    }
    return *typed;
}
// The first button, label or check box under `root` showing `text` (mnemonic "&" ignored).
QWidget* find_control_by_text(QWidget& root, const QString& text);
// Types `text` into the control key by key, any character (QTest::keyClicks
// takes only ASCII).
void type_text(QWidget& control, const QString& text);
// Clicks a real button with the mouse (the button must be visible and enabled).
void click(QWidget& control);

// Acts on the next modal dialog titled `title`: a zero-delay timer looks at
// QApplication::activeModalWidget() until it is that dialog and then runs
// `act` on it. A dialog that does not appear within `bound` fails the test.
// Keep the object alive while the dialog is expected.
class NextModalDialog {
public:
    NextModalDialog(QString title, std::function<void(QWidget&)> act,
        std::chrono::milliseconds bound = std::chrono::seconds(30));
    ~NextModalDialog();

    bool acted() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Runs the event loop until `done` is true or `bound` passes; returns `done()`.
bool process_events_until(const std::function<bool()>& done,
    std::chrono::milliseconds bound = std::chrono::seconds(30));

} // namespace kov::testing
