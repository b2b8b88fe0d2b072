/*
 * Carries out a module's own registration and removal. An address inside the module leads to its
 * library path through the dynamic loader, and the class registry functions do the writing.
 * Failures are logged here and reduced to an HRESULT for the entry points.
 */
#include "platform/component_module.h"

#include <dlfcn.h>

namespace kov::platform {

namespace {

Result<std::string> library_path_of(const void* address)
{
    Dl_info info {};
    // A relative path is refused, since the runtime treats a class without an absolute library
    // path as not registered.
    if (!::dladdr(address, &info) || !info.dli_fname || info.dli_fname[0] != '/')
        return make_error(ErrorCode::NotFound, "the module's own absolute path is unknown");
    return std::string(info.dli_fname);
}

// The message is logged because the HRESULT can't carry it; only AccessDenied keeps a code of its
// own.
HRESULT registration_failure(const std::string& what, const Error& error)
{
    component_log(what + ": " + error.message);
    return error.code == ErrorCode::AccessDenied ? E_ACCESSDENIED : SELFREG_E_CLASS;
}

} // namespace

HRESULT register_module_at(const void* address_in_module, const TypeLibraryRegistration& library,
    std::span<const ClassRegistration> classes)
{
    auto path = library_path_of(address_in_module);
    if (!path)
        return registration_failure("a module cannot be registered", path.error());
    if (auto status = register_module_classes(*path, library, classes); !status)
        return registration_failure("module " + *path + " cannot be registered", status.error());
    return S_OK;
}

HRESULT unregister_module_at(const void* address_in_module, const TypeLibraryRegistration& library,
    std::span<const ClassRegistration> classes)
{
    auto path = library_path_of(address_in_module);
    // The path only names the module in the log; removal goes by `library` and `classes`, so it
    // proceeds even when the path is unknown.
    std::string name = path ? *path : std::string("a module");
    if (auto status = unregister_module_classes(library, classes); !status)
        return registration_failure("module " + name + " cannot be unregistered", status.error());
    return S_OK;
}

} // namespace kov::platform
