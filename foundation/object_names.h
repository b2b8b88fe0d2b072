// The names programs give the shared kernel objects they meet through: the
// same base name becomes the name each Windows family expects, so that every
// program of one machine opens the same object.
//
//   Windows 9x:  the plain name ("KOVRAStateChangeEvent").
//   NT family:   "Global\\" + name, shared by services, the console and user
//                programs in every session; the tray's per-session objects
//                (NameScope::Session) take "Local\\" + name instead.
//   Always plain, on every family: "KOVRAStartConnection" (private to the
//   connection module's process), "KOVRAWatchDogEvent" as the watchdog uses
//   it, and "KOVRAStopHTTPServerWin9x" (used on Windows 9x only). A service
//   runs in session 0, whose plain names are the machine-wide ones, so the
//   watchdog's plain "KOVRAWatchDogEvent" is the engine's "Global\\" one.
//
// Which test decides the prefix: mutexes take "Global\\" unless the system is
// Windows 9x, events and the other kinds take it when the system is NT. The
// two differ only for a Windows version outside the known table, which the
// machine profile never yields, so the family alone decides here.
#pragma once

#include "platform/profile.h"

#include <string>
#include <string_view>

namespace kov {

enum class KernelObjectKind { Mutex, Event, Semaphore, FileMapping };

// Machine: one object for the whole machine. Session: one per log-on session
// (the tray's own objects).
enum class NameScope { Machine, Session };

std::string kernel_object_name(std::string_view base, KernelObjectKind, platform::OsFamily, NameScope = NameScope::Machine);

// By the machine profile's family.
std::string kernel_object_name(std::string_view base, KernelObjectKind, NameScope = NameScope::Machine);

// Whether `base` is one of the names kept plain on every family.
bool keeps_plain_name(std::string_view base);

} // namespace kov
