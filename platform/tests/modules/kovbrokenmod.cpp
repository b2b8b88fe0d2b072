// A library that looks like a module but lacks the entry point that hands out
// class factories.
#include "platform/component_module.h"

KOV_MODULE_EXPORT kov::platform::HRESULT kov_can_unload_now()
{
    return kov::platform::S_OK;
}
