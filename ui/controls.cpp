/*
 * Draws and limits the custom controls of the user interface: a painted button, a scroll bar that
 * counts upwards, two length-bounded line edits and a report list with state icons. Each
 * constructor stores the control id on the widget through set_control_id, which is how a control
 * is found later. The edits keep typed input in bounds with a validator that accepts or refuses
 * the whole text, while text set by the program has to be cut separately.
 */
#include "ui/controls.h"

#include "ui/control_id.h"
#include "ui/text.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QValidator>

namespace kov::ui {

// --- PictureButton

PictureButton::PictureButton(const QString& caption, int control_id, QWidget* parent)
    : QAbstractButton(parent)
{
    setText(caption);
    set_control_id(*this, control_id);
    setFocusPolicy(Qt::StrongFocus);
}

// The order decides which state wins: a disabled button never looks pressed, and a button that is
// both pressed and focused shows Down.
PictureButton::Face PictureButton::face() const
{
    if (!isEnabled())
        return Face::Disabled;
    if (isDown() || isChecked())
        return Face::Down;
    if (hasFocus())
        return Face::Focused;
    return Face::Up;
}

// Leaves 12 pixels at each side and 7 above and below: a caption of 40 by 16 gives 64 by 30.
QSize PictureButton::sizeHint() const
{
    QSize caption = fontMetrics().size(Qt::TextShowMnemonic, text());
    return QSize(caption.width() + 24, caption.height() + 14);
}

void PictureButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on the edge it draws, so the 2-pixel focus border reaches one pixel
    // outwards. The inset keeps that inside the widget.
    QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
    struct Look {
        QColor top, bottom, border, caption;
        int shift;
    };
    // Indexed by the numeric value of Face, so the rows must stay in that enumeration's order,
    // with the disabled look last.
    static const Look looks[] = {
        { QColor(0xf4, 0xf6, 0xfa), QColor(0xc8, 0xd0, 0xdc), QColor(0x60, 0x6c, 0x80), Qt::black, 0 }, // Up
        { QColor(0xa8, 0xb4, 0xc8), QColor(0xd8, 0xe0, 0xea), QColor(0x30, 0x3c, 0x50), Qt::black, 1 }, // Down
        { QColor(0xfa, 0xfc, 0xff), QColor(0xb8, 0xcc, 0xe8), QColor(0x20, 0x50, 0xa0), Qt::black, 0 }, // Focused
        { QColor(0xe4, 0xe4, 0xe4), QColor(0xd4, 0xd4, 0xd4), QColor(0xa0, 0xa0, 0xa0), QColor(0x90, 0x90, 0x90), 0 },
    };
    const Look& look = looks[int(face())];
    QLinearGradient fill(area.topLeft(), area.bottomLeft());
    fill.setColorAt(0, look.top);
    fill.setColorAt(1, look.bottom);
    painter.setBrush(fill);
    painter.setPen(QPen(look.border, face() == Face::Focused ? 2 : 1));
    painter.drawRoundedRect(area, 4, 4);
    painter.setPen(look.caption);
    // The shift of one pixel right and down in the Down look makes the caption move with the
    // press.
    painter.drawText(rect().translated(look.shift, look.shift), Qt::AlignCenter | Qt::TextShowMnemonic, text());
}

// --- CountingScrollBar

CountingScrollBar::CountingScrollBar(int control_id, QWidget* parent)
    : QScrollBar(Qt::Vertical, parent)
{
    set_control_id(*this, control_id);
    setSingleStep(1);
    connect(this, &QAbstractSlider::actionTriggered, this, &CountingScrollBar::on_action);
}

void CountingScrollBar::on_action(int action)
{
    // Qt has already moved the slider for its own meaning of the action;
    // the position is set again from the value the action started from.
    int now = value();
    // Any action other than the two single steps, such as a page step, keeps this value, so the
    // slider is put back and the value does not change.
    int next = now;
    // The direction is the reverse of Qt's own: in a range of 0 to 10, the up arrow takes 5 to 6
    // where Qt would go to 4, and at 10 it stays.
    if (action == SliderSingleStepSub) // the up arrow
        next = now < maximum() ? now + 1 : now;
    else if (action == SliderSingleStepAdd) // the down arrow
        next = now > minimum() ? now - 1 : now;
    setSliderPosition(next);
}

