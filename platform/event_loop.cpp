/*
 * Runs rounds of epoll_wait, each followed by the handlers of ready descriptors, then the posted
 * functions if the eventfd fired, then the due timers. Descriptors are found through tokens kept
 * in two maps that watch and unwatch change together; timers likewise sit in one map ordered by
 * due time and one keyed by id. Other threads get in through post(), which queues under a mutex
 * and writes to the eventfd; quit() is itself a posted function.
 */
#include "platform/event_loop.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// Watch tokens start at 1, so 0 is free to mark the loop's own eventfd.
constexpr uint64_t kWakeToken = 0;

uint32_t epoll_events_for(uint32_t interest)
{
    uint32_t events = 0;
    if (interest & kReadable)
        events |= EPOLLIN | EPOLLRDHUP;
    if (interest & kWritable)
        events |= EPOLLOUT;
    return events;
}

uint32_t interest_of(uint32_t events)
{
    uint32_t reported = 0;
    // A peer that stops sending counts as readable, so the handler reads and meets the end of the
    // stream.
    if (events & (EPOLLIN | EPOLLRDHUP))
        reported |= kReadable;
    if (events & EPOLLOUT)
        reported |= kWritable;
    // epoll reports these two unasked, so a watch with kNoInterest can still hear of a hang-up.
    if (events & (EPOLLHUP | EPOLLERR))
        reported |= kHangUp;
    return reported;
}

} // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::create()
{
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid())
        return Error::from_errno("epoll_create1");
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid())
        return Error::from_errno("eventfd");
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeToken;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0)
        return Error::from_errno("epoll_ctl");
    return std::unique_ptr<EventLoop>(new EventLoop(std::move(epoll), std::move(wake)));
}

EventLoop::EventLoop(UniqueFd epoll, UniqueFd wake)
    : m_epoll(std::move(epoll))
    , m_wake(std::move(wake))
{
}

EventLoop::~EventLoop() = default;

Status EventLoop::watch(int fd, uint32_t interest, WatchHandler handler)
{
    if (m_token_of_fd.contains(fd))
        return make_error(ErrorCode::AlreadyExists, "the descriptor is watched already");
    uint64_t token = m_next_token++;
    epoll_event event {};
    event.events = epoll_events_for(interest);
    event.data.u64 = token;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0)
        return Error::from_errno("epoll_ctl add");
    m_watches.emplace(token, std::make_shared<Watch>(Watch { fd, interest, std::move(handler) }));
    m_token_of_fd.emplace(fd, token);
    return {};
}

Status EventLoop::change_interest(int fd, uint32_t interest)
{
    auto found = m_token_of_fd.find(fd);
    if (found == m_token_of_fd.end())
        return make_error(ErrorCode::NotFound, "the descriptor is not watched");
    auto& watch = *m_watches.at(found->second);
    if (watch.interest == interest)
        return {};
    epoll_event event {};
    event.events = epoll_events_for(interest);
    event.data.u64 = found->second;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, fd, &event) != 0)
        return Error::from_errno("epoll_ctl mod");
    watch.interest = interest;
    return {};
}

void EventLoop::unwatch(int fd)
{
    auto found = m_token_of_fd.find(fd);
    if (found == m_token_of_fd.end())
        return;
    // The descriptor may be closed already, which removed it from the set.
    (void)::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    m_watches.erase(found->second);
    m_token_of_fd.erase(found);
}

EventLoop::TimerId EventLoop::add_timer(Millis delay, std::function<void()> action)
{
    TimerId id = m_next_timer++;
    SteadyTime due = current_clock().steady_now() + delay;
    m_timer_order.emplace(due, id);
    m_timers.emplace(id, std::make_pair(due, std::move(action)));
    return id;
}

void EventLoop::cancel_timer(TimerId id)
{
    auto found = m_timers.find(id);
    if (found == m_timers.end())
        return;
    // Several timers may share a due time, so the id picks the right entry among those with the
    // same key.
    auto [first, last] = m_timer_order.equal_range(found->second.first);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            m_timer_order.erase(it);
            break;
        }
    }
    m_timers.erase(found);
}

