/*
 * Creates objects from class identifiers. A creation reads the class's registration, picks the
 * apartment the object must live in, gets the factory from the class's library and wraps the
 * object in a proxy when that apartment is not the caller's. A thread has to initialise itself
 * before it creates anything; its count and apartment are thread-local, while apartments,
 * libraries and logged failures are kept per process, each group under its own mutex. A forked
 * child starts with a new process state.
 */
#include "platform/component.h"

#include "platform/registry.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <future>
#include <list>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>

namespace kov::platform {

// What the runtime does to apartments that nobody else may.
struct ApartmentControl {
    static std::shared_ptr<Apartment> open_on_this_thread() { return Apartment::open_on_this_thread(); }
    static void close(Apartment& apartment) { apartment.close(); }
    static size_t run_pending(Apartment& apartment) { return apartment.run_pending(); }
    [[noreturn]] static void serve_forever(Apartment& apartment) { apartment.serve_forever(); }
    static void set_waker(Apartment& apartment, std::function<void()> waker) { apartment.set_waker(std::move(waker)); }
};

namespace {

struct LoadedLibrary {
    std::string path;
    void* handle { nullptr };
    GetClassObjectEntry get_class_object { nullptr };
    CanUnloadNowEntry can_unload_now { nullptr };
    int pins { 0 }; // calls into the library in progress; it is not unloaded meanwhile
};

// Everything the runtime keeps per process.
struct ProcessState {
    uint64_t fork_generation { 0 }; // the copy of the process it belongs to
    ProcessState* replaced { nullptr }; // the parent's, kept reachable with its libraries loaded

    std::mutex apartments_mutex;
    std::shared_ptr<Apartment> host;
    std::shared_ptr<Apartment> main;
    // Once true, the host apartment plays the main one for the rest of the process state's life:
    // nothing sets it back, and initialize_thread then makes no thread's apartment the main one.
    bool main_is_host { false };

    std::mutex libraries_mutex;
    std::list<LoadedLibrary> libraries;

