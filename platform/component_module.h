// Writing a module: a shared library "<name>.so", built with kovra_module(),
// that serves its classes to the component runtime.
//
//   class SOUND final : public kov::platform::ModuleObject<ISOUND> { ...methods... };
//   constexpr kov::platform::ModuleClass kClasses[] = {
//       { <the class's ClassRegistration>, &kov::platform::create_module_object<SOUND> },
//   };
//   KOV_MODULE(<the module's TypeLibraryRegistration>, kClasses)
//
// KOV_MODULE, once per module at global scope, defines the module's counts and
// exports the four entry points of component.h. The runtime unloads a module
// once it holds no object and no lock: a worker that outlives the call that
// started it keeps the module locked until it has been joined (a ModuleLock
// beside the thread in the object that joins it). kovra_module() hides every symbol but the
// entry points and keeps the compiler from making process-unique globals, so
// that each module has its own state and really unloads; for the same reason a
// module keeps no thread_local objects with destructors. It keeps no
// thread_local storage at all: a loaded module's is allocated per thread on
// first use, and the leak checker's scan of a thread at exit can misread such
// a block (as a crash of the process) depending on where it lies in the heap.
#pragma once

#include "platform/component.h"
#include "platform/ui_companion.h"

#include <atomic>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace kov::platform {

// How many objects and locks of this module exist. Thread-safe.
class ModuleState {
public:
    void object_created() { m_objects.fetch_add(1); }
    void object_destroyed() { m_objects.fetch_sub(1); }
    void lock() { m_locks.fetch_add(1); }
    void unlock() { m_locks.fetch_sub(1); }
    bool can_unload() const { return m_objects.load() == 0 && m_locks.load() == 0; }

private:
    std::atomic<int32_t> m_objects { 0 };
    std::atomic<int32_t> m_locks { 0 };
};

// The state of the module this code is compiled into (defined by KOV_MODULE).
[[gnu::visibility("hidden")]] ModuleState& this_module();

// Keeps the module loaded while it lives.
class ModuleLock {
public:
    ModuleLock() { this_module().lock(); }
    ~ModuleLock() { this_module().unlock(); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;
};

// An object of the module with one interface I: counted references, queries
// for I and the base interface, and a count in the module's state.
template<typename I>
class ModuleObject : public I {
public:
    ModuleObject() { this_module().object_created(); }
    virtual ~ModuleObject() { this_module().object_destroyed(); }
    ModuleObject(const ModuleObject&) = delete;
    ModuleObject& operator=(const ModuleObject&) = delete;

    HRESULT query_interface(const Guid& iid, void** out) override
    {
        return query_single_interface<I>(this, iid, out);
    }
    uint32_t add_ref() override { return m_references.fetch_add(1) + 1; }
    uint32_t release() override
    {
        uint32_t left = m_references.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<uint32_t> m_references { 0 };
};

using CreateFunction = HRESULT (*)(const Guid& iid, void** out);

struct ModuleClass {
    ClassRegistration registration;
    CreateFunction create;
};

// The create function of a class T with a default constructor.
template<typename T>
HRESULT create_module_object(const Guid& iid, void** out)
{
    auto* object = new (std::nothrow) T;
    if (!object)
        return E_OUTOFMEMORY;
    object->add_ref();
    HRESULT result = object->query_interface(iid, out);
    object->release();
    return result;
}

class ModuleClassFactory final : public ModuleObject<ClassFactory> {
public:
    explicit ModuleClassFactory(const ModuleClass& served)
        : m_class(served)
    {
    }
    HRESULT create_instance(const Guid& iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        return m_class.create(iid, out);
    }
    HRESULT lock_server(bool lock) override
    {
        if (lock)
            this_module().lock();
        else
            this_module().unlock();
        return S_OK;
    }

private:
    const ModuleClass& m_class;
};

// An entry point's body, with no exception let out.
template<typename Body>
HRESULT guarded_entry(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

inline HRESULT serve_class_object(std::span<const ModuleClass> classes, const Guid* clsid, const Guid* iid, void** out)
{
    if (!out || !clsid || !iid)
        return E_POINTER;
    *out = nullptr;
    for (const auto& served : classes) {
        if (served.registration.clsid != *clsid)
            continue;
        auto* factory = new (std::nothrow) ModuleClassFactory(served);
        if (!factory)
            return E_OUTOFMEMORY;
        factory->add_ref();
        HRESULT result = factory->query_interface(*iid, out);
        factory->release();
        return result;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Registers or unregisters the classes of the module holding
// `address_in_module`, under that module's path (logged on failure).
HRESULT register_module_at(const void* address_in_module, const TypeLibraryRegistration&,
    std::span<const ClassRegistration>);
HRESULT unregister_module_at(const void* address_in_module, const TypeLibraryRegistration&,
    std::span<const ClassRegistration>);

inline std::vector<ClassRegistration> registrations_of(std::span<const ModuleClass> classes)
{
    std::vector<ClassRegistration> registrations;
    for (const auto& served : classes)
        registrations.push_back(served.registration);
    return registrations;
}

inline const void* address_in_this_module()
{
    return reinterpret_cast<const void*>(&this_module);
}

// Shows a dialog of this module's companion (see ui_companion.h).
inline DialogOutcome show_dialog(std::string_view module_name, std::string_view dialog, void* argument)
{
    return show_module_dialog(module_name, dialog, argument, address_in_this_module());
}

} // namespace kov::platform

#define KOV_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// Defines the module's state and its four entry points (see above).
#define KOV_MODULE(type_library, classes)                                                            \
    ::kov::platform::ModuleState& ::kov::platform::this_module()                                     \
    {                                                                                                \
        static ::kov::platform::ModuleState state;                                                   \
        return state;                                                                                \
    }                                                                                                \
    KOV_MODULE_EXPORT ::kov::platform::HRESULT kov_get_class_object(                                 \
        const ::kov::platform::Guid* clsid, const ::kov::platform::Guid* iid, void** out)            \
    {                                                                                                \
        return ::kov::platform::guarded_entry(                                                       \
            [&] { return ::kov::platform::serve_class_object(classes, clsid, iid, out); });          \
    }                                                                                                \
    KOV_MODULE_EXPORT ::kov::platform::HRESULT kov_can_unload_now()                                  \
    {                                                                                                \
        return ::kov::platform::this_module().can_unload() ? ::kov::platform::S_OK                   \
                                                           : ::kov::platform::S_FALSE;               \
    }                                                                                                \
    KOV_MODULE_EXPORT ::kov::platform::HRESULT kov_register_server()                                 \
    {                                                                                                \
        return ::kov::platform::guarded_entry([] {                                                   \
            return ::kov::platform::register_module_at(::kov::platform::address_in_this_module(),    \
                type_library, ::kov::platform::registrations_of(classes));                          \
        });                                                                                          \
    }                                                                                                \
    KOV_MODULE_EXPORT ::kov::platform::HRESULT kov_unregister_server()                               \
    {                                                                                                \
        return ::kov::platform::guarded_entry([] {                                                   \
            return ::kov::platform::unregister_module_at(::kov::platform::address_in_this_module(),  \
                type_library, ::kov::platform::registrations_of(classes));                          \
        });                                                                                          \
    }
