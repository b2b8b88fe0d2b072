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

inline std::optional<int> control_id(const QWidget& control)
{
    QVariant id = control.property(kControlIdProperty);
    if (!id.isValid())
        return std::nullopt;
    return id.toInt();
}

} // namespace kov::ui
