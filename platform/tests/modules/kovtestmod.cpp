// The test module: one probe implementation served as four classes that
// differ in their threading model, one of which cannot be created.
#include "platform/component_module.h"
#include "platform/tests/modules/test_probe.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace kov::testing {

namespace {

// Starts at zero whenever the library is loaded afresh, so a low count tells a reload from a
// module that stayed in memory.
std::atomic<int32_t> g_calls_since_load { 0 };

// The module-wide worker. It holds a module lock from StartWorker until
// StopWorker has joined it, so the module is never unloaded under it.
std::mutex g_worker_mutex;
// Signals a change of g_worker_stop, which is read and written under g_worker_mutex.
std::condition_variable g_worker_wake;
bool g_worker_stop = false;
std::thread g_worker;

class Probe final : public platform::ModuleObject<ITestProbe> {
public:
    HRESULT Record(int64_t* thread) override
    {
        // fetch_add returns the count before this call. With two callers inside, the first sees 0
        // and the second sees 1, which counts as one overlap.
        if (m_inside.fetch_add(1) != 0)
            m_overlaps.fetch_add(1);
        // Give a second caller every chance to come in meanwhile.
        for (int i = 0; i < 20; ++i)
            std::this_thread::yield();
        *thread = ::gettid();
        g_calls_since_load.fetch_add(1);
        m_inside.fetch_sub(1);
        return platform::S_OK;
    }

    HRESULT Overlaps(int32_t* count) override
    {
        *count = m_overlaps.load();
        return platform::S_OK;
    }

    HRESULT CallsSinceLoad(int32_t* count) override
    {
        *count = g_calls_since_load.load();
        return platform::S_OK;
    }

    HRESULT StartWorker() override
    {
        std::lock_guard lock(g_worker_mutex);
        // A joinable thread means the worker already runs. Returning here keeps module locks and
        // workers paired one to one.
        if (g_worker.joinable())
            return platform::S_OK;
        g_worker_stop = false;
        platform::this_module().lock();
        g_worker = std::thread([] {
            std::unique_lock lock(g_worker_mutex);
            // The predicate is tested before waiting, so a stop set before the thread gets here is
            // not missed.
            g_worker_wake.wait(lock, [] { return g_worker_stop; });
        });
        return platform::S_OK;
    }

    HRESULT StopWorker() override
    {
        std::thread worker;
        {
            std::lock_guard lock(g_worker_mutex);
            if (!g_worker.joinable())
                return platform::S_OK;
            g_worker_stop = true;
            // Moving the thread out under the mutex leaves g_worker empty, so a second StopWorker
            // returns early. The join comes after the mutex is released, because the worker needs
            // it to return from its wait.
            worker = std::move(g_worker);
        }
        g_worker_wake.notify_all();
        worker.join();
        platform::this_module().unlock();
        return platform::S_OK;
    }

    HRESULT RecordThroughPeer(int32_t main_class, int64_t* thread) override
    {
        *thread = 0;
        platform::InterfacePtr<ITestProbe> peer;
        auto clsid = main_class ? CLSID_TestMain : CLSID_TestApartment;
        // If the peer cannot be created the call still returns S_OK, and a thread id of 0 tells
        // the caller.
        if (platform::succeeded(platform::component_runtime().create_instance(clsid, peer)))
            peer->Record(thread);
        return platform::S_OK;
    }

    HRESULT Edit() override
    {
        // Lives on this stack frame, so the pointer is valid only until Edit returns.
        TestDialogArgument argument { ::gettid() };
        platform::show_dialog(kTestModule, kTestDialog, &argument);
        return platform::S_OK;
    }

private:
    std::atomic<int32_t> m_inside { 0 };
    std::atomic<int32_t> m_overlaps { 0 };
};

HRESULT refuse_creation(const platform::Guid&, void**)
{
    return platform::E_FAIL;
}

// The fourth class is registered like the others but fails with E_FAIL when created.
constexpr platform::ModuleClass kClasses[] = {
    { kTestClasses[0], &platform::create_module_object<Probe> },
    { kTestClasses[1], &platform::create_module_object<Probe> },
    { kTestClasses[2], &platform::create_module_object<Probe> },
    { kTestClasses[3], &refuse_creation },
};

} // namespace

} // namespace kov::testing

KOV_MODULE(kov::testing::kTestTypeLibrary, kov::testing::kClasses)
