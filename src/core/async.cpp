/*
 * Lets coroutines wait for a lock, a signal or a task without blocking a thread, and owns the
 * threads that run them. AsyncMutex and OneShot share one scheme: a waiter is parked under mu_,
 * and whichever of grant and cancellation first sets its done flag there is the one that completes
 * it. TaskHandle builds on OneShot to announce the end of a coroutine, and TaskSet aborts and
 * joins handles in bulk. Runtime runs the io_context on its workers and keeps blocking jobs in a
 * separate pool.
 */
#include "core/async.hpp"

#include <algorithm>

namespace nrv::core {

// A waiter is completed only after the lock is released: its coroutine may resume on another
// thread at once and destroy the mutex or the signal, whose lock must not be touched after that.

// A free mutex is taken without suspending: parking would post the coroutine's resumption
// through its executor, a trip to another thread of a pool for every uncontended lock.
asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto free = try_lock()) co_return std::move(*free);
    co_await detail::async_park(
        asio::use_awaitable,
        [this](std::shared_ptr<detail::Waiter> w) {
            {
                std::lock_guard lk(mu_);
                // Checked again because the holder may have unlocked since try_lock failed.
                // Parking regardless would leave this waiter queued behind a free mutex with
                // nobody to wake it.
                if (locked_) {
                    queue_.push_back(std::move(w));
                    return;
                }
                locked_ = true;
                w->done = true;
            }
            w->complete({});
        },
        [this](std::shared_ptr<detail::Waiter> w) {
            {
                std::lock_guard lk(mu_);
                // A waiter already granted keeps its grant; completing it again would call its
                // handler twice.
                if (w->done) return;
                w->done = true;
                queue_.erase(std::remove(queue_.begin(), queue_.end(), w), queue_.end());
            }
            w->complete(asio::error::operation_aborted);
        });
    // Reached only after a grant, since an abort makes the co_await throw. locked_ is already true
    // on this coroutine's behalf, so the guard just adopts it.
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

// Called through Guard::release. If locked_ were cleared while a waiter is being woken, a try_lock
// could slip in and two guards would hold the mutex.
void AsyncMutex::unlock() {
    std::shared_ptr<detail::Waiter> next;
    {
        std::lock_guard lk(mu_);
        while (!queue_.empty()) {
            auto w = std::move(queue_.front());
            queue_.pop_front();
            if (w->done) continue;
            // Ownership passes straight to the next waiter: the mutex stays locked.
            w->done = true;
            next = std::move(w);
            break;
        }
        if (!next) locked_ = false;
    }
    if (next) next->complete({});
}

// The waiters are taken out and marked done in the same critical section that sets the flag, so a
// cancellation arriving later finds done and backs off.
bool OneShot::try_set() {
    std::vector<std::shared_ptr<detail::Waiter>> ws;
    {
        std::lock_guard lk(mu_);
        if (set_ || sealed_) return false;
        set_ = true;
        ws.swap(waiters_);
        std::erase_if(ws, [](const auto& w) { return w->done; });
        for (auto& w : ws) w->done = true;
    }
    for (auto& w : ws) w->complete({});
    return true;
}

// Shares mu_ with try_set, so one of the two comes first: either seal returns true or the later
// try_set returns false.
bool OneShot::seal() {
    std::lock_guard lk(mu_);
    sealed_ = true;
    return set_;
}

bool OneShot::is_set() const {
    std::lock_guard lk(mu_);
    return set_;
}

// Set already: no suspension, and no trip through the executor (see AsyncMutex::lock).
asio::awaitable<void> OneShot::wait() {
    if (is_set()) co_return;
    co_await detail::async_park(
        asio::use_awaitable,
        [this](std::shared_ptr<detail::Waiter> w) {
            {
                std::lock_guard lk(mu_);
                // A set that landed after the is_set test has already emptied the list, so a
                // waiter added now would miss it.
                if (!set_) {
                    waiters_.push_back(std::move(w));
                    return;
                }
                w->done = true;
            }
            w->complete({});
        },
        [this](std::shared_ptr<detail::Waiter> w) {
            {
                std::lock_guard lk(mu_);
                if (w->done) return;
                w->done = true;
                waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
            }
            w->complete(asio::error::operation_aborted);
        });
}

TaskHandle TaskHandle::spawn(const Executor& ex, std::function<asio::awaitable<void>()> body) {
    TaskHandle t;
    t.state_ = std::make_shared<State>(ex);
    auto state = t.state_;
    // The completion handler holds the state, so the strand, signal and done flag outlive every
    // dropped handle until the coroutine ends. An exception also sets done; join reports that the
    // task ended, not how.
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(
                       state->signal.slot(), [state](std::exception_ptr) { state->done.set(); }));
    return t;
}

void TaskHandle::abort() const {
    if (!state_) return;
    auto state = state_;
    // Only posts the request and returns; the task may still be running afterwards, so use join to
    // wait for its end.
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::is_finished() const {
    // An empty handle counts as finished, which lets TaskSet drop it and join return at once.
    return !state_ || state_->done.is_set();
}

asio::awaitable<void> TaskHandle::join() const {
    if (!state_) co_return;
    co_await state_->done.wait();
}

void TaskSet::register_task(TaskHandle task) {
    std::lock_guard lk(mu_);
    // Pruning happens only on registration, so size() may still count tasks that have ended.
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.is_finished(); });
    tasks_.push_back(std::move(task));
}

std::size_t TaskSet::size() const {
    std::lock_guard lk(mu_);
    return tasks_.size();
}

std::size_t TaskSet::unfinished() const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count_if(
        tasks_.begin(), tasks_.end(), [](const TaskHandle& t) { return !t.is_finished(); }));
}

asio::awaitable<void> TaskSet::drain_and_abort() {
    std::vector<TaskHandle> tasks;
    {
        std::lock_guard lk(mu_);
        // Taken out so that mu_ is not held across the waits below. A task registered after this
        // swap is not part of the drain.
        tasks.swap(tasks_);
    }
    // All are aborted before the first join, so they wind down side by side instead of one after
    // another.
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) co_await t.join();
}

namespace {
thread_local bool runtime_worker = false;
}  // namespace

bool on_runtime_thread() {
    return runtime_worker;
}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads ? blocking_threads : 1) {
    // hardware_concurrency may return 0 when unknown; the floor of two covers that.
    if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < worker_threads; ++i)
        threads_.emplace_back([this] {
            runtime_worker = true;
            io_.run();
        });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    // Once only, so the destructor does nothing after an explicit stop. Call it from outside the
    // worker threads, as it joins them. The blocking pool goes last: jobs not yet started are
    // dropped and running ones are waited for.
    std::call_once(stopped_, [this] {
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        blocking_.stop();
        blocking_.join();
    });
}

}  // namespace nrv::core
