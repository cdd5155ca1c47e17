#pragma once
// NRV_TAKE(var, expr): `expr` is a std::expected<T, E>. On failure the enclosing function
// returns its error (as std::unexpected); otherwise `var` is declared holding the value, moved
// out. For the long runs of field reads where each step may fail.
#include <expected>
#include <utility>

#define NRV_TAKE(var, expr)                                \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)