void EventLoop::post(std::function<void()> action)
{
    {
        std::lock_guard lock(m_post_mutex);
        m_posted.push_back(std::move(action));
    }
    uint64_t one = 1;
    // A full counter still wakes the loop; nothing else can fail here.
    (void)!::write(m_wake.get(), &one, sizeof one);
}

void EventLoop::quit()
{
    // Posting the flag wakes a loop blocked in epoll_wait, and functions queued earlier still run.
    // The lock can be taken here because run_posted releases it before it calls anything.
    post([this] {
        std::lock_guard lock(m_post_mutex);
        m_quit = true;
    });
}

// Gives epoll_wait its timeout in milliseconds: -1 for no limit, 0 when a timer is due already,
// otherwise the shorter of the bound and the time to the first timer. With a bound of 10 and 25 ms
// of real time to the timer the result is 10; with a bound of -1 it is 25.
int EventLoop::wait_timeout_ms(Millis bound) const
{
    auto real_bound = std::chrono::duration_cast<std::chrono::milliseconds>(bound);
    if (m_timer_order.empty())
        return bound.count() < 0 ? -1 : int(real_bound.count());
    Clock& clock = current_clock();
    auto remaining = m_timer_order.begin()->first - clock.steady_now();
    if (remaining <= std::chrono::nanoseconds(0))
        return 0;
    auto remaining_ms = std::chrono::ceil<Millis>(remaining);
    auto real = clock.real_timeout(remaining_ms);
    if (real == std::chrono::nanoseconds(0))
        // A clock that does not move by itself: only a post makes it move.
        return bound.count() < 0 ? -1 : int(real_bound.count());
    // Rounded up, since cutting a remaining fraction of a millisecond to 0 would make the loop
    // spin until the timer came due.
    int ms = int(std::chrono::ceil<std::chrono::milliseconds>(real).count());
    if (bound.count() >= 0 && real_bound.count() < ms)
        return int(real_bound.count());
    return ms;
}

void EventLoop::run_due_timers()
{
    SteadyTime now = current_clock().steady_now();
    // Only the timers due now; a timer a handler adds with no delay waits for
    // the next round, so a handler that re-arms itself cannot starve the loop.
    std::vector<TimerId> due;
    for (auto it = m_timer_order.begin(); it != m_timer_order.end() && it->first <= now; ++it)
        due.push_back(it->second);
    for (TimerId id : due) {
        auto found = m_timers.find(id);
        if (found == m_timers.end())
            continue; // cancelled by an earlier timer of this round
        // Moved out before cancel_timer destroys the entry. The timer is gone by the time its
        // action runs, so cancelling its own id there does nothing.
        auto action = std::move(found->second.second);
        cancel_timer(id);
        action();
    }
}

void EventLoop::run_posted()
{
    // Drained before the queue is taken. The other way round, a function posted in between would
    // lose its wake and sit in the queue until something else woke the loop.
    uint64_t count;
    (void)!::read(m_wake.get(), &count, sizeof count);
    std::vector<std::function<void()>> posted;
    {
        std::lock_guard lock(m_post_mutex);
        posted.swap(m_posted);
    }
    for (auto& action : posted)
        action();
}

void EventLoop::run_once(Millis bound)
{
    epoll_event events[64];
    // Descriptors beyond the first 64 stay ready and are reported in a later round, as the watches
    // are level-triggered.
    int count = ::epoll_wait(m_epoll.get(), events, 64, wait_timeout_ms(bound));
    if (count < 0)
        count = 0; // EINTR: look at the timers and go round again
    bool woken = false;
    for (int i = 0; i < count; ++i) {
        uint64_t token = events[i].data.u64;
        if (token == kWakeToken) {
            woken = true;
            continue;
        }
        auto found = m_watches.find(token);
        if (found == m_watches.end())
            continue; // removed by an earlier handler of this round
        auto watch = found->second; // kept alive while its handler runs
        watch->handler(interest_of(events[i].events));
    }
    if (woken)
        run_posted();
    // Last, so that when a posted function moves a fake clock, the timers this makes due run in
    // the same round.
    run_due_timers();
}

void EventLoop::run()
{
    for (;;) {
        {
            std::lock_guard lock(m_post_mutex);
            if (m_quit)
                return;
        }
        run_once(Millis(-1));
    }
}

} // namespace kov::platform
