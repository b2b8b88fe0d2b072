#include "platform/apartment.h"

#include <atomic>
#include <pthread.h>

namespace kov::platform {

namespace {

// A forked copy of the process has none of its parent's other threads, so an
// apartment made before the fork can no longer answer calls from other threads.
std::atomic<uint64_t> g_fork_generation { 0 };
const bool g_fork_watch = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
    return true;
}();

thread_local Apartment* t_current = nullptr;

} // namespace

struct Apartment::PendingCall {
    const std::function<HRESULT()>* body;
    Waiter* waiter; // whom to wake when the answer is there
    HRESULT result { RPC_E_DISCONNECTED };
    bool done { false };
};

Apartment::Apartment(ConstructionKey)
    : m_fork_generation(g_fork_generation.load())
{
    (void)g_fork_watch;
}

std::shared_ptr<Apartment> Apartment::open_on_this_thread()
{
    auto apartment = std::make_shared<Apartment>(ConstructionKey {});
    t_current = apartment.get();
    return apartment;
}

std::shared_ptr<Apartment> Apartment::current()
{
    return t_current ? t_current->shared_from_this() : nullptr;
}

bool Apartment::is_current_thread() const
{
    return t_current == this;
}

HRESULT Apartment::run_guarded(const std::function<HRESULT()>& body)
{
    try {
        return body();
    } catch (...) {
        return E_UNEXPECTED;
    }
}

void Apartment::complete(PendingCall& pending, HRESULT result)
{
    // Notified under the lock: the waiter may return and free its Waiter as
    // soon as it sees `done`.
    std::lock_guard lock(pending.waiter->mutex);
    pending.result = result;
    pending.done = true;
    pending.waiter->wake.notify_all();
}

HRESULT Apartment::call(const std::function<HRESULT()>& body)
{
    if (is_current_thread())
        return run_guarded(body);
    if (m_fork_generation != g_fork_generation.load())
        return RPC_E_DISCONNECTED;

    // The caller's own apartment keeps serving while it waits, so that a call
    // back into it runs instead of deadlocking.
    Apartment* own = t_current;
    Waiter local;
    PendingCall pending { &body, own ? &own->m_waiter : &local };
    std::function<void()> waker;
    {
        std::lock_guard lock(m_waiter.mutex);
        if (!m_open)
            return RPC_E_DISCONNECTED;
        m_queue.push_back(&pending);
        waker = m_waker;
    }
    m_waiter.wake.notify_all();
    if (waker)
        waker();

    if (own) {
        own->serve_until(pending.done);
    } else {
        std::unique_lock lock(local.mutex);
        local.wake.wait(lock, [&] { return pending.done; });
    }
    return pending.result;
}

void Apartment::serve_until(const bool& done)
{
    std::unique_lock lock(m_waiter.mutex);
    for (;;) {
        if (done)
            return;
        if (m_queue.empty()) {
            m_waiter.wake.wait(lock);
            continue;
        }
        PendingCall* pending = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        complete(*pending, run_guarded(*pending->body));
        lock.lock();
    }
}

void Apartment::serve_forever()
{
    const bool never = false;
    for (;;)
        serve_until(never);
}

size_t Apartment::run_pending()
{
    size_t count = 0;
    std::unique_lock lock(m_waiter.mutex);
    while (!m_queue.empty()) {
        PendingCall* pending = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        complete(*pending, run_guarded(*pending->body));
        ++count;
        lock.lock();
    }
    return count;
}

void Apartment::set_waker(std::function<void()> waker)
{
    std::lock_guard lock(m_waiter.mutex);
    m_waker = std::move(waker);
}

void Apartment::close()
{
    std::deque<PendingCall*> left;
    {
        std::lock_guard lock(m_waiter.mutex);
        m_open = false;
        left.swap(m_queue);
        m_waker = nullptr;
    }
    for (PendingCall* pending : left)
        complete(*pending, RPC_E_DISCONNECTED);
    if (t_current == this)
        t_current = nullptr;
}

} // namespace kov::platform
