// What a module writes into the classes hive so that its classes can be
// created by identifier, and takes out again. For each class:
//   CLSID\{clsid}                          default: description
//   CLSID\{clsid}\ProgID                   default: the ProgID
//   CLSID\{clsid}\VersionIndependentProgID default: the ProgID without its version
//   CLSID\{clsid}\InprocServer32           default: the module's absolute path,
//                                          "ThreadingModel" where the class has one
//   <ProgID>, <version-independent ProgID> default: description; sub-key "CLSID"
//                                          default: {clsid}
// and for the module's type library, compiled into the module itself:
//   TypeLib\{libid}\1.0                    default: the library's name
//   TypeLib\{libid}\1.0\0\linux            default: the module's absolute path
//   TypeLib\{libid}\1.0\FLAGS              default: "0"
//   TypeLib\{libid}\1.0\HELPDIR            default: the module's folder
// Texts are stored with their NUL. Registering or unregistering a module is
// one registry transaction: other processes see all of it or none.
#pragma once

#include "platform/guid.h"
#include "platform/result.h"

#include <span>
#include <string>
#include <string_view>

namespace kov::platform {

enum class ThreadingModel {
    None,      // no "ThreadingModel" value: the class lives in the process's main apartment
    Apartment, // "Apartment"
    Both,      // "Both"
    Free,      // "Free"
};

// The registry text of a model ("" for None).
std::string_view threading_model_name(ThreadingModel);
// Reads a "ThreadingModel" value without regard to case; anything unknown is None.
ThreadingModel parse_threading_model(std::string_view);

struct ClassRegistration {
    Guid clsid;
    std::string_view prog_id;     // "Kovcamnew.CAMNEW.1"
    std::string_view description; // "CAMNEW Class"
    ThreadingModel threading_model { ThreadingModel::None };
};

struct TypeLibraryRegistration {
    Guid libid;
    std::string_view name; // "KOVCAMNEWLib"
};

// The ProgID without its trailing version ("Kovcamnew.CAMNEW.1" gives
// "Kovcamnew.CAMNEW"); a ProgID without one is returned as it is.
std::string version_independent_prog_id(std::string_view prog_id);

// The classes-hive key of a class and of its server library.
std::string class_key(const Guid& clsid);
std::string server_key(const Guid& clsid);

// Writes the keys above for a module at `module_path` (absolute, or
// InvalidArgument). Keys a class had before are replaced whole.
Status register_module_classes(std::string_view module_path, const TypeLibraryRegistration&,
    std::span<const ClassRegistration>);
// Removes them; keys that are already gone are no error.
Status unregister_module_classes(const TypeLibraryRegistration&, std::span<const ClassRegistration>);

} // namespace kov::platform
