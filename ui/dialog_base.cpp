/*
 * Carries a dialog from its first show to its end. The first show event restores the stored
 * position and queues first_tick; from then on F1 and the help button lead to open_help, and a
 * repeating timer, if one was asked for, polls the logged-in flag. Accepting and rejecting both
 * end in done, which stores the position and stops the timer, so work that belongs to every close
 * goes there. The position key has to be set before the first show, or nothing is restored.
 */
#include "ui/dialog_base.h"

#include "platform/component.h"
#include "platform/file_names.h"
#include "platform/help_opener.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "ui/control_id.h"
#include "ui/text.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

namespace kov::ui {

namespace {

const char kLeaveQuestion[] = "Leave without changes ?";

} // namespace

DialogBase::DialogBase(const QString& title, std::string help_page, DialogEnvironment& environment, QWidget* parent)
    : QDialog(parent)
    , m_help_page(std::move(help_page))
    , m_environment(environment)
{
    setWindowTitle(title);
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(f1, &QShortcut::activated, this, &DialogBase::open_help);
}

DialogBase::~DialogBase() = default;

QPushButton* DialogBase::make_help_button(int control_id)
{
    auto* button = new QPushButton(QStringLiteral("&?"), this);
    set_control_id(*button, control_id);
    // Push buttons in a dialog are auto-default, so Enter could otherwise press this one instead
    // of the dialog's own default.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, &DialogBase::open_help);
    return button;
}

std::string DialogBase::help_topic() const
{
    return platform::help_topic(m_environment.root_folder(), platform::kHelpFile, m_help_page);
}

void DialogBase::open_help()
{
    auto opened = platform::open_help_topic(help_topic());
    if (!opened.ok())
        platform::component_log("the help topic " + help_topic() + " cannot be opened: " + opened.error().message);
}

void DialogBase::close_on_log_out(LogOutClose how)
{
    m_log_out_close = how;
    // A second call keeps the timer and its one connection; it only changes the way of closing and
    // restarts the interval.
    if (!m_log_out_timer) {
        m_log_out_timer = new QTimer(this);
        connect(m_log_out_timer, &QTimer::timeout, this, &DialogBase::check_log_out);
    }
    m_log_out_timer->start(kLogOutCheckMs);
}

void DialogBase::check_log_out()
{
    // While the dialog is hidden the timer keeps running, so a log-out in that time is acted on
    // once it shows again.
    if (m_environment.user_logged_in() || !isVisible())
        return;
    // Stopped before the close begins: an accept() that runs a nested event loop would otherwise
    // let another tick in here.
    m_log_out_timer->stop();
    if (m_log_out_close == LogOutClose::Saving) {
        accept();
        return;
    }
    m_leaving = true; // no question: nobody is there to answer it
    QDialog::reject();
}

void DialogBase::reject()
{
    if (m_ask_before_leaving && !m_leaving) {
        platform::PromptRequest question { to_record_text(windowTitle()), kLeaveQuestion,
            platform::PromptIcon::Question, platform::PromptButtons::YesNo };
        if (platform::show_prompt(question) != platform::PromptAnswer::Yes)
            return;
    }
    QDialog::reject();
}

void DialogBase::done(int result)
{
    // Read before QDialog::done hides the window.
    store_position();
    if (m_log_out_timer)
        m_log_out_timer->stop();
    QDialog::done(result);
}

void DialogBase::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A show event also comes when a hidden dialog is shown again; the position and first_tick
    // belong to the first one alone.
    if (m_first_shown)
        return;
    m_first_shown = true;
    restore_position();
    QTimer::singleShot(0, this, [this] { first_tick(); });
}

void DialogBase::remember_position(std::string key)
{
    m_position_key = std::move(key);
}

void DialogBase::restore_position()
{
    if (m_position_key.empty())
        return;
    auto x = platform::registry().get_dword(platform::Hive::CurrentUser, m_position_key, "x");
    auto y = platform::registry().get_dword(platform::Hive::CurrentUser, m_position_key, "y");
    if (!x.ok() || !y.ok())
        return;
    // Stored as the signed numbers a position may be.
    QPoint corner { int32_t(*x), int32_t(*y) };
    // A position that lies off every screen (a screen since removed) is ignored.
    if (!QGuiApplication::screenAt(corner))
        return;
    move(corner);
}

void DialogBase::store_position()
{
    // A dialog that ends without ever being shown has no position worth keeping, so the stored one
    // stays.
    if (m_position_key.empty() || !m_first_shown)
        return;
    QPoint corner = pos();
    auto& registry = platform::registry();
    // Left of or above the primary screen a coordinate is negative: -8 is stored as 4294967288,
    // and the int32_t in restore_position makes it -8 again.
    auto stored = registry.set_dword(platform::Hive::CurrentUser, m_position_key, "x", uint32_t(corner.x()));
    if (stored.ok())
        stored = registry.set_dword(platform::Hive::CurrentUser, m_position_key, "y", uint32_t(corner.y()));
    if (!stored.ok())
        platform::component_log("the window position cannot be stored: " + stored.error().message);
}

WaitCursor::WaitCursor()
{
    // Qt stacks override cursors, so nested scopes work as long as each one takes off its own.
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

WaitCursor::~WaitCursor()
{
    QApplication::restoreOverrideCursor();
}

} // namespace kov::ui
