/*
 * Turns class descriptions into keys of the classes hive and takes them out again. Registering
 * checks its input first, then in one transaction clears and rewrites the tree of each class and
 * at last that of the type library; unregistering clears the same trees. The key builders and the
 * parser of threading models also serve the lookup when an object is created, so both sides agree
 * on paths and texts.
 */
#include "platform/component_registration.h"

#include "platform/name_case.h"
#include "platform/registry.h"

#include <string>

namespace kov::platform {

namespace {

constexpr char kTypeLibraryVersion[] = "1.0";
constexpr char kTypeLibraryPlatform[] = "0\\linux";

std::string type_library_key(const Guid& libid)
{
    return "TypeLib\\" + format_guid(libid);
}

// Deletes a key with everything below it; a missing key is no error.
Status delete_tree(RegistryBatch& batch, const std::string& path)
{
    // Children go before their parent: under CLSID\{clsid}, InprocServer32 and its siblings are
    // deleted before the class key itself. A path without a key ends here as success, so callers
    // can clear a tree without looking first.
    auto children = batch.subkeys(path);
    if (!children) {
        if (children.error().code == ErrorCode::NotFound)
            return {};
        return children.error();
    }
    for (const auto& child : *children)
        KOV_TRY(delete_tree(batch, path + "\\" + child.name));
    auto removed = batch.delete_key(path);
    if (!removed && removed.error().code != ErrorCode::NotFound)
        return removed.error();
    return {};
}

Status set_default(RegistryBatch& batch, const std::string& path, std::string_view text)
{
    return batch.set_string(path, "", text, Terminator::Included);
}

std::string folder_of(std::string_view path)
{
    // "/opt/cam/a.so" gives "/opt/cam". For "/a.so" the slash is at 0 and one character is kept,
    // so the folder is "/" and not empty.
    auto slash = path.rfind('/');
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

Status write_class(RegistryBatch& batch, std::string_view module_path, const ClassRegistration& entry)
{
    const std::string clsid_text = format_guid(entry.clsid);
    const std::string key = class_key(entry.clsid);
    const std::string independent = version_independent_prog_id(entry.prog_id);

    // Clearing first matters for values that are not written every time: a ThreadingModel from an
    // earlier registration would otherwise survive when the class now has None.
    KOV_TRY(delete_tree(batch, key));
    KOV_TRY(set_default(batch, key, entry.description));
    KOV_TRY(set_default(batch, key + "\\ProgID", entry.prog_id));
    KOV_TRY(set_default(batch, key + "\\VersionIndependentProgID", independent));
    KOV_TRY(set_default(batch, server_key(entry.clsid), module_path));
    if (entry.threading_model != ThreadingModel::None)
        KOV_TRY(batch.set_string(server_key(entry.clsid), "ThreadingModel",
            threading_model_name(entry.threading_model), Terminator::Included));

    // A ProgID without a version equals its independent form; the second pass then clears and
    // writes the same keys again, with the same result.
    for (const std::string& prog_id : { std::string(entry.prog_id), independent }) {
        KOV_TRY(delete_tree(batch, prog_id));
        KOV_TRY(set_default(batch, prog_id, entry.description));
        KOV_TRY(set_default(batch, prog_id + "\\CLSID", clsid_text));
    }
    return {};
}

Status write_type_library(RegistryBatch& batch, std::string_view module_path, const TypeLibraryRegistration& library)
{
    const std::string key = type_library_key(library.libid);
    const std::string version = key + "\\" + kTypeLibraryVersion;
    KOV_TRY(delete_tree(batch, key));
    KOV_TRY(set_default(batch, version, library.name));
    KOV_TRY(set_default(batch, version + "\\" + kTypeLibraryPlatform, module_path));
    KOV_TRY(set_default(batch, version + "\\FLAGS", "0"));
    KOV_TRY(set_default(batch, version + "\\HELPDIR", folder_of(module_path)));
    return {};
}

// The ProgID becomes a key path at the top of the hive and delete_tree clears what it names, so a
// backslash could lead into the tree of another key.
bool valid_prog_id(std::string_view prog_id)
{
    return !prog_id.empty() && prog_id.find('\\') == std::string_view::npos;
}

} // namespace

std::string_view threading_model_name(ThreadingModel model)
{
    switch (model) {
    case ThreadingModel::Apartment:
        return "Apartment";
    case ThreadingModel::Both:
        return "Both";
    case ThreadingModel::Free:
        return "Free";
    case ThreadingModel::None:
        break;
    }
    return "";
}

ThreadingModel parse_threading_model(std::string_view text)
{
    for (auto model : { ThreadingModel::Apartment, ThreadingModel::Both, ThreadingModel::Free }) {
        if (equal_without_case(text, threading_model_name(model)))
            return model;
    }
    return ThreadingModel::None;
}

// Only the last part is cut, and only when it is all digits: "A.B.1.2" gives "A.B.1", while
// "A.B.1x" and "A.B." come back unchanged.
std::string version_independent_prog_id(std::string_view prog_id)
{
    auto dot = prog_id.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == prog_id.size())
        return std::string(prog_id);
    for (char c : prog_id.substr(dot + 1)) {
        if (c < '0' || c > '9')
            return std::string(prog_id);
    }
    return std::string(prog_id.substr(0, dot));
}

std::string class_key(const Guid& clsid)
{
    return "CLSID\\" + format_guid(clsid);
}

std::string server_key(const Guid& clsid)
{
    return class_key(clsid) + "\\InprocServer32";
}

Status register_module_classes(std::string_view module_path, const TypeLibraryRegistration& library,
    std::span<const ClassRegistration> classes)
{
    // read_registration refuses a path that does not start with a slash, so a class registered
    // under one could not be created.
    if (module_path.empty() || module_path.front() != '/')
        return make_error(ErrorCode::InvalidArgument, "a module registers under its absolute path, not \"" + std::string(module_path) + "\"");
    for (const auto& entry : classes) {
        if (!valid_prog_id(entry.prog_id))
            return make_error(ErrorCode::InvalidArgument, "class " + format_guid(entry.clsid) + " has no usable ProgID");
    }
    return registry().transaction(Hive::ClassesRoot, [&](RegistryBatch& batch) -> Status {
        for (const auto& entry : classes)
            KOV_TRY(write_class(batch, module_path, entry));
        return write_type_library(batch, module_path, library);
    });
}

Status unregister_module_classes(const TypeLibraryRegistration& library, std::span<const ClassRegistration> classes)
{
    return registry().transaction(Hive::ClassesRoot, [&](RegistryBatch& batch) -> Status {
        for (const auto& entry : classes) {
            KOV_TRY(delete_tree(batch, class_key(entry.clsid)));
            // An unusable ProgID is skipped rather than reported, so the class key and the type
            // library are still removed.
            if (valid_prog_id(entry.prog_id)) {
                KOV_TRY(delete_tree(batch, std::string(entry.prog_id)));
                KOV_TRY(delete_tree(batch, version_independent_prog_id(entry.prog_id)));
            }
        }
        return delete_tree(batch, type_library_key(library.libid));
    });
}

} // namespace kov::platform
