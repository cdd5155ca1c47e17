#pragma once
// The steps of a run where each may fail. Each takes a std::expected<T, E>; on failure the
// enclosing function returns its error (as std::unexpected), otherwise:
//   NRV_TAKE(var, expr)       declares `var` holding the value, moved out;
//   NRV_TAKE_INTO(dest, expr) moves the value into `dest` (a member of the record being read);
//   NRV_TRY(expr)             goes on, the value (if any) unused.
// NRV_CO_TAKE, NRV_CO_TAKE_INTO and NRV_CO_TRY are the same for a coroutine (co_return); their
// expression may hold the co_await.
#include <expected>
#include <utility>

#define NRV_TAKE(var, ...)                                 \
    auto var##_r = (__VA_ARGS__);                          \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)

#define NRV_TAKE_INTO(dest, ...) NRV_TAKE_INTO_WITH_(return, dest, __VA_ARGS__)
#define NRV_TRY(...) NRV_TRY_WITH_(return, __VA_ARGS__)

#define NRV_CO_TAKE(var, ...)                                 \
    auto var##_r = (__VA_ARGS__);                             \
    if (!var##_r) co_return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)

#define NRV_CO_TAKE_INTO(dest, ...) NRV_TAKE_INTO_WITH_(co_return, dest, __VA_ARGS__)
#define NRV_CO_TRY(...) NRV_TRY_WITH_(co_return, __VA_ARGS__)

#define NRV_TAKE_INTO_WITH_(ret, dest, ...)                       \
    do {                                                          \
        auto nrv_taken_ = (__VA_ARGS__);                          \
        if (!nrv_taken_) ret std::unexpected(nrv_taken_.error()); \
        (dest) = std::move(*nrv_taken_);                          \
    } while (false)

#define NRV_TRY_WITH_(ret, ...)                                   \
    do {                                                          \
        auto nrv_tried_ = (__VA_ARGS__);                          \
        if (!nrv_tried_) ret std::unexpected(nrv_tried_.error()); \
    } while (false)
