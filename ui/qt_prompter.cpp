/*
 * Answers prompt and file-chooser requests by one of three routes, tried in the same order for
 * both: scripted answers go to the headless functions, a call on the GUI thread opens the dialog
 * directly, and a call from another thread goes through the host. Without a host, or when it
 * reports that the call was not run, the headless functions answer after all. The functions that
 * build the Qt dialogs must run on the GUI thread. Titles and texts are converted from record
 * text, while paths pass through QFile's name encoding in both directions.
 */
#include "ui/qt_prompter.h"

#include "platform/profile.h"
#include "platform/ui_companion.h"
#include "ui/text.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QThread>

namespace kov::ui {

using platform::PromptAnswer;
using platform::PromptButtons;
using platform::PromptIcon;

namespace {

QMessageBox::Icon box_icon(PromptIcon icon)
{
    switch (icon) {
    case PromptIcon::None: return QMessageBox::NoIcon;
    case PromptIcon::Information: return QMessageBox::Information;
    case PromptIcon::Warning: return QMessageBox::Warning;
    case PromptIcon::Error: return QMessageBox::Critical;
    case PromptIcon::Question: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

struct BoxButton {
    QMessageBox::StandardButton button;
    PromptAnswer answer;
};

// The one table behind a set of buttons: show_here adds them in this order, makes the first the
// default and maps the clicked one back to its answer, and escape_answer searches the answers.
// Moving an entry to the front therefore changes the default button.
std::vector<BoxButton> box_buttons(PromptButtons buttons)
{
    switch (buttons) {
    case PromptButtons::Ok: return { { QMessageBox::Ok, PromptAnswer::Ok } };
    case PromptButtons::OkCancel:
        return { { QMessageBox::Ok, PromptAnswer::Ok }, { QMessageBox::Cancel, PromptAnswer::Cancel } };
    case PromptButtons::YesNo: return { { QMessageBox::Yes, PromptAnswer::Yes }, { QMessageBox::No, PromptAnswer::No } };
    case PromptButtons::YesNoCancel:
        return { { QMessageBox::Yes, PromptAnswer::Yes }, { QMessageBox::No, PromptAnswer::No },
            { QMessageBox::Cancel, PromptAnswer::Cancel } };
    case PromptButtons::RetryCancel:
        return { { QMessageBox::Retry, PromptAnswer::Retry }, { QMessageBox::Cancel, PromptAnswer::Cancel } };
    case PromptButtons::AbortRetryIgnore:
        return { { QMessageBox::Abort, PromptAnswer::Abort }, { QMessageBox::Retry, PromptAnswer::Retry },
            { QMessageBox::Ignore, PromptAnswer::Ignore } };
    }
    return { { QMessageBox::Ok, PromptAnswer::Ok } };
}

// What closing a box without a button means: its Cancel or No, else its first button.
PromptAnswer escape_answer(PromptButtons buttons)
{
    // Two passes, so that Cancel wins wherever it stands: YesNoCancel lists No before Cancel and
    // still gives Cancel. YesNo gives No, and AbortRetryIgnore, which has neither, falls to
    // default_answer.
    for (auto& button : box_buttons(buttons))
        if (button.answer == PromptAnswer::Cancel)
            return PromptAnswer::Cancel;
    for (auto& button : box_buttons(buttons))
        if (button.answer == PromptAnswer::No)
            return PromptAnswer::No;
    return platform::default_answer(buttons);
}

bool scripted_machine()
{
    return !platform::profile().prompt_answers.empty();
}

} // namespace

QtPrompter::QtPrompter(platform::UiHost* host)
    : m_host(host)
{
}

bool QtPrompter::on_gui_thread() const
{
    auto* application = QCoreApplication::instance();
    // Without an application object there is no GUI thread, so the answer is false and the request
    // goes on to the host.
    return application && QThread::currentThread() == application->thread();
}

QString QtPrompter::box_text(const std::string& text)
{
    QString shown = from_record_text(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

// The description "Pictures" with the patterns "*.bmp;*.jpg" becomes "Pictures (*.bmp *.jpg)",
// since Qt separates patterns by spaces. A description that already holds a parenthesis is passed
// on as it is, and its own parentheses then supply the patterns.
QStringList QtPrompter::name_filters(const std::string& filter)
{
    QStringList filters;
    for (auto& [description, patterns] : platform::parse_file_filter(filter)) {
        QString text = from_record_text(description);
        // Qt takes the patterns from the last parentheses of a filter.
        if (!text.contains(QLatin1Char('(')))
            text += QStringLiteral(" (") + from_record_text(patterns).replace(QLatin1Char(';'), QLatin1Char(' '))
                + QLatin1Char(')');
        filters << text;
    }
    return filters;
}

PromptAnswer QtPrompter::show(const platform::PromptRequest& request)
{
    // Tested before the thread is, so that a scripted machine opens no dialog by either route.
    if (scripted_machine())
        return platform::show_prompt_headless(request);
    if (on_gui_thread())
        return show_here(request);
    // The lambda writes to this local and reads the request by reference, so run_on_ui_thread must
    // be finished with it by the time it returns.
    PromptAnswer answer = platform::default_answer(request.buttons);
    if (!m_host || !m_host->run_on_ui_thread([&] { answer = show_here(request); }))
        return platform::show_prompt_headless(request);
    return answer;
}

std::optional<std::string> QtPrompter::choose(const platform::FileChooserRequest& request)
{
    if (scripted_machine())
        return platform::choose_file_headless(request);
    if (on_gui_thread())
        return choose_here(request);
    // An empty path also means a cancelled chooser, so the host's result, not the path, decides
    // whether the headless function is asked.
    std::optional<std::string> path;
    if (!m_host || !m_host->run_on_ui_thread([&] { path = choose_here(request); }))
        return platform::choose_file_headless(request);
    return path;
}

PromptAnswer QtPrompter::show_here(const platform::PromptRequest& request)
{
    QMessageBox box(box_icon(request.icon), from_record_text(request.title), box_text(request.text));
    auto buttons = box_buttons(request.buttons);
    for (auto& button : buttons)
        box.addButton(button.button);
    box.setDefaultButton(buttons.front().button);
    int chosen = box.exec();
    for (auto& button : buttons)
        if (chosen == button.button)
            return button.answer;
    // Reached when exec returns a value that belongs to none of the added buttons.
    return escape_answer(request.buttons);
}

std::optional<std::string> QtPrompter::choose_here(const platform::FileChooserRequest& request)
{
    QFileDialog dialog(nullptr, from_record_text(request.title));
    // Root runs these dialogs: the chooser only chooses, it never makes,
    // renames or deletes anything, and the desktop's own dialog is not used.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Has to go with Qt's own dialog: the lookups of the new-folder parts below find nothing in a
    // native one.
    dialog.setOption(QFileDialog::ReadOnly);
    const bool saving = request.kind == platform::FileChooserKind::Save;
    dialog.setAcceptMode(saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Saving may name a file that does not exist yet; opening accepts only one that does.
    dialog.setFileMode(saving ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Qt's option is the negative of the request's flag, hence the inversion.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.overwrite_question);
    auto filters = name_filters(request.filter);
    if (!filters.isEmpty())
        dialog.setNameFilters(filters);
    if (!request.default_extension.empty())
        dialog.setDefaultSuffix(QFile::decodeName(request.default_extension.c_str()));
    // The folder is set before the name, so that a bare initial name is looked for in it.
    if (!request.initial_folder.empty())
        dialog.setDirectory(QFile::decodeName(request.initial_folder.c_str()));
    if (!request.initial_name.empty())
        dialog.selectFile(QFile::decodeName(request.initial_name.c_str()));
    // ReadOnly stops rename and delete; the new-folder button and its menu
    // entry follow the folder's rights instead, which are root's here.
    if (auto* new_folder = dialog.findChild<QWidget*>(QStringLiteral("newFolderButton")))
        new_folder->hide();
    // The parts are found by the object names Qt gives them; one that is not found is passed over
    // without an error.
    for (QAction* action : dialog.findChildren<QAction*>()) {
        if (action->objectName().contains(QStringLiteral("new_folder"))) {
            action->setEnabled(false);
            action->setVisible(false);
        }
    }
    // Cancelling and accepting with nothing selected both come back as no path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return std::string(QFile::encodeName(dialog.selectedFiles().front()).constData());
}

} // namespace kov::ui