    std::mutex failures_mutex;
    std::set<Guid> failures_logged;
};

// A forked child has none of the parent's threads and its locks may be held
// for good, the allocator's among them: the fork handler only counts the
// fork, and the child's first use of the runtime makes its own state.
std::atomic<uint64_t> g_fork_generation { 0 };
std::atomic<ProcessState*> g_state { nullptr };

void count_fork_in_child()
{
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

ProcessState& state()
{
    // The handler is installed before the first state is made, so a fork that could inherit a
    // state is counted.
    static const bool watching = [] {
        ::pthread_atfork(nullptr, nullptr, count_fork_in_child);
        return true;
    }();
    (void)watching;
    const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    ProcessState* current = g_state.load();
    // A state made at generation 0 and inherited by a child no longer matches there, because the
    // counter has become 1; the child's first call makes a state with generation 1. Later calls
    // find the match and skip the loop.
    while (!current || current->fork_generation != generation) {
        auto* fresh = new ProcessState;
        fresh->fork_generation = generation;
        fresh->replaced = current;
        if (g_state.compare_exchange_strong(current, fresh))
            return *fresh;
        delete fresh; // another thread made it first; `current` now names it
    }
    return *current;
}

// One thread's nested initialisations. The destructor covers a thread that ends without undoing
// them, so its apartment is still closed.
struct ThreadState {
    int initializations { 0 };
    ApartmentKind kind { ApartmentKind::MultiThreaded };
    std::shared_ptr<Apartment> apartment; // single-threaded only

    ~ThreadState();
    void leave();
};

thread_local ThreadState t_thread;

void ThreadState::leave()
{
    // With the count at zero the destructor does not leave a second time.
    initializations = 0;
    if (!apartment)
        return;
    ApartmentControl::close(*apartment);
    auto& process = state();
    {
        std::lock_guard lock(process.apartments_mutex);
        // When the main apartment goes, its role passes to the host apartment, not to the next
        // single-threaded thread that comes along.
        if (process.main == apartment) {
            process.main.reset();
            process.main_is_host = true;
        }
    }
    apartment.reset();
}

ThreadState::~ThreadState()
{
    if (initializations > 0)
        leave();
}

// The caller holds apartments_mutex, and keeps it while the new thread starts, so two callers
// cannot each start a host.
std::shared_ptr<Apartment> host_apartment_locked(ProcessState& process)
{
    if (process.host)
        return process.host;
    std::promise<std::shared_ptr<Apartment>> opened;
    auto future = opened.get_future();
    std::thread([opened = std::move(opened)]() mutable {
        // The thread fills in its state by hand: initialize_thread would wait for
        // apartments_mutex, which the starter holds until the promise is set, and neither would go
        // on.
        t_thread.initializations = 1;
        t_thread.kind = ApartmentKind::SingleThreaded;
        t_thread.apartment = ApartmentControl::open_on_this_thread();
        opened.set_value(t_thread.apartment);
        // The host apartment serves for the rest of the process's life.
        ApartmentControl::serve_forever(*t_thread.apartment);
    }).detach();
    process.host = future.get();
    return process.host;
}

std::shared_ptr<Apartment> host_apartment()
{
    auto& process = state();
    std::lock_guard lock(process.apartments_mutex);
    return host_apartment_locked(process);
}

std::shared_ptr<Apartment> main_apartment()
{
    auto& process = state();
    std::lock_guard lock(process.apartments_mutex);
    if (process.main)
        return process.main;
    // Settles the role for good. Otherwise a single-threaded thread initialised later would become
    // main, and classes without a threading model would be spread over two apartments.
    process.main_is_host = true;
    return host_apartment_locked(process);
}

struct Failure {
    HRESULT code;
    std::string reason;
};

struct ServerRegistration {
    std::string path;
    ThreadingModel model { ThreadingModel::None };
};

HRESULT read_registration(const Guid& clsid, ServerRegistration& server, std::string& reason)
{
    auto& reg = registry();
    auto path = reg.get_string(Hive::ClassesRoot, server_key(clsid), "");
    if (!path) {
        if (path.error().code == ErrorCode::NotFound) {
            reason = "the class is not registered";
            return REGDB_E_CLASSNOTREG;
        }
        reason = "the classes hive cannot be read: " + path.error().message;
        return REGDB_E_READREGDB;
    }
    // dlopen searches the system's library folders for a name without a slash and takes a relative
    // path from the current folder; an absolute path names one file whatever the process does.
    if (path->empty() || path->front() != '/') {
        reason = "the registered library \"" + *path + "\" is not an absolute path";
        return REGDB_E_CLASSNOTREG;
    }
    server.path = *path;
    auto model = reg.get_string(Hive::ClassesRoot, server_key(clsid), "ThreadingModel");
    // A missing value is normal and leaves the model at None; other read errors end the creation,
    // since a guessed model could put the object in the wrong apartment.
    if (model) {
        server.model = parse_threading_model(*model);
    } else if (model.error().code != ErrorCode::NotFound) {
        reason = "the classes hive cannot be read: " + model.error().message;
        return REGDB_E_READREGDB;
    }
    return S_OK;
}

// Loads the library (once) and asks it for the class's factory.
HRESULT get_class_factory(const std::string& path, const Guid& clsid, ClassFactory** factory, std::string& reason)
{
    auto& process = state();
    LoadedLibrary* library = nullptr;
    {
        std::lock_guard lock(process.libraries_mutex);
        for (auto& loaded : process.libraries) {
            if (loaded.path == path)
                library = &loaded;
        }
        if (!library) {
            // Loading under the mutex keeps two threads from listing the same path twice. RTLD_NOW
            // makes unresolved symbols fail here and not in a later call; RTLD_LOCAL keeps the
            // entry points, named alike in each library, out of other libraries' symbol lookup.
            void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* detail = ::dlerror();
                reason = "the library " + path + " does not load: " + (detail ? detail : "unknown error");
                return CO_E_DLLNOTFOUND;
            }
            auto get = reinterpret_cast<GetClassObjectEntry>(::dlsym(handle, kGetClassObjectEntry));
            auto can_unload = reinterpret_cast<CanUnloadNowEntry>(::dlsym(handle, kCanUnloadNowEntry));
            if (!get || !can_unload) {
                ::dlclose(handle);
                reason = "the library " + path + " lacks the entry point " + (get ? kCanUnloadNowEntry : kGetClassObjectEntry);
                return CO_E_ERRORINDLL;
            }
            library = &process.libraries.emplace_back(LoadedLibrary { path, handle, get, can_unload });
        }
        // The pointer is used after the mutex is released. A list does not move its elements, and
        // the pin keeps free_unused_libraries from erasing this one.
        ++library->pins;
    }
    // Runs without the mutex, because library code that calls back into the runtime may need it.
    HRESULT result = library->get_class_object(&clsid, &ClassFactory::iid, reinterpret_cast<void**>(factory));
    {
        std::lock_guard lock(process.libraries_mutex);
        --library->pins;
    }
    if (failed(result)) {
        *factory = nullptr;
        reason = "the library " + path + " does not serve the class";
    } else if (!*factory) {
        reason = "the library " + path + " handed out no factory";
        result = E_UNEXPECTED;
    }
    return result;
}

void note_failure(const Guid& clsid, HRESULT code, const std::string& reason)
{
    auto& process = state();
    {
        std::lock_guard lock(process.failures_mutex);
        // Failures are counted by class alone: a second failure for another reason stays silent
        // too, until note_success forgets the class.
        if (!process.failures_logged.insert(clsid).second)
            return;
    }
    component_log("class " + format_guid(clsid) + " cannot be created, going on without it: " + reason + " ("
        + describe_hresult(code) + ")");
}

void note_success(const Guid& clsid)
{
    auto& process = state();
    std::lock_guard lock(process.failures_mutex);
    process.failures_logged.erase(clsid);
}

std::mutex g_log_mutex;
ComponentLogSink g_log_sink;

} // namespace

// The first call gives S_OK; repeated calls of the same kind give S_FALSE and count, so two calls
// need two uninitialize_thread calls. A call with the other kind is refused and does not count.
HRESULT ComponentRuntime::initialize_thread(ApartmentKind kind)
{
    auto& thread = t_thread;
    if (thread.initializations > 0) {
        if (thread.kind != kind)
            return RPC_E_CHANGED_MODE;
        ++thread.initializations;
        return S_FALSE;
    }
    thread.initializations = 1;
    thread.kind = kind;
    if (kind == ApartmentKind::SingleThreaded) {
        thread.apartment = ApartmentControl::open_on_this_thread();
        auto& process = state();
        std::lock_guard lock(process.apartments_mutex);
        if (!process.main && !process.main_is_host)
            process.main = thread.apartment;
    }
    return S_OK;
}

void ComponentRuntime::uninitialize_thread()
{
    auto& thread = t_thread;
    if (thread.initializations == 0)
        return;
    if (--thread.initializations == 0)
        thread.leave();
}

bool ComponentRuntime::is_thread_initialized() const
{
    return t_thread.initializations > 0;
}

// Every failure but a null `out` goes through `fail`, which logs it, and leaves *out null.
HRESULT ComponentRuntime::create_instance(const Guid& clsid, const Guid& iid, void** out, ProxyMaker make_proxy)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;

