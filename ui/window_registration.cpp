#include "ui/window_registration.h"

#include "platform/component.h"
#include "ui/text.h"

#include <QSocketNotifier>

namespace kov::ui {

WindowRegistration::WindowRegistration(QWidget& window, DataHandler on_data)
    : QObject(&window)
    , m_window(&window)
    , m_on_data(std::move(on_data))
{
    connect(&window, &QWidget::windowTitleChanged, this, [this] { register_title(); });
    register_title();
}

WindowRegistration::~WindowRegistration()
{
    // The notifier, a child, goes with this object; the socket goes first.
    if (m_notifier)
        m_notifier->setEnabled(false);
    m_registered.reset();
}

void WindowRegistration::register_title()
{
    // The old title is free before the new one is taken. This may run inside
    // the old notifier's own signal, so it goes once that is over.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    m_registered.reset();
    if (!m_window || m_window->windowTitle().isEmpty())
        return;
    std::string title = to_record_text(m_window->windowTitle());
    auto created = platform::RegisteredWindow::create(title, *this);
    if (!created.ok()) {
        platform::component_log("the window \"" + title + "\" cannot be found by others: " + created.error().message);
        return;
    }
    m_registered = std::move(*created);
    m_notifier = new QSocketNotifier(m_registered->fd(), QSocketNotifier::Read, this);
    platform::RegisteredWindow* registered = m_registered.get();
    connect(m_notifier, &QSocketNotifier::activated, this, [this, registered] {
        // A handler may change the title (a new registration) or end the window.
        if (m_registered.get() == registered)
            registered->dispatch();
    });
}

int32_t WindowRegistration::copy_data(uint32_t code, std::span<const uint8_t> data)
{
    return m_on_data ? m_on_data(code, data) : 0;
}

void WindowRegistration::close_requested()
{
    // Posted, as a close message is: the window closes once this dispatch is over.
    QMetaObject::invokeMethod(this, [window = m_window] {
        if (window)
            window->close();
    }, Qt::QueuedConnection);
}

void WindowRegistration::raise_requested()
{
    QMetaObject::invokeMethod(this, [window = m_window] {
        if (!window)
            return;
        if (window->isMinimized())
            window->showNormal();
        else
            window->show();
        window->raise();
        window->activateWindow();
    }, Qt::QueuedConnection);
}

} // namespace kov::ui
