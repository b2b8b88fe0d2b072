// The programs dialog, shown by IKOVPROGSTART::Edit, and the program settings
// dialog it opens for one program. The list is written back whole when the
// dialog closes (with OK or Cancel) and after a delete.
#include "outputs/programs/program_list.h"
#include "platform/component_module.h"
#include "platform/prompt.h"
#include "ui/control_id.h"
#include "ui/controls.h"
#include "ui/dialog_base.h"
#include "ui/store_dialog_environment.h"
#include "ui/text.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <optional>

namespace kov {

namespace {

const QString kProgramsTitle = QStringLiteral("Programs - Please press F1 for help");
const QString kSettingsTitle = QStringLiteral("Program settings - Please press F1 for help");
constexpr char kHelpPage[] = "programs.htm";
constexpr char kProgramFilter[] = "Executebles (*.bat; *.exe)|*.bat;*.exe|All Files (*.*)|*.*||";
constexpr char kProgramExtension[] = "*.bat;*.exe";
// The text fields hold 260 bytes with their terminator.
constexpr int kFieldBytes = 259;

// Numbers may repeat between the two dialogs, as 203 does for the enable button of the list and
// the Enabled box of the settings; within one dialog they have to differ. The state radio buttons
// take 221 to 226 from the table below.
enum ControlId {
    kOk = 1,
    kCancel = 2,
    kEnableButton = 203,
    kDeleteButton = 204,
    kAddButton = 205,
    kSetupButton = 206,
    kProgramList = 209,
    kHelpButton = 215,
    // The settings dialog.
    kEnabledBox = 203,
    kTargetEdit = 211,
    kOptionsEdit = 212,
    kBrowseButton = 213,
    kTestButton = 220,
};

struct StateRadio {
    int id;
    const char* text;
    AlarmState state;
};

// The order here is the order of the buttons on screen. An entry whose state is not in the table
// opens with no button checked, and its state stays as it is until the user picks one.
const std::array<StateRadio, 6> kStateRadios = { {
    { 221, "Idle", AlarmState::Idle },
    { 222, "Off", AlarmState::Off },
    { 223, "Check", AlarmState::Check },
    { 224, "False", AlarmState::False },
    { 225, "On", AlarmState::On },
    { 226, "Alarm", AlarmState::Alarm },
} };

void tell(const QString& title, const std::string& text)
{
    platform::show_prompt({ ui::to_record_text(title), text, platform::PromptIcon::Warning, platform::PromptButtons::Ok });
}

// The row's state picture: a box, ticked while the program is enabled.
QIcon enabled_icon(bool enabled)
{
    QPixmap picture(16, 16);
    // A new pixmap has undefined contents, so it is cleared before anything is drawn.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 1));
    painter.setBrush(Qt::white);
    // The half coordinates keep the outline sharp: a pen 1 wide centred on 2.5 covers exactly the
    // pixel column from 2 to 3.
    painter.drawRect(QRectF(2.5, 2.5, 11, 11));
    if (enabled) {
        painter.setPen(QPen(QColor(0x10, 0x80, 0x30), 2));
        painter.drawPolyline(QPolygonF({ QPointF(4.5, 8), QPointF(7, 11), QPointF(11.5, 4.5) }));
    }
    return QIcon(picture);
}

// Edits one program through a ProgramSettingsModel owned by the caller. Each change goes into the
// model as it is made, not when OK is pressed, so Cancel does not undo it there; the caller has to
// look at the dialog's result before it takes the entry over.
class ProgramSettingsDialog final : public ui::DialogBase {
public:
    ProgramSettingsDialog(ProgramSettingsModel& model, ui::DialogEnvironment& environment, QWidget* parent)
        : DialogBase(kSettingsTitle, kHelpPage, environment, parent)
        , m_model(model)
    {
        auto* grid = new QGridLayout(this);
        m_enabled = ui::with_control_id(new QCheckBox(QStringLiteral("Enabled"), this), kEnabledBox);
        m_enabled->setChecked(m_model.enabled());
        grid->addWidget(m_enabled, 0, 0, 1, 3);

        m_target_label = new QLabel(QStringLiteral("Target :"), this);
        grid->addWidget(m_target_label, 1, 0);
        m_target = new ui::OsTextEdit(kFieldBytes, kTargetEdit, this);
        m_target->setText(ui::from_os_text(m_model.target()));
        m_target->setMinimumWidth(360);
        grid->addWidget(m_target, 1, 1);
        m_browse = ui::with_control_id(new QPushButton(QStringLiteral("...."), this), kBrowseButton);
        grid->addWidget(m_browse, 1, 2);

        m_options_label = new QLabel(QStringLiteral("Command line options :"), this);
        grid->addWidget(m_options_label, 2, 0);
        m_options = new ui::OsTextEdit(kFieldBytes, kOptionsEdit, this);
        m_options->setText(ui::from_os_text(m_model.options()));
        grid->addWidget(m_options, 2, 1, 1, 2);

        m_states = new QGroupBox(QStringLiteral("Active state :"), this);
        auto* radios = new QHBoxLayout(m_states);
        for (const auto& radio : kStateRadios) {
            auto* button = ui::with_control_id(new QRadioButton(QString::fromLatin1(radio.text), m_states), radio.id);
            // Checked before the signal is connected, so showing the stored state does not write
            // it back to the model.
            button->setChecked(m_model.state() == radio.state);
            radios->addWidget(button);
            connect(button, &QRadioButton::toggled, this, [this, state = radio.state](bool on) {
                // Switching from one button to another fires toggled twice, once for the button
                // going off and once for the one going on; only the latter carries the new state.
                if (on)
                    m_model.set_state(state);
            });
        }
        grid->addWidget(m_states, 3, 0, 1, 3);

        auto* buttons = new QHBoxLayout;
        m_test = ui::with_control_id(new QPushButton(QStringLiteral("&Test"), this), kTestButton);
        buttons->addWidget(m_test);
        buttons->addStretch();
        auto* ok = ui::with_control_id(new QPushButton(QStringLiteral("&OK"), this), kOk);
        ok->setDefault(true);
        auto* cancel = ui::with_control_id(new QPushButton(QStringLiteral("Cancel"), this), kCancel);
        buttons->addWidget(ok);
        buttons->addWidget(cancel);
        buttons->addWidget(make_help_button(kHelpButton));
        grid->addLayout(buttons, 4, 0, 1, 3);

        connect(m_enabled, &QCheckBox::toggled, this, [this](bool on) {
            m_model.set_enabled(on);
            update_enabling();
        });
        // textEdited reports typing but not setText(), so code that fills the field, as browse()
        // does, has to update the model itself.
        connect(m_target, &QLineEdit::textEdited, this, [this] { m_model.set_target(m_target->os_text()); });
        connect(m_options, &QLineEdit::textEdited, this, [this] { m_model.set_options(m_options->os_text()); });
        connect(m_browse, &QPushButton::clicked, this, [this] { browse(); });
        connect(m_test, &QPushButton::clicked, this, [this] {
            // Works on the model as edited so far, without OK being pressed first. Only a failure
            // brings up a message.
            auto started = m_model.test();
            if (!started.ok())
                tell(kSettingsTitle, started.error().message);
        });
        connect(ok, &QPushButton::clicked, this, [this] { on_ok(); });
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        // The box was set before its handler was connected, so the controls have to be brought
        // into line with it once by hand.
        update_enabling();
    }

private:
    // Accepted closes the dialog with success. Empty closes it as Cancel would, so a new program
    // is not added. Refused shows the reason and leaves the dialog open with the user's input
    // intact.
    void on_ok()
    {
        std::string why;
        switch (m_model.accept(why)) {
        case ProgramSettingsModel::Acceptance::Accepted:
            accept();
            break;
        case ProgramSettingsModel::Acceptance::Empty:
            reject();
            break;
        case ProgramSettingsModel::Acceptance::Refused:
            tell(kSettingsTitle, std::string(kNotAProgramText) + "\n" + why);
            break;
        }
    }

