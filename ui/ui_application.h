// The application object a program with windows creates first, on the thread
// that will be its GUI thread. It makes the QApplication (on the profile's
// gui_platform when one is set, whatever the environment says), makes that
// thread a single-threaded apartment whose queued calls wake the Qt event
// loop, and installs the Qt prompter and the UI host, so that message boxes,
// file choosers and module dialogs asked for on any thread are shown on this
// one. Everything is uninstalled again when it ends.
#pragma once

#include <QApplication>

#include <memory>
#include <string>
#include <vector>

namespace kov::platform {
class ApartmentUiHost;
}

namespace kov::ui {

class QtPrompter;

class UiApplication {
public:
    // `arguments` are the program's own (argv[0] first); the Qt platform of
    // the profile is added to what Qt sees.
    explicit UiApplication(std::vector<std::string> arguments = { "kovra" });
    ~UiApplication();

    UiApplication(const UiApplication&) = delete;
    UiApplication& operator=(const UiApplication&) = delete;

    QApplication& application() { return *m_application; }
    int exec() { return m_application->exec(); }

    // Whether the GUI thread is a single-threaded apartment with the UI host
    // installed (false when the thread was already in the multithreaded one).
    bool hosts_dialogs() const { return m_host != nullptr; }

    // The Qt platform the application runs on ("offscreen", "xcb" ...).
    static QString platform_name();

private:
    std::vector<std::string> m_argument_text;
    std::vector<char*> m_argv;
    int m_argc { 0 };
    std::unique_ptr<QApplication> m_application;
    bool m_apartment_joined { false };
    std::unique_ptr<platform::ApartmentUiHost> m_host;
    std::unique_ptr<QtPrompter> m_prompter;
};

} // namespace kov::ui
