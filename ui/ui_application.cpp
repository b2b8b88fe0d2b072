#include "ui/ui_application.h"

#include "platform/component.h"
#include "platform/profile.h"
#include "platform/ui_companion.h"
#include "ui/qt_prompter.h"

#include <QGuiApplication>
#include <QMetaObject>

namespace kov::ui {

using platform::component_runtime;

UiApplication::UiApplication(std::vector<std::string> arguments)
    : m_argument_text(std::move(arguments))
{
    if (m_argument_text.empty())
        m_argument_text.push_back("kovra");
    // The profile is root's; the environment of a program the engine or the
    // service manager starts is not, and may say nothing about a display.
    const std::string& platform = platform::profile().gui_platform;
    if (!platform.empty()) {
        m_argument_text.push_back("-platform");
        m_argument_text.push_back(platform);
    }
    for (auto& text : m_argument_text)
        m_argv.push_back(text.data());
    m_argv.push_back(nullptr);
    m_argc = int(m_argument_text.size());
    m_application = std::make_unique<QApplication>(m_argc, m_argv.data());

    platform::HRESULT joined = component_runtime().initialize_thread(platform::ApartmentKind::SingleThreaded);
    m_apartment_joined = platform::succeeded(joined);
    if (auto apartment = m_apartment_joined ? platform::Apartment::current() : nullptr) {
        // Calls queued for this thread by other threads run from the event
        // loop, also from the nested loop of a modal dialog.
        QApplication* application = m_application.get();
        component_runtime().set_call_waker([application] {
            QMetaObject::invokeMethod(application, [] { component_runtime().run_pending_calls(); },
                Qt::QueuedConnection);
        });
        m_host = std::make_unique<platform::ApartmentUiHost>(std::move(apartment));
        platform::set_ui_host(m_host.get());
    } else {
        platform::component_log("the GUI thread is no single-threaded apartment; module dialogs cannot be shown");
    }
    m_prompter = std::make_unique<QtPrompter>(m_host.get());
    platform::set_prompter(m_prompter.get());
}

UiApplication::~UiApplication()
{
    platform::set_prompter(nullptr);
    if (m_host) {
        platform::set_ui_host(nullptr);
        component_runtime().set_call_waker({});
    }
    if (m_apartment_joined)
        component_runtime().uninitialize_thread();
    m_prompter.reset();
    m_host.reset();
    m_application.reset();
}

QString UiApplication::platform_name()
{
    return QGuiApplication::platformName();
}

} // namespace kov::ui