    // Tries the chosen file on a second model built from the current entry. A refused file
    // therefore leaves both the edited model and the text field as they were, and so does closing
    // the chooser without a choice.
    void browse()
    {
        platform::FileChooserRequest request;
        request.kind = platform::FileChooserKind::Open;
        request.title = "Open";
        request.filter = kProgramFilter;
        request.default_extension = kProgramExtension;
        request.initial_folder = kProgramChooserFolder;
        auto chosen = platform::choose_file(request);
        if (!chosen)
            return;
        ProgramSettingsModel candidate(m_model.entry());
        candidate.set_target(*chosen);
        std::string why;
        if (candidate.accept(why) != ProgramSettingsModel::Acceptance::Accepted) {
            tell(kSettingsTitle, std::string(kNotAProgramText) + "\n" + why);
            return;
        }
        m_model.set_target(*chosen);
        // Reads the text back from the model instead of using the chosen path directly, so the
        // field shows what the model really holds.
        m_target->setText(ui::from_os_text(m_model.target()));
    }

    // The Enabled box itself, OK, Cancel and the help button stay usable, so a program can be
    // switched off, saved that way and switched on again later.
    void update_enabling()
    {
        const bool on = m_enabled->isChecked();
        for (QWidget* control : std::initializer_list<QWidget*> { m_target_label, m_target, m_browse, m_options_label,
                 m_options, m_states, m_test })
            control->setEnabled(on);
    }

