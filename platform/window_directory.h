// Top-level windows found by their exact title, the way programs of the
// system find each other's windows and send them data, a close or a raise request.
//
// A window that others look for registers its title in its session's folder
// (runtime/windows/SESSION/), where it listens on a Unix socket named by a
// hash of the title. Only root or the window's own user can reach it, and a
// sender only talks to a window of root, of its own user or, for root, of the
// session's owner, so no user can stand in for another's window. A stale
// socket (its process gone) is no window.
//
// RegisteredWindow is the receiving side: it hands over a descriptor to watch
// and calls its handler only inside dispatch(), on the caller's thread, so a
// GUI event loop or a plain loop (wait_and_dispatch) decides where messages
// are delivered. The other functions are thread-safe and block at most for
// the time-out they are given.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>
#include <thread>

namespace kov::platform {

// What a registered window does with what it receives. Called on the thread
// that runs dispatch(); may destroy the window it belongs to.
class WindowHandler {
public:
    virtual ~WindowHandler() = default;
    // Data sent to the window; the value returned goes back to the sender.
    virtual int32_t copy_data(uint32_t code, std::span<const uint8_t> data) = 0;
    // Somebody asks the window to close.
    virtual void close_requested() = 0;
    // Somebody asks the window to come to the front and take the focus.
    virtual void raise_requested() { }
};

class RegisteredWindow {
public:
    // Registers `title` in this process's session. AlreadyExists when a live
    // window of that title is registered there.
    static Result<std::unique_ptr<RegisteredWindow>> create(const std::string& title, WindowHandler&);
    ~RegisteredWindow(); // unregisters

    RegisteredWindow(const RegisteredWindow&) = delete;
    RegisteredWindow& operator=(const RegisteredWindow&) = delete;

    const std::string& title() const { return m_title; }
    uint32_t session() const { return m_session; }

    // Readable whenever dispatch() has something to do.
    int fd() const { return m_poll_fd; }
    // Takes what has arrived and runs the handler for it; never blocks.
    void dispatch();
    // A plain receiver's loop step: waits up to `timeout` for work, then
    // dispatches. Returns whether anything arrived.
    bool wait_and_dispatch(Millis timeout);

    // For a send from this window's own thread, which calls the handler at once.
    bool owned_by_this_thread() const;
    WindowHandler& handler() { return m_handler; }

private:
    struct Connections;
    RegisteredWindow(std::string title, uint32_t session, WindowHandler&);
    void accept_connections();
    void serve(int fd);
    void drop(int fd);

    std::string m_title;
    uint32_t m_session;
    WindowHandler& m_handler;
    int m_folder_fd { -1 };
    int m_listen_fd { -1 };
    int m_poll_fd { -1 };
    std::string m_socket_name;
    dev_t m_socket_dev { 0 };
    ino_t m_socket_ino { 0 };
    pid_t m_creator_pid { 0 };
    std::thread::id m_thread;
    std::unique_ptr<Connections> m_connections;
    std::shared_ptr<bool> m_alive;
};

// Where a found window is: its title, its session and the user it runs as.
struct WindowAddress {
    std::string title;
    uint32_t session { 0 };
    uid_t owner { 0 };
};

class WindowDirectory {
public:
    // Finds a window by exact title in this process's session; a root process
    // in session 0 (a service) then searches every other session. NotFound
    // when there is none this process may talk to. Does not wait for the
    // window, so a hung window is still found.
    static Result<WindowAddress> find(const std::string& title);

    // Sends (code, data) to the window and waits for its handler's result.
    // TimedOut when the window does not take and answer it within `timeout`;
    // NotFound when the window has gone.
    static Result<int32_t> send(const WindowAddress&, uint32_t code, std::span<const uint8_t> data, Millis timeout);

    // Asks the window to close; returns once the window has taken the request.
    static Status request_close(const WindowAddress&, Millis timeout);

    // Asks the window to come to the front with the focus; returns once the
    // window has taken the request.
    static Status request_raise(const WindowAddress&, Millis timeout);

    // Creates the folder of all sessions' windows (root only), so that users
    // can register their windows.
    static Status prepare();

    // Largest data a send carries.
    static constexpr size_t kLargestData = 1 << 20;
};

} // namespace kov::platform
