// A top-level Qt window in the window directory (platform/window_directory.h):
// registered under its exact title in its session, again at every change of
// the title, and served on the GUI thread, also from the nested loop of a
// modal dialog. Data sent to it goes to the window's handler and its answer
// back to the sender; a close request runs the window's own close path
// (QWidget::close, so closeEvent and a dialog's reject), a raise request
// brings it to the front with the focus. Owned by the window it serves.
#pragma once

#include "platform/window_directory.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

class QSocketNotifier;

namespace kov::ui {

class WindowRegistration final : public QObject, private platform::WindowHandler {
    Q_OBJECT
public:
    using DataHandler = std::function<int32_t(uint32_t code, std::span<const uint8_t> data)>;

    // Registers `window` (a top-level window) and becomes its child. Data
    // goes to `on_data`; without one every send is answered 0.
    WindowRegistration(QWidget& window, DataHandler on_data = {});
    ~WindowRegistration() override;

    // Whether the window is registered under its current title now.
    bool registered() const { return m_registered != nullptr; }

private:
    void register_title();
    int32_t copy_data(uint32_t code, std::span<const uint8_t> data) override;
    void close_requested() override;
    void raise_requested() override;

    QPointer<QWidget> m_window;
    DataHandler m_on_data;
    std::unique_ptr<platform::RegisteredWindow> m_registered;
    QSocketNotifier* m_notifier { nullptr };
};

} // namespace kov::ui