    // Held by reference, so the model has to outlive the dialog. The widgets below are plain
    // pointers because their Qt parents delete them.
    ProgramSettingsModel& m_model;
    QCheckBox* m_enabled;
    QLabel* m_target_label;
    ui::OsTextEdit* m_target;
    QPushButton* m_browse;
    QLabel* m_options_label;
    ui::OsTextEdit* m_options;
    QGroupBox* m_states;
    QPushButton* m_test;
};

// Shows the model's list and passes the user's actions on to it. The rows are rebuilt from the
// model after each change and stand in its order, so a row's position in the widget serves
// directly as its index in the model. That holds only as long as the widget does not sort or move
// rows by itself.
class ProgramsDialog final : public ui::DialogBase {
public:
    ProgramsDialog(ProgramListModel& model, ui::DialogEnvironment& environment)
        : DialogBase(kProgramsTitle, kHelpPage, environment)
        , m_model(model)
        , m_environment(environment)
    {
        auto* layout = new QVBoxLayout(this);
        m_list = new ui::ReportList(
            { QStringLiteral("Program name"), QStringLiteral("State"), QStringLiteral("Command line options") },
            kProgramList, this);
        m_list->setMinimumSize(560, 200);
        m_list->setRootIsDecorated(false);
        m_list->header()->setStretchLastSection(true);
        layout->addWidget(m_list);

        auto* buttons = new QHBoxLayout;
        auto* add = ui::with_control_id(new QPushButton(QStringLiteral("&Add program"), this), kAddButton);
        m_enable = ui::with_control_id(new QPushButton(QStringLiteral("&Enable / Disable"), this), kEnableButton);
        m_setup = ui::with_control_id(new QPushButton(QStringLiteral("&Setup / Test"), this), kSetupButton);
        m_delete = ui::with_control_id(new QPushButton(QStringLiteral("&Delete"), this), kDeleteButton);
        for (QPushButton* button : { add, m_enable, m_setup, m_delete })
            buttons->addWidget(button);
        buttons->addStretch();
        auto* ok = ui::with_control_id(new QPushButton(QStringLiteral("OK"), this), kOk);
        ok->setDefault(true);
        auto* cancel = ui::with_control_id(new QPushButton(QStringLiteral("Cancel"), this), kCancel);
        buttons->addWidget(ok);
        buttons->addWidget(cancel);
        buttons->addWidget(make_help_button(kHelpButton));
        layout->addLayout(buttons);

        connect(add, &QPushButton::clicked, this, [this] { add_program(); });
        connect(m_enable, &QPushButton::clicked, this, [this] {
            if (auto row = selected()) {
                m_model.toggle_enabled(*row);
                // Refilling clears the selection, so the row is passed along to be selected again,
                // and pressing the button repeatedly keeps acting on the same program.
                fill(*row);
            }
        });
        connect(m_setup, &QPushButton::clicked, this, [this] {
            if (auto row = selected())
                setup(*row);
        });
        connect(m_delete, &QPushButton::clicked, this, [this] {
            if (auto row = selected()) {
                m_model.remove(*row);
                // The rows after the removed one have moved up by one, so the old index would now
                // mean a different program; nothing is selected instead.
                fill(std::nullopt);
            }
        });
        connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { update_enabling(); });
        connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
            // indexOfTopLevelItem() returns -1 for an item it does not find, which as size_t is
            // larger than any row count, so setup() returns at its range check.
            setup(size_t(m_list->indexOfTopLevelItem(item)));
        });
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        fill(std::nullopt);
    }

    // QDialog's accept() and reject() both end in this virtual method, and Escape and the window's
    // close button go through reject(), so writing here covers each of these ways out.
    void done(int result) override
    {
        // Closing writes the list, renumbered, with OK and with Cancel alike.
        m_model.write();
        DialogBase::done(result);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        DialogBase::resizeEvent(event);
        size_columns();
    }

    // The list has no final width while the constructor runs, so the columns are sized when the
    // dialog is shown and again whenever it is resized.
    void showEvent(QShowEvent* event) override
    {
        DialogBase::showEvent(event);
        size_columns();
    }

