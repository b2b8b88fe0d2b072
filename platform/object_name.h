// Where a named kernel object lives. Names follow the Windows namespaces the
// system was designed around, by the family the machine's profile names:
//
// NT family:
//   "Global\\NAME"  the machine-wide namespace;
//   "Local\\NAME"   the caller's session namespace;
//   "NAME"          the caller's session namespace too (the same object as
//                   "Local\\NAME");
//   session 0 (services, and processes without a session) has no namespace
//   of its own: its local names are machine-wide, as on Windows, so a plain
//   name used by a service meets the "Global\\" name used by another service.
// Windows 9x family:
//   one machine-wide namespace; every name, prefix and all, is taken as
//   written ("Local\\NAME" and "NAME" are two objects).
//
// Names are case-sensitive and at most 260 characters; on the NT family the
// part after the prefix may not contain a backslash.
#pragma once

#include "platform/profile.h"
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kov::platform {

inline constexpr size_t kMaxObjectNameLength = 260;
inline constexpr std::string_view kGlobalPrefix = "Global\\";
inline constexpr std::string_view kLocalPrefix = "Local\\";

struct ObjectLocation {
    std::string namespace_folder; // "global" or "session-N", below runtime/objects
    std::string key;              // the object's name inside that namespace

    bool operator==(const ObjectLocation&) const = default;
};

Result<ObjectLocation> locate_object(std::string_view name, OsFamily, uint32_t session);

// By the machine's profile and the calling process's session.
Result<ObjectLocation> locate_object(std::string_view name);

} // namespace kov::platform
