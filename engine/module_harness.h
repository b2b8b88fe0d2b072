// How the engine reaches the feature modules: through the component runtime,
// by class identifier. A module that cannot be created is absent, not failed:
// the caller goes on without it (the runtime has logged why, once per class).
#pragma once

#include "platform/component.h"

namespace kov {

// Creates the object into `out`; false (and `out` empty) when the module is
// absent.
template<typename I>
bool create_module(const platform::Guid& clsid, platform::InterfacePtr<I>& out)
{
    out = {};
    if (platform::succeeded(platform::component_runtime().create_instance(clsid, out)))
        return true;
    out = {};
    return false;
}

// Creates an object for one call, makes the call, releases it and lets the
// runtime unload what nobody uses. False when the module is absent.
template<typename I, typename Call>
bool call_module_once(const platform::Guid& clsid, Call&& call)
{
    bool present = false;
    {
        platform::InterfacePtr<I> object;
        if (create_module(clsid, object)) {
            call(*object.get());
            present = true;
        }
    }
    platform::component_runtime().free_unused_libraries();
    return present;
}

} // namespace kov
