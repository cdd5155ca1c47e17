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
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// positions; the value travels type-erased to the body, which knows its type.
using RecordRead = std::function<std::expected<std::any, std::string>(const core::json::Value&)>;

struct ArgSpec {
    std::string_view key;
    ArgKind kind = ArgKind::string;
    // Optional arguments (strings, booleans, integers): absent and null both mean absent.
    bool optional = false;
    RecordRead read_record;
};

ArgSpec string_arg(std::string_view key);
ArgSpec bool_arg(std::string_view key);
ArgSpec u16_arg(std::string_view key);
ArgSpec u32_arg(std::string_view key);
ArgSpec u64_arg(std::string_view key);
ArgSpec string_list_arg(std::string_view key);
ArgSpec any_arg(std::string_view key);
ArgSpec channel_arg(std::string_view key);
// Base64 text of bytes (an upload chunk), which the window may carry as the bytes themselves.
ArgSpec base64_arg(std::string_view key);
ArgSpec record_arg(std::string_view key, RecordRead read);
ArgSpec optional(ArgSpec spec);

// Wraps a typed reader `std::expected<T, std::string>(const Value&)` as a RecordRead.
template <class F>
RecordRead record_reader(F read) {
    return [read = std::move(read)](const core::json::Value& v) -> std::expected<std::any, std::string> {
        auto r = read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::any(std::move(*r));
    };
}

// The values read, by key. The getters are only called for keys the command declared, after
// reading succeeded, so they cannot fail.
class Args {
public:
    using Value =
        std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>,
                     nlohmann::json, std::any, shell::ChannelPtr, core::Base64Bytes>;

    const std::string& string(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::uint16_t u16(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    const std::vector<std::string>& string_list(std::string_view key) const;
    const nlohmann::json& any(std::string_view key) const;
    shell::ChannelPtr channel(std::string_view key) const;
    // Moves the value out: a chunk is read once, and not copied on its way.
    core::Base64Bytes take_base64(std::string_view key);
    template <class T>
    const T& record(std::string_view key) const {
        return std::any_cast<const T&>(std::get<std::any>(at(key)));
    }

    std::optional<std::string> opt_string(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    std::optional<std::uint16_t> opt_u16(std::string_view key) const;
    std::optional<std::uint32_t> opt_u32(std::string_view key) const;
    std::optional<std::uint64_t> opt_u64(std::string_view key) const;

    void put(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

private:
    const Value& at(std::string_view key) const;
    Value& at(std::string_view key) { return const_cast<Value&>(std::as_const(*this).at(key)); }
    std::vector<std::pair<std::string_view, Value>> values_;
};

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
