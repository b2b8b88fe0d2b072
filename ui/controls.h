// The controls the system's windows are made of. Each carries its resource id
// (ui/control_id.h), so that the kit and tests find it by that id alone.
#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QScrollBar>
#include <QTreeWidget>

#include <vector>

namespace kov::ui {

// A button drawn in code: the caption on a face of its own for each of the
// four states, "U" up, "D" down, "F" focused, "X" disabled. No image files.
class PictureButton final : public QAbstractButton {
    Q_OBJECT
public:
    enum class Face { Up, Down, Focused, Disabled };

    PictureButton(const QString& caption, int control_id, QWidget* parent = nullptr);
    Face face() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// A vertical scroll bar counting the other way round from Qt's: the up arrow
// adds 1 unless at the maximum, the down arrow takes 1 unless at the minimum,
// and every other action (page, drag, keys) changes nothing.
class CountingScrollBar final : public QScrollBar {
    Q_OBJECT
public:
    CountingScrollBar(int control_id, QWidget* parent = nullptr);

private:
    void on_action(int action);
};

// An edit for a record field of `field_size` bytes: only characters that
// ISO-8859-1 holds, at most the field's size less its terminator, so that
// storing the text never cuts what was typed.
class RecordFieldEdit final : public QLineEdit {
    Q_OBJECT
public:
    RecordFieldEdit(int field_size, int control_id, QWidget* parent = nullptr);
    int field_size() const { return m_field_size; }
    // The text as the record holds it.
    std::string record_text() const;
    void set_record_text(std::string_view text);

private:
    int m_field_size;
};

// An edit for a text handed to the operating system (an account name, a
// password, a path): UTF-8, bounded in bytes.
class OsTextEdit final : public QLineEdit {
    Q_OBJECT
public:
    OsTextEdit(int byte_limit, int control_id, QWidget* parent = nullptr);
    int byte_limit() const { return m_byte_limit; }
    std::string os_text() const;

private:
    int m_byte_limit;
};

// A report list: columns, whole rows selected, a 16-pixel state icon per row.
class ReportList final : public QTreeWidget {
    Q_OBJECT
public:
    enum class RowState { Neutral, Good, Warning, Alarm };

    ReportList(const QStringList& columns, int control_id, QWidget* parent = nullptr);
    QTreeWidgetItem* add_row(RowState, const QStringList& cells);
    static QIcon state_icon(RowState);
};

} // namespace kov::ui