// --- The bounded edits

namespace {

class RecordFieldValidator final : public QValidator {
public:
    RecordFieldValidator(int longest, QObject* parent)
        : QValidator(parent)
        , m_longest(longest)
    {
    }
    State validate(QString& text, int&) const override
    {
        // The answer is never Intermediate, so the line edit refuses a keystroke outright when the
        // text would become too long or could not be held in a record.
        return fits_record_text(text) && text.size() <= m_longest ? Acceptable : Invalid;
    }

private:
    int m_longest;
};

class Utf8BytesValidator final : public QValidator {
public:
    Utf8BytesValidator(int limit, QObject* parent)
        : QValidator(parent)
        , m_limit(limit)
    {
    }
    State validate(QString& text, int&) const override
    {
        // Counts encoded bytes, not characters: with a limit of 3, two letters é are refused
        // because they take 4 bytes.
        return text.toUtf8().size() <= m_limit ? Acceptable : Invalid;
    }

private:
    int m_limit;
};

} // namespace

RecordFieldEdit::RecordFieldEdit(int field_size, int control_id, QWidget* parent)
    : QLineEdit(parent)
    , m_field_size(field_size)
{
    set_control_id(*this, control_id);
    // One place of the field is kept back, so a field of 20 takes 19 characters. For a size of 0
    // or 1 the result is 0: the maximum length is still 1, but the validator then accepts nothing
    // but empty text.
    const int longest = std::max(0, field_size - 1);
    setMaxLength(std::max(1, longest)); // a paste over the limit is cut here
    setValidator(new RecordFieldValidator(longest, this));
}

std::string RecordFieldEdit::record_text() const
{
    return to_record_text(text());
}

void RecordFieldEdit::set_record_text(std::string_view text)
{
    // QLineEdit does not run the validator on setText, so the record text is cut first: a field of
    // 8 takes the first 7 characters of a longer text.
    setText(from_record_text(text.substr(0, size_t(std::max(0, m_field_size - 1)))));
}

OsTextEdit::OsTextEdit(int byte_limit, int control_id, QWidget* parent)
    : QLineEdit(parent)
    , m_byte_limit(byte_limit)
{
    set_control_id(*this, control_id);
    // No maximum length is set beside it, since that would count characters while this limit is in
    // bytes.
    setValidator(new Utf8BytesValidator(byte_limit, this));
}

std::string OsTextEdit::os_text() const
{
    return to_os_text(text());
}

// --- ReportList

ReportList::ReportList(const QStringList& columns, int control_id, QWidget* parent)
    : QTreeWidget(parent)
{
    set_control_id(*this, control_id);
    setColumnCount(int(columns.size()));
    setHeaderLabels(columns);
    setRootIsDecorated(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAllColumnsShowFocus(true);
    setIconSize(QSize(16, 16));
}

QTreeWidgetItem* ReportList::add_row(RowState state, const QStringList& cells)
{
    // Constructing the item with the list as parent appends it as the last row and gives the list
    // ownership; the returned pointer lasts as long as the row.
    auto* item = new QTreeWidgetItem(this, cells);
    item->setIcon(0, state_icon(state));
    return item;
}

QIcon ReportList::state_icon(RowState state)
{
    // Indexed by the numeric value of RowState, so a new state needs its colour at the matching
    // place.
    static const QColor colours[] = { QColor(0x90, 0x90, 0x90), QColor(0x20, 0xa0, 0x40), QColor(0xe0, 0xa0, 0x10),
        QColor(0xd0, 0x20, 0x20) };
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colours[int(state)].darker(150), 1));
    painter.setBrush(colours[int(state)]);
    // The circle spans 2.5 to 13.5 both ways, which centres it in the 16-pixel picture and leaves
    // room for its darker outline.
    painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    return QIcon(picture);
}

} // namespace kov::ui