    auto fail = [&](HRESULT code, const std::string& reason) {
        note_failure(clsid, code, reason);
        return code;
    };
    if (t_thread.initializations == 0)
        return fail(CO_E_NOTINITIALIZED, "the calling thread has not initialised the component runtime");

    ServerRegistration server;
    std::string reason;
    if (HRESULT result = read_registration(clsid, server, reason); failed(result))
        return fail(result, reason);

    // Where the object will live; nullptr: right here, used directly.
    std::shared_ptr<Apartment> home;
    // A single-threaded caller keeps an Apartment object in its own apartment, while a
    // multi-threaded caller has none and uses the host's. None always means the main apartment,
    // and a caller already on its thread needs no proxy.
    switch (server.model) {
    case ThreadingModel::Apartment:
        if (t_thread.kind == ApartmentKind::MultiThreaded)
            home = host_apartment();
        break;
    case ThreadingModel::Both:
    case ThreadingModel::Free:
        break;
    case ThreadingModel::None:
        home = main_apartment();
        if (home->is_current_thread())
            home.reset();
        break;
    }
    // Checked before the library is loaded, so no object is made that the caller could not reach.
    if (home && !make_proxy)
        return fail(E_NOINTERFACE, "no proxy for interface " + format_guid(iid) + " to reach the object's apartment");

