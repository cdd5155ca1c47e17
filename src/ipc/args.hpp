#pragma once
// Reading a command's arguments from the invocation's argument text.
//
// Each command declares its arguments in the order it reads them. Reading stops at the first
// key that is missing where its kind refuses absence, or whose value does not convert; the call
// is then refused with the plain string
//   invalid args `<key>` for command `<command>`: <reason>
// where the reason is "command <command> missing required key <key>" for a missing member and
// the JSON reader's mismatch text otherwise. Members no command reads are ignored.
#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "shell/host.hpp"

namespace nrv::ipc {

enum class ArgKind { string, boolean, u16, u32, u64, string_list, record, any, channel, base64 };

// A record argument (or a list of records) read by the owning subsystem's reader, without
// positions; the value travels type-erased to the body, whose Arg names its type.
using RecordRead = std::function<std::expected<std::any, std::string>(const core::json::Value&)>;

struct ArgSpec {
    std::string_view key;
    ArgKind kind = ArgKind::string;
    // Optional arguments (strings, booleans, integers): absent and null both mean absent.
    bool optional = false;
    RecordRead read_record;
};

// An argument whose value reaches the command's body as a T. A row declares its arguments once,
// as these, and its body takes their values as parameters in the same order: a body cannot read
// an argument its row did not declare, nor read one as another type (neither compiles).
template <class T>
struct Arg : ArgSpec {};

Arg<std::string> string_arg(std::string_view key);
Arg<bool> bool_arg(std::string_view key);
Arg<std::uint16_t> u16_arg(std::string_view key);
Arg<std::uint32_t> u32_arg(std::string_view key);
Arg<std::uint64_t> u64_arg(std::string_view key);
Arg<std::vector<std::string>> string_list_arg(std::string_view key);
Arg<nlohmann::json> any_arg(std::string_view key);
Arg<shell::ChannelPtr> channel_arg(std::string_view key);
// Base64 text of bytes (an upload chunk), which the window may carry as the bytes themselves.
Arg<core::Base64Bytes> base64_arg(std::string_view key);
// An optional boolean whose absence (or null) reads as false.
Arg<bool> flag_arg(std::string_view key);

// A record argument (or a list of records) read by `read`, a typed reader
// `std::expected<T, std::string>(const core::json::Value&)` of the owning subsystem.
template <class F>
auto record_arg(std::string_view key, F read) {
    using T = typename std::invoke_result_t<F&, const core::json::Value&>::value_type;
    Arg<T> a;
    a.key = key;
    a.kind = ArgKind::record;
    a.read_record = [read = std::move(read)](
                        const core::json::Value& v) -> std::expected<std::any, std::string> {
        auto r = read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::any(std::move(*r));
    };
    return a;
}

// Absent and null both read as nullopt.
template <class T>
Arg<std::optional<T>> optional(Arg<T> a) {
    Arg<std::optional<T>> out;
    static_cast<ArgSpec&>(out) = std::move(a);
    out.optional = true;
    return out;
}

namespace detail {
template <class T>
inline constexpr bool IS_OPTIONAL = false;
template <class T>
inline constexpr bool IS_OPTIONAL<std::optional<T>> = true;
template <class T, class Variant>
inline constexpr bool IS_ALTERNATIVE = false;
template <class T, class... A>
inline constexpr bool IS_ALTERNATIVE<T, std::variant<A...>> = (std::is_same_v<T, A> || ...);
}  // namespace detail

// The values read, in the order the command declared its arguments. Reading succeeded for every
// one before a body sees them.
class Args {
public:
    using Value =
        std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>,
                     nlohmann::json, std::any, shell::ChannelPtr, core::Base64Bytes>;

    // The value of the index-th declared argument as its Arg's type, moved out: a chunk is read
    // once, and not copied on its way.
    template <class T>
    T take(std::size_t index) {
        Value& v = values_.at(index);
        if constexpr (detail::IS_OPTIONAL<T>) {
            if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
            return take<typename T::value_type>(index);
        } else {
            // A record travels type-erased, whatever its type; every other kind as itself.
            if (auto* record = std::get_if<std::any>(&v))
                return std::any_cast<T>(std::move(*record));
            if constexpr (std::is_same_v<T, bool>) {
                return !std::holds_alternative<std::monostate>(v) && std::get<bool>(v);
            } else if constexpr (std::is_integral_v<T>) {
                return static_cast<T>(std::get<std::uint64_t>(v));
            } else if constexpr (detail::IS_ALTERNATIVE<T, Value>) {
                return std::move(std::get<T>(v));
            } else {
                return std::any_cast<T>(std::move(std::get<std::any>(v)));
            }
        }
    }

    void put(Value value) { values_.push_back(std::move(value)); }

private:
    std::vector<Value> values_;
};

// Calls `body(lead..., values...)`, the values those of arguments of types T..., in declared
// order.
template <class... T, class Body, class... Lead>
decltype(auto) call_with_args(Args& args, const Body& body, Lead&&... lead) {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
        return std::invoke(body, std::forward<Lead>(lead)..., args.template take<T>(I)...);
    }
    (std::index_sequence_for<T...>{});
}

// Turns a channel reference found in the arguments into the channel, or null when the value is
// not one.
using ChannelResolver = std::function<shell::ChannelPtr(const nlohmann::json&)>;

// The refusal texts.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

// `bytes`, when given, is an argument that came beside the text (it is moved from): read as the
// Base64 text of its bytes. A key both in the text and beside it is refused.
std::expected<Args, std::string> read_args(std::string_view command, std::string_view args_text,
                                           std::span<const ArgSpec> specs,
                                           const ChannelResolver& channels,
                                           shell::ArgumentBytes* bytes = nullptr);

}  // namespace nrv::ipc
