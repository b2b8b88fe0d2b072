// The sound setup dialog, shown by ISOUND::Edit: four sound groups, each with
// its file, its "On" box and its "File" and "Test" buttons, and the alarm
// time. Every change is saved at once; a confirmed cancel puts the record
// back as it was at opening.
#include "outputs/sound/sound_setup.h"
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
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>

namespace kov {

namespace {

const QString kTitle = QStringLiteral("Sound setup - Please press F1 for help");
constexpr char kHelpPage[] = "Soundsetup.htm";
// Pairs of a label and a pattern, separated by "|", with "||" closing the list.
constexpr char kSoundFilter[] = "Sound Files (*.wav)|*.wav|All Files (*.*)|*.*||";
// The file fields hold 260 bytes with their terminator.
constexpr int kPathBytes = 259;

enum ControlId {
    kOk = 1,
    kCancel = 2,
    kHelpButton = 202,
    kAlarmTimeText = 1053,
    kAlarmTimeBar = 1054,
};

// Ties a group to its caption and to the ids of its four controls. An entry's position in kGroups
// is also the index of its widgets in m_controls, so both arrays need the same length.
struct GroupIds {
    SoundGroup group;
    const char* caption;
    int edit;
    int on;
    int file;
    int test;
};

// The captions as the system words them.
const std::array<GroupIds, 4> kGroups = { {
    { SoundGroup::Leave, "Attention sound (when a camera or detector has a leave delay time)", 1009, 1012, 1049, 1031 },
    { SoundGroup::Enter, "Attention sound (when a camera or detector has a enter delay time) ", 1010, 1011, 1046, 1030 },
    { SoundGroup::Bad, "Bad sound (when a bad camera or detector is detectected)", 1013, 1014, 1050, 1034 },
    { SoundGroup::Alarm, "Alarm sound", 1007, 1033, 1047, 1032 },
} };

// Builds one box for each entry of kGroups and hands each change on to the model as it is made.
// The dialog keeps no values of its own beyond what its widgets show, and it holds the model by
// reference, so the model must outlive it.
class SoundSetupDialog final : public ui::DialogBase {
public:
    SoundSetupDialog(SoundSetupModel& model, ui::DialogEnvironment& environment)
        : DialogBase(kTitle, kHelpPage, environment)
        , m_model(model)
    {
        ask_before_leaving();
        auto* layout = new QVBoxLayout(this);
        for (size_t i = 0; i < kGroups.size(); ++i)
            layout->addWidget(make_group(i));

        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        auto* ok = ui::with_control_id(new QPushButton(QStringLiteral("OK"), this), kOk);
        ok->setDefault(true);
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        auto* cancel = ui::with_control_id(new QPushButton(QStringLiteral("Cancel"), this), kCancel);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        buttons->addWidget(ok);
        buttons->addWidget(cancel);
        buttons->addWidget(make_help_button(kHelpButton));
        layout->addLayout(buttons);
        // Has to come after the loop, because it uses the controls of all four groups and the
        // alarm time's label and bar.
        update_enabling();
    }

    // QDialog's accept and reject both lead here, so a test sound ends whichever way the dialog is
    // closed. Only Rejected needs work on the record: after OK the changes are already saved.
    void done(int result) override
    {
        m_model.stop_test();
        if (result == QDialog::Rejected)
            m_model.restore();
        DialogBase::done(result);
    }

private:
    // The widgets belong to their group box, which deletes them as their Qt parent; these pointers
    // only refer to them.
    struct GroupControls {
        ui::OsTextEdit* edit { nullptr };
        QCheckBox* on { nullptr };
        QPushButton* file { nullptr };
        QPushButton* test { nullptr };
    };

