// A control's resource id, the number its window's description gives it. It
// travels on the widget as one property, so that tests and the kit find a
// control by the id alone.
#pragma once

#include <QWidget>

#include <optional>

namespace kov::ui {

inline constexpr char kControlIdProperty[] = "kovraControlId";

inline void set_control_id(QWidget& control, int id)
{
    control.setProperty(kControlIdProperty, id);
}

// The control, carrying the id: `with_control_id(new QPushButton(...), 1)`.
template<typename Control>
Control* with_control_id(Control* control, int id)
{
    set_control_id(*control, id);
    return control;
}

inline std::optional<int> control_id(const QWidget& control)
{
    QVariant id = control.property(kControlIdProperty);
    if (!id.isValid())
        return std::nullopt;
    return id.toInt();
}

} // namespace kov::ui
