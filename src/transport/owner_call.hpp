#pragma once
// Awaiting work done on an owner thread.
//
// A caller on the async runtime hands `start(done)` to the thread that owns some state (a
// transport's libssh session, a protocol layer's tables on that thread); the owner runs it and
// calls `done(R)` once it has the answer, possibly much later. The caller's coroutine resumes on
// its own executor with that answer. `done` may be called from any thread and more than once:
// only the first call counts, so a timer or a cancellation can race the owner safely.
//
// `Owner` is anything with `post(std::function<void()>)` that runs the function on the owner
// thread (Transport, or an SFTP channel link).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio.hpp>

namespace nrv::transport {

// With a timeout, the caller is completed with `on_timeout` if the owner has not answered by
// then; the owner's later answer is dropped.
template <class R, class Owner, class Start>
asio::awaitable<R> owner_call(Owner& owner, Start start,
                              std::optional<std::chrono::milliseconds> timeout = {},
                              std::optional<R> on_timeout = {}) {
    auto ex = co_await asio::this_coro::executor;
    // The initiation is a named object: g++ 12 destroys a temporary of a co_await operand twice.
    auto init = [&owner, ex, start = std::move(start), timeout, on_timeout](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        auto h = std::make_shared<std::optional<H>>(std::move(handler));
        auto hex = asio::get_associated_executor(**h, ex);
        auto once = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<asio::steady_timer> timer;
        if (timeout) timer = std::make_shared<asio::steady_timer>(ex, *timeout);
        std::function<void(R)> done = [h, hex, once, timer](R r) {
            if (once->exchange(true)) return;
            asio::post(hex, [h, r = std::move(r), timer]() mutable {
                if (timer) timer->cancel();
                auto handler = std::move(**h);
                h->reset();
                std::move(handler)(std::move(r));
            });
        };
        if (timer) {
            timer->async_wait([done, on_timeout](std::error_code ec) {
                if (!ec) done(*on_timeout);
            });
        }
        owner.post([start = std::move(start), done]() mutable { start(done); });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        std::move(init), asio::use_awaitable);
}

// When the awaiting task is cancelled, `on_cancel(done)` runs on the owner thread; it answers
// the caller (usually at once) and undoes what `start` left waiting.
template <class R, class Owner, class Start, class Cancel>
asio::awaitable<R> owner_call_cancellable(Owner& owner, Start start, Cancel on_cancel) {
    auto ex = co_await asio::this_coro::executor;
    auto init = [&owner, ex, start = std::move(start),
                 on_cancel = std::move(on_cancel)](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        auto h = std::make_shared<std::optional<H>>(std::move(handler));
        auto hex = asio::get_associated_executor(**h, ex);
        auto once = std::make_shared<std::atomic<bool>>(false);
        std::function<void(R)> done = [h, hex, once](R r) {
            if (once->exchange(true)) return;
            asio::post(hex, [h, r = std::move(r)]() mutable {
                asio::get_associated_cancellation_slot(**h).clear();
                auto handler = std::move(**h);
                h->reset();
                std::move(handler)(std::move(r));
            });
        };
        auto slot = asio::get_associated_cancellation_slot(**h);
        if (slot.is_connected()) {
            slot.assign([&owner, on_cancel, done](asio::cancellation_type) {
                owner.post([on_cancel, done]() mutable { on_cancel(done); });
            });
        }
        owner.post([start = std::move(start), done]() mutable { start(done); });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        std::move(init), asio::use_awaitable);
}

}  // namespace nrv::transport