    QGroupBox* make_group(size_t index)
    {
        const GroupIds& ids = kGroups[index];
        auto* box = new QGroupBox(QString::fromLatin1(ids.caption), this);
        auto* grid = new QGridLayout(box);
        GroupControls& controls = m_controls[index];
        controls.edit = new ui::OsTextEdit(kPathBytes, ids.edit, box);
        controls.edit->setText(ui::from_os_text(m_model.file(ids.group)));
        controls.edit->setMinimumWidth(360);
        controls.on = ui::with_control_id(new QCheckBox(QStringLiteral("On"), box), ids.on);
        // Set before toggled is connected below: update_enabling goes through all groups and would
        // meet null pointers for those not made yet.
        controls.on->setChecked(m_model.on(ids.group));
        controls.file = ui::with_control_id(new QPushButton(QStringLiteral("File"), box), ids.file);
        controls.test = ui::with_control_id(new QPushButton(QStringLiteral("Test"), box), ids.test);
        grid->addWidget(controls.edit, 0, 0);
        grid->addWidget(controls.on, 0, 1);
        grid->addWidget(controls.file, 0, 2);
        grid->addWidget(controls.test, 0, 3);

        // textEdited comes from the user's typing and not from setText. So filling the field above
        // saves nothing, and choose has to save its path itself.
        connect(controls.edit, &QLineEdit::textEdited, this, [this, index] {
            m_model.set_file(kGroups[index].group, m_controls[index].edit->os_text());
        });
        connect(controls.on, &QCheckBox::toggled, this, [this, index](bool checked) {
            m_model.set_on(kGroups[index].group, checked);
            update_enabling();
        });
        connect(controls.file, &QPushButton::clicked, this, [this, index] { choose(index); });
        connect(controls.test, &QPushButton::clicked, this, [this, index] { m_model.test(kGroups[index].group); });

        if (ids.group == SoundGroup::Alarm) {
            auto* time_row = new QHBoxLayout;
            time_row->addWidget(new QLabel(QStringLiteral("Alarm time (Sec)"), box));
            m_time_text = ui::with_control_id(new QLabel(box), kAlarmTimeText);
            // Room for four digits keeps the bar from moving when the time goes from 99 to 100.
            m_time_text->setMinimumWidth(m_time_text->fontMetrics().horizontalAdvance(QStringLiteral("0000")));
            time_row->addWidget(m_time_text);
            m_time_bar = new ui::CountingScrollBar(kAlarmTimeBar, box);
            // The range must come before the value: a Qt scroll bar starts with 0 to 99 and would
            // cut a time of 180 down to 99.
            m_time_bar->setRange(kMinAlarmSoundSeconds, kMaxAlarmSoundSeconds);
            // A stored time outside the range is brought into it for the bar, 0 to 30 for example.
            // As valueChanged is connected only later, opening the dialog does not save that
            // value.
            m_time_bar->setValue(clamped_alarm_seconds(m_model.alarm_time()));
            m_time_bar->setFixedHeight(34);
            time_row->addWidget(m_time_bar);
            time_row->addStretch();
            grid->addLayout(time_row, 1, 0, 1, 4);
            show_alarm_time();
            connect(m_time_bar, &QScrollBar::valueChanged, this, [this](int value) {
                // The model takes a difference, not a value: with 180 stored and the bar moved to
                // 181, it gets 1. Measuring from the model's time rather than the bar's last
                // position makes up for a bar that started at a clamped value.
                m_model.step_alarm_time(value - m_model.alarm_time());
                show_alarm_time();
            });
        }
        return box;
    }

    void show_alarm_time() { m_time_text->setText(QString::number(m_model.alarm_time())); }

    void choose(size_t index)
    {
        platform::FileChooserRequest request;
        request.kind = platform::FileChooserKind::Open;
        request.title = "Open";
        request.filter = kSoundFilter;
        request.initial_folder = m_model.data_folder();
        auto chosen = platform::choose_file(request);
        // Without a choice the group keeps its file and its text.
        if (!chosen)
            return;
        m_model.set_file(kGroups[index].group, *chosen);
        // Read back from the model, so the field shows the file the group now has and not just the
        // path that was picked.
        m_controls[index].edit->setText(ui::from_os_text(m_model.file(kGroups[index].group)));
    }

    // Run once at the end of construction and again whenever an "On" box changes. The box itself
    // stays enabled, since it is the way to switch its group on again.
    void update_enabling()
    {
        for (size_t i = 0; i < kGroups.size(); ++i) {
            const bool enabled = m_controls[i].on->isChecked();
            m_controls[i].edit->setEnabled(enabled);
            m_controls[i].file->setEnabled(enabled);
            m_controls[i].test->setEnabled(enabled);
            // The label and the bar exist once, for the alarm group, and so are not part of
            // GroupControls.
            if (kGroups[i].group == SoundGroup::Alarm) {
                m_time_text->setEnabled(enabled);
                m_time_bar->setEnabled(enabled);
            }
        }
    }

    SoundSetupModel& m_model;
    std::array<GroupControls, 4> m_controls;
    QLabel* m_time_text { nullptr };
    ui::CountingScrollBar* m_time_bar { nullptr };
};

} // namespace

} // namespace kov

// Shows the dialog and returns when it is closed. Each call makes a new model, so a cancel goes
// back to the record as it was at this opening. The locals are destroyed in reverse order, so the
// dialog is gone before the model and the environment it was given. The result of exec is not
// needed, because done has already dealt with both outcomes.
KOV_MODULE_EXPORT void SoundDialog(void*)
{
    kov::SettingsStore store;
    kov::ui::StoreDialogEnvironment environment(store);
    kov::SoundSetupModel model;
    kov::SoundSetupDialog dialog(model, environment);
    dialog.exec();
}