private:
    // The program half of the list, the state a fifth, the options the rest.
    void size_columns()
    {
        // The minimum width is the lower bound when the viewport is narrower, for instance because
        // of the frame. At 560 the columns get 280 and 112, and the stretched last section takes
        // what is left.
        const int width = std::max(m_list->viewport()->width(), m_list->minimumWidth());
        m_list->setColumnWidth(0, width / 2);
        m_list->setColumnWidth(1, width / 5);
    }

    // Empty when no row is selected. Callers have to test for that, since the buttons' enabled
    // state is only the first barrier.
    std::optional<size_t> selected() const
    {
        const auto items = m_list->selectedItems();
        if (items.isEmpty())
            return std::nullopt;
        return size_t(m_list->indexOfTopLevelItem(items.first()));
    }

    // Rebuilds all rows from the model and then selects the given one. Pass nullopt after a change
    // that shifts indexes; an index past the end is ignored and leaves nothing selected.
    void fill(std::optional<size_t> select)
    {
        m_list->clear();
        for (const auto& entry : m_model.rows()) {
            auto* item = m_list->add_row(ui::ReportList::RowState::Neutral,
                { ui::from_os_text(text_field(entry.Target)), QString::fromLatin1(program_state_name(entry.State).c_str()),
                    ui::from_os_text(text_field(entry.Options)) });
            item->setIcon(0, enabled_icon(entry.Enabled != 0));
        }
        if (select && *select < m_model.rows().size())
            m_list->topLevelItem(int(*select))->setSelected(true);
        // Called even when no selection signal fires, because the row count may have changed and
        // the list is disabled while it is empty.
        update_enabling();
    }

    void update_enabling()
    {
        const bool chosen = selected().has_value();
        m_enable->setEnabled(chosen);
        m_setup->setEnabled(chosen);
        m_delete->setEnabled(chosen);
        m_list->setEnabled(!m_model.rows().empty());
    }

    // Blocks until the settings dialog closes. True means that OK was pressed and the model
    // accepted the entry; an OK that ends as Empty gives false, like Cancel.
    bool run_settings(ProgramSettingsModel& settings)
    {
        ProgramSettingsDialog dialog(settings, m_environment, this);
        return dialog.exec() == QDialog::Accepted;
    }

    // The entry joins the list only after the settings are accepted, so a cancelled dialog leaves
    // the list untouched.
    void add_program()
    {
        ProgramSettingsModel settings(m_model.new_entry());
        if (!run_settings(settings))
            return;
        m_model.add(settings.entry());
        fill(std::nullopt);
    }

    // Reached from the button and from a double click, hence the range check. Accepted settings
    // replace the row through update(); any other end goes to reload() instead, so the edits are
    // not taken from the settings. The row is redrawn and selected again in both cases.
    void setup(size_t row)
    {
        if (row >= m_model.rows().size())
            return;
        ProgramSettingsModel settings(m_model.rows()[row]);
        if (run_settings(settings))
            m_model.update(row, settings.entry());
        else
            m_model.reload(row);
        fill(row);
    }

    ProgramListModel& m_model;
    ui::DialogEnvironment& m_environment;
    ui::ReportList* m_list;
    QPushButton* m_enable;
    QPushButton* m_setup;
    QPushButton* m_delete;
};

} // namespace

} // namespace kov

// Lives in the global namespace, apart from the class of the same name in kov. The call returns
// only when the dialog is closed; by then done() has written the list.
KOV_MODULE_EXPORT void ProgramsDialog(void*)
{
    // The order of these locals matters: the environment is built on the store, and the dialog
    // refers to both the model and the environment, so it has to be destroyed before them.
    kov::SettingsStore store;
    kov::ui::StoreDialogEnvironment environment(store);
    kov::ProgramListModel model;
    kov::ProgramsDialog dialog(model, environment);
    dialog.exec();
}
