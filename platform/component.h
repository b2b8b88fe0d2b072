// The component runtime: creates module objects by class identifier and
// unloads modules nobody uses. A module is a shared library "<name>.so",
// registered in the classes hive (component_registration.h), that exports four
// entry points with C linkage (component_module.h writes them):
//   HRESULT kov_get_class_object(const Guid* clsid, const Guid* iid, void** out)
//   HRESULT kov_can_unload_now()    S_OK when nothing of the module is in use
//   HRESULT kov_register_server()   writes the module's registration
//   HRESULT kov_unregister_server() removes it
//
// A thread takes part after initialize_thread() (see apartment.h). Where an
// object lives, by its registered threading model:
// - "Apartment": in the creating thread's single-threaded apartment. A thread
//   of the multithreaded apartment gets a proxy instead: the object lives on
//   the process's one host apartment thread, and every call runs there, one at
//   a time.
// - "Both" and "Free": where it is created; the caller gets the object itself.
// - none: in the process's main apartment, which is the first thread that
//   initialised as single-threaded. When such a class is created before any
//   thread did, or once that thread has left its apartment, the host
//   apartment is the main apartment for the rest of the process. Other
//   threads get a proxy, whose calls run when the main thread serves its
//   calls (run_pending_calls, or its own waits for calls into other
//   apartments): a main thread that hands its objects to others must serve.
// A call made on the object's own apartment thread always runs directly.
// A creation that fails is a normal result: its code is returned and one line
// is logged per class, again only after a creation of that class succeeded in
// between. Thread-safe; per-process state starts afresh in a forked child.
#pragma once

#include "platform/apartment.h"
#include "platform/component_interface.h"
#include "platform/component_proxy.h"
#include "platform/component_registration.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kov::platform {

using GetClassObjectEntry = HRESULT (*)(const Guid* clsid, const Guid* iid, void** out);
using CanUnloadNowEntry = HRESULT (*)();
using RegisterServerEntry = HRESULT (*)();
using UnregisterServerEntry = HRESULT (*)();

inline constexpr char kGetClassObjectEntry[] = "kov_get_class_object";
inline constexpr char kCanUnloadNowEntry[] = "kov_can_unload_now";
inline constexpr char kRegisterServerEntry[] = "kov_register_server";
inline constexpr char kUnregisterServerEntry[] = "kov_unregister_server";

// Wraps an interface pointer `target` (living in `home`) into a proxy of the
// same interface that runs every call in `home`; takes over the reference.
// Returns nullptr when it cannot (the reference is then released).
using ProxyMaker = void* (*)(void* target, std::shared_ptr<Apartment> home);

class ComponentRuntime {
public:
    // S_OK the first time on a thread, S_FALSE when it was already initialised
    // the same way (each success needs its uninitialize_thread()), and
    // RPC_E_CHANGED_MODE when it was initialised the other way.
    HRESULT initialize_thread(ApartmentKind);
    // Undoes one successful initialize_thread(); the last one leaves the
    // apartment. Calls still queued for it, and later ones, fail with
    // RPC_E_DISCONNECTED. A thread that ends initialised leaves as well.
    void uninitialize_thread();
    bool is_thread_initialized() const;

    // Creates an object of class `clsid` and hands out its interface `iid`.
    // Codes: CO_E_NOTINITIALIZED (thread not initialised), REGDB_E_CLASSNOTREG
    // (no usable registration: no key, or no absolute library path),
    // REGDB_E_READREGDB (the classes hive cannot be read), CO_E_DLLNOTFOUND
    // (the library does not load), CO_E_ERRORINDLL (an entry point is missing),
    // E_NOINTERFACE (also: a proxy is needed and `make_proxy` is null), or
    // whatever the module's factory answers.
    HRESULT create_instance(const Guid& clsid, const Guid& iid, void** out, ProxyMaker make_proxy = nullptr);

    // The same for an interface type declared with KOV_INTERFACE_PROXY.
    template<typename I>
    HRESULT create_instance(const Guid& clsid, InterfacePtr<I>& out)
    {
        return create_instance(clsid, I::iid, out.put(), [](void* target, std::shared_ptr<Apartment> home) {
            return make_interface_proxy(static_cast<I*>(nullptr), target, std::move(home));
        });
    }

    // Asks every loaded module whether it can be unloaded and unloads those
    // that say yes. Safe to call from inside a module's method.
    void free_unused_libraries();

    // Runs the calls other threads queued for this thread's single-threaded
    // apartment; returns how many ran (0 on any other thread).
    size_t run_pending_calls();
    // `waker` is called, on the posting thread, whenever a call is queued for
    // this thread's single-threaded apartment, so that its event loop can wake
    // up and run_pending_calls(). Ignored on any other thread.
    void set_call_waker(std::function<void()> waker);

    // The libraries loaded now, by path (for diagnostics and tests).
    std::vector<std::string> loaded_libraries() const;
};

ComponentRuntime& component_runtime();

// The calling thread initialised for the length of a scope, as a caller wraps
// its module calls: undone at the end when it succeeded (S_OK or S_FALSE).
class ApartmentScope {
public:
    explicit ApartmentScope(ApartmentKind kind)
        : m_result(component_runtime().initialize_thread(kind))
    {
    }
    ~ApartmentScope()
    {
        if (succeeded(m_result))
            component_runtime().uninitialize_thread();
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;

    HRESULT result() const { return m_result; }

private:
    HRESULT m_result;
};

// Where the runtime's and the modules' log lines go: standard error until a
// sink is set (nullptr: back to standard error). Thread-safe.
using ComponentLogSink = std::function<void(std::string_view line)>;
void set_component_log_sink(ComponentLogSink);
void component_log(std::string_view line);

} // namespace kov::platform
