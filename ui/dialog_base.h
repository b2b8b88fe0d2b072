// The base of every dialog of the system: its exact title, "&?" and F1 for its
// help topic, Escape and the close box as its cancel path (with the question
// "Leave without changes ?" where the dialog asks it), the once-a-second
// log-out check, a first tick once it shows, and its position kept in the
// current user's hive. A dialog's state and rules live in a model class of
// its own; the dialog only binds controls to it.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>
#include <string>

class QPushButton;
class QTimer;

namespace kov::ui {

// What dialogs ask of the system; programs give the settings store's answers
// (ui/store_dialog_environment.h), tests their own.
class DialogEnvironment {
public:
    virtual ~DialogEnvironment() = default;
    virtual std::string root_folder() = 0; // the installation root
    virtual bool user_logged_in() = 0;     // the global state's logged-in flag
};

enum class LogOutClose {
    WithoutSaving,
    Saving, // runs the dialog's accept path (its save) before it closes
};

class DialogBase : public QDialog {
    Q_OBJECT
public:
    DialogBase(const QString& title, std::string help_page, DialogEnvironment&, QWidget* parent = nullptr);
    ~DialogBase() override;

    // The "&?" button: opens the help topic like F1.
    QPushButton* make_help_button(int control_id);
    // Escape and the close box ask "Leave without changes ?" (Yes leaves).
    void ask_before_leaving() { m_ask_before_leaving = true; }
    // Closes the dialog once the logged-in flag is cleared, checked once a second.
    void close_on_log_out(LogOutClose);
    // Restores the position from `key` of the current user's hive ("x", "y")
    // when it lies on a screen, and stores it there when the dialog ends.
    void remember_position(std::string key);

    void open_help();
    // The help topic F1 opens.
    std::string help_topic() const;

    static constexpr int kLogOutCheckMs = 1000;

    // The cancel path (Escape, the close box, a Cancel button).
    void reject() override;
    void done(int result) override;

protected:
    // Runs once, on the first turn of the event loop after the dialog shows.
    virtual void first_tick() { }

    void showEvent(QShowEvent*) override;
    DialogEnvironment& environment() { return m_environment; }

private:
    void check_log_out();
    void restore_position();
    void store_position();

    std::string m_help_page;
    DialogEnvironment& m_environment;
    bool m_ask_before_leaving { false };
    bool m_leaving { false };
    bool m_first_shown { false };
    LogOutClose m_log_out_close { LogOutClose::WithoutSaving };
    QTimer* m_log_out_timer { nullptr };
    std::string m_position_key;
};

// The wait cursor for the length of a scope.
class WaitCursor {
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace kov::ui
