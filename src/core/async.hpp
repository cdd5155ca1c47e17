#pragma once
// Async primitives the runtime lacks: a FIFO async mutex, a one-shot signal, an abortable task
// handle, a task set, and the bridge to the blocking pool; and the runtime itself (one
// io_context run by N threads beside a separate pool for blocking work).
//
// Waiters are completed by posting to their own executor; abortable tasks run on a strand of
// their own, and abort() emits the cancellation on that strand, so a waiter's cancellation slot
// is never touched from two threads at once.
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

namespace nrv::core {

using Executor = asio::any_io_executor;

namespace detail {

// One parked waiter: completes at most once, either granted (no error) or aborted.
struct Waiter {
    std::function<void(std::error_code)> complete;
    bool done = false;
};

// Parks the calling coroutine in `park`, which runs with the new waiter under the caller's lock
// discipline. The cancellation slot of the caller (if any) calls `on_cancel` with the waiter.
template <class Token, class Park, class OnCancel>
auto async_park(Token&& token, Park park, OnCancel on_cancel) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [park = std::move(park), on_cancel = std::move(on_cancel)](auto handler) mutable {
            using H = std::decay_t<decltype(handler)>;
            auto h = std::make_shared<H>(std::move(handler));
            auto ex = asio::get_associated_executor(*h);
            auto w = std::make_shared<Waiter>();
            w->complete = [h, ex](std::error_code ec) {
                asio::post(ex, [h, ec]() mutable {
                    asio::get_associated_cancellation_slot(*h).clear();
                    (*h)(ec);
                });
            };
            auto slot = asio::get_associated_cancellation_slot(*h);
            if (slot.is_connected()) {
                std::weak_ptr<Waiter> weak = w;
                slot.assign([weak, on_cancel](asio::cancellation_type) mutable {
                    if (auto w = weak.lock()) on_cancel(w);
                });
            }
            park(w);
        },
        token);
}

}  // namespace detail

// A mutex for coroutines, granted in the order of the lock calls.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        explicit operator bool() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    // Coroutines parked in lock().
    std::size_t waiting() const;

private:
    void unlock();
    mutable std::mutex mu_;
    bool locked_ = false;
    std::deque<std::shared_ptr<detail::Waiter>> queue_;
};

// Set once; every waiter, earlier or later, is released. The side that acts on it may seal it
// when it stops listening: from then on nothing sets it, so a sender learns from try_set
// whether its signal still counts, and the sealer learns from seal whether one came first.
class OneShot {
public:
    void set() { (void)try_set(); }
    // Sets it unless it is set or sealed already; true when this call set it.
    bool try_set();
    // Refuses every later set; true when it was set before.
    bool seal();
    bool is_set() const;
    asio::awaitable<void> wait();

private:
    mutable std::mutex mu_;
    bool set_ = false;
    bool sealed_ = false;
    std::vector<std::shared_ptr<detail::Waiter>> waiters_;
};

// A spawned coroutine that can be aborted (terminal cancellation at its next cancellable wait)
// and awaited.
class TaskHandle {
public:
    TaskHandle() = default;
    static TaskHandle spawn(const Executor& ex, std::function<asio::awaitable<void>()> body);

    void abort() const;
    bool is_finished() const;
    asio::awaitable<void> join() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    struct State {
        asio::strand<Executor> strand;
        asio::cancellation_signal signal;
        OneShot done;
        explicit State(const Executor& ex) : strand(asio::make_strand(ex)) {}
    };
    std::shared_ptr<State> state_;
};

class TaskSet {
public:
    // Adds the task and forgets the ones that have finished.
    void register_task(TaskHandle task);
    std::size_t size() const;
    // The tasks that have not finished yet.
    std::size_t unfinished() const;
    // Aborts every task and waits for all of them to end.
    asio::awaitable<void> drain_and_abort();

private:
    mutable std::mutex mu_;
    std::vector<TaskHandle> tasks_;
};

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
// `f` must not throw (failures are values here); an exception that escapes is rethrown in the
// caller rather than crossing threads unseen.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // The initiation is a named object: g++ 12 destroys a temporary of a co_await operand
    // twice, which frees what `f` captured twice.
    auto init = [&pool, f = std::move(f)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [h = std::move(handler), ex, f = std::move(f)]() mutable {
            std::exception_ptr err;
            std::optional<Slot> out;
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    out.emplace();
                } else {
                    out.emplace(f());
                }
            } catch (...) {
                err = std::current_exception();
            }
            asio::post(ex, [h = std::move(h), err, out = std::move(out)]() mutable {
                h(err, std::move(out));
            });
        });
    };
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(std::exception_ptr, std::optional<Slot>)>(
        std::move(init), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The process's asynchronous runtime.
// Whether the calling thread is a worker thread of a Runtime (which must never block).
bool on_runtime_thread();

class Runtime {
public:
    explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    Executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking() { return blocking_; }
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    std::once_flag stopped_;
};

// Runs an awaitable to completion from plain (non-coroutine) code, e.g. tests and mains.
template <class T>
T block_on(const Executor& ex, asio::awaitable<T> aw) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(ex, std::move(aw), [&p](std::exception_ptr e, auto... v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v)...);
    });
    return f.get();
}
inline void block_on(const Executor& ex, asio::awaitable<void> aw) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::co_spawn(ex, std::move(aw), [&p](std::exception_ptr e) {
        if (e)
            p.set_exception(e);
        else
            p.set_value();
    });
    f.get();
}

}  // namespace nrv::core
