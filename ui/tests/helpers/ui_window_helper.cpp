// One small real window, made only from the application object, a title, an
// event thread and a directory registration, for tests that drive it from
// another process. Usage: ui_window_helper TITLE EVENT RELEASE-EVENT
//                         ui_window_helper --quit-at-once
// It says what happens on standard output, one line each:
//   ready                 the window is shown, active and registered
//   event gui=1           the named event EVENT reached the GUI thread
//   modal open            a modal dialog runs (code 2 or 5)
//   hanging               the GUI thread waits for RELEASE-EVENT (code 3)
//   renamed               the title changed to the data sent (code 4)
//   stopped 1             the event thread stopped from inside a modal dialog (code 5)
//   other active          another window of ours is the active one (code 6)
//   activated             the window became the active one
//   closing               the window runs its close path
// Data code 1 is answered with 1000 + the data's size when the handler runs
// on the GUI thread; code 7 closes the modal dialog.
#include "platform/named_event.h"
#include "ui/event_thread.h"
#include "ui/text.h"
#include "ui/ui_application.h"
#include "ui/window_registration.h"

#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>

using namespace kov;

namespace {

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

bool on_gui_thread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

class HelperWindow final : public QWidget {
public:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::WindowActivate && m_ready)
            say("activated");
        return QWidget::event(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        say("closing");
        QWidget::closeEvent(event);
        QCoreApplication::quit();
    }
    bool m_ready { false };
};

// Runs `until_done` every few milliseconds on the GUI thread until it says true.
void poll(QObject* context, std::function<bool()> until_done)
{
    auto* timer = new QTimer(context);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, until_done] {
        if (until_done()) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

} // namespace

int main(int argc, char** argv)
{
    ui::UiApplication application({ argv[0] });
    if (argc == 2 && std::string(argv[1]) == "--quit-at-once") {
        HelperWindow window;
        window.setWindowTitle(QStringLiteral("Quick window"));
        window.show();
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        return application.exec();
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: ui_window_helper TITLE EVENT RELEASE-EVENT\n");
        return 2;
    }
    const std::string release_name = argv[3];

    HelperWindow window;
    window.resize(200, 100);
    window.setWindowTitle(ui::from_record_text(argv[1]));
    QPointer<QDialog> modal;
    std::unique_ptr<QWidget> other;
    std::unique_ptr<ui::EventThread> events;

    auto run_modal = [&](std::function<void()> inside) {
        QDialog dialog(&window);
        dialog.setWindowTitle(QStringLiteral("Helper modal"));
        modal = &dialog;
        QTimer::singleShot(0, &dialog, [inside] {
            say("modal open");
            if (inside)
                inside();
        });
        dialog.exec();
    };

    auto on_data = [&](uint32_t code, std::span<const uint8_t> data) -> int32_t {
        switch (code) {
        case 1: return on_gui_thread() ? int32_t(1000 + data.size()) : -1;
        case 2: QTimer::singleShot(0, &window, [&] { run_modal({}); }); return 0;
        case 3:
            QTimer::singleShot(0, &window, [&] {
                auto release = platform::NamedEvent::open(release_name, platform::OpenMode::OpenOrCreate);
                say("hanging");
                if (release.ok())
                    (void)release->wait(platform::Millis(60000));
            });
            return 0;
        case 4: {
            QString title = ui::from_record_text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            QTimer::singleShot(0, &window, [&window, title] {
                window.setWindowTitle(title);
                say("renamed");
            });
            return 0;
        }
        case 5:
            QTimer::singleShot(0, &window, [&] {
                run_modal([&] {
                    bool stopped = events->stop();
                    say(stopped ? "stopped 1" : "stopped 0");
                    modal->close();
                });
            });
            return 0;
        case 6:
            QTimer::singleShot(0, &window, [&] {
                other = std::make_unique<QWidget>();
                other->setWindowTitle(QStringLiteral("Other window"));
                other->resize(100, 50);
                other->show();
                other->activateWindow();
                poll(&window, [&] {
                    if (QApplication::activeWindow() != other.get())
                        return false;
                    say("other active");
                    return true;
                });
            });
            return 0;
        case 7:
            if (modal)
                modal->close();
            return 0;
        }
        return -2;
    };
    new ui::WindowRegistration(window, on_data);

    auto event = platform::NamedEvent::open(argv[2], platform::OpenMode::OpenOrCreate);
    if (!event.ok()) {
        std::fprintf(stderr, "ui_window_helper: %s\n", event.error().message.c_str());
        return 1;
    }
    std::vector<ui::EventWatch> watches;
    watches.push_back({ std::move(*event), [] { say(on_gui_thread() ? "event gui=1" : "event gui=0"); } });
    events = std::make_unique<ui::EventThread>(window, std::move(watches));

    window.show();
    window.activateWindow();
    poll(&window, [&] {
        if (QApplication::activeWindow() != &window)
            return false;
        window.m_ready = true;
        say("ready");
        return true;
    });
    int status = application.exec();
    events.reset();
    return status;
}