    ClassFactory* factory = nullptr;
    if (HRESULT result = get_class_factory(server.path, clsid, &factory, reason); failed(result))
        return fail(result, reason);

    HRESULT result;
    if (!home) {
        result = factory->create_instance(iid, out);
    } else {
        void* target = nullptr;
        // The factory runs on the apartment's thread, so the object is born where its methods will
        // be called.
        result = home->call([&] { return factory->create_instance(iid, &target); });
        // The proxy maker takes over the reference in `target`, also when it returns null, so
        // nothing is released here. No target is the factory's fault and no proxy counts as lack
        // of memory.
        if (succeeded(result)) {
            *out = target ? make_proxy(target, home) : nullptr;
            if (!*out)
                result = target ? E_OUTOFMEMORY : E_UNEXPECTED;
        }
    }
    factory->release();

    if (failed(result)) {
        *out = nullptr;
        return fail(result, "the module's factory refused to create the object");
    }
    if (!*out)
        return fail(E_UNEXPECTED, "the module's factory handed out no object");
    note_success(clsid);
    return result;
}

void ComponentRuntime::free_unused_libraries()
{
    auto& process = state();
    std::vector<void*> unused;
    {
        std::lock_guard lock(process.libraries_mutex);
        for (auto it = process.libraries.begin(); it != process.libraries.end();) {
            // Pins are looked at first, so a library is not asked while a get_class_object call is
            // in it. The entry leaves the list under the mutex, and no other thread can then pick
            // up a handle about to be closed.
            if (it->pins == 0 && it->can_unload_now() == S_OK) {
                unused.push_back(it->handle);
                it = process.libraries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: a creation meanwhile loads the library again, and the
    // library then stays.
    for (void* handle : unused)
        ::dlclose(handle);
}

// A multi-threaded or uninitialised thread has no apartment and gets 0.
size_t ComponentRuntime::run_pending_calls()
{
    auto& thread = t_thread;
    if (!thread.apartment || !thread.apartment->is_current_thread())
        return 0;
    return ApartmentControl::run_pending(*thread.apartment);
}

// On a thread without an apartment of its own the waker is dropped without notice, so the thread
// has to be initialised as single-threaded first.
void ComponentRuntime::set_call_waker(std::function<void()> waker)
{
    auto& thread = t_thread;
    if (thread.apartment && thread.apartment->is_current_thread())
        ApartmentControl::set_waker(*thread.apartment, std::move(waker));
}

std::vector<std::string> ComponentRuntime::loaded_libraries() const
{
    auto& process = state();
    std::lock_guard lock(process.libraries_mutex);
    std::vector<std::string> paths;
    for (const auto& library : process.libraries)
        paths.push_back(library.path);
    return paths;
}

ComponentRuntime& component_runtime()
{
    static ComponentRuntime runtime;
    return runtime;
}

void set_component_log_sink(ComponentLogSink sink)
{
    std::lock_guard lock(g_log_mutex);
    g_log_sink = std::move(sink);
}

void component_log(std::string_view line)
{
    // The sink is copied and called outside the mutex, so it may itself log or set another sink
    // without blocking on g_log_mutex.
    ComponentLogSink sink;
    {
        std::lock_guard lock(g_log_mutex);
        sink = g_log_sink;
    }
    if (sink)
        sink(line);
    else
        std::fprintf(stderr, "kovra: %.*s\n", static_cast<int>(line.size()), line.data());
}

} // namespace kov::platform
