// What a window and its senders say to each other over the window's socket,
// and where the sockets live. Used only by the window directory.
//
// On connecting, the window greets with its exact title; the sender checks it
// before saying anything. The sender then sends one request (data, close or raise)
// and the window answers with one reply. All numbers in host order: both ends
// are on one machine.
#pragma once

#include <cstdint>
#include <string>

namespace kov::platform {
class RegisteredWindow;
}

namespace kov::platform::window_protocol {

inline constexpr uint32_t kMagic = 0x574f564b; // "KOVW"
inline constexpr size_t kLongestTitle = 4096;

enum class RequestKind : uint32_t { CopyData = 1, Close = 2, Raise = 3 };

struct Greeting {
    uint32_t magic;
    uint32_t title_length; // the title's bytes follow
};

struct Request {
    uint32_t magic;
    uint32_t kind;
    uint32_t code;
    uint32_t length; // the data's bytes follow
};

struct Reply {
    uint32_t magic;
    int32_t result;
};

// runtime/windows, and the folders of one session in it: root's windows in
// runtime/windows/N, root's alone; a user's in a folder of that user's own,
// runtime/windows/N.UID. So no user can hold the title of another's window.
std::string windows_folder();
// The folder where the windows of `owner` in `session` are registered.
std::string folder_of_window(uint32_t session, uid_t owner);
// The socket's file name for a title: a hash, since titles are long and free-form.
std::string socket_name(const std::string& title);

// A window of this process registered under (session, title) whose own
// thread is the calling one, so that a send can call its handler directly.
RegisteredWindow* window_of_this_thread(uint32_t session, const std::string& title);

} // namespace kov::platform::window_protocol
