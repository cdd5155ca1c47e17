/*
 * Declares typed arguments and turns a command's JSON argument text into a list of values. The
 * factories pair a C++ type with an ArgKind; read_args walks the declarations in order, finds each
 * key in the parsed object or in the bytes sent beside it, and stops at the first failure. A
 * declaration that reads adds exactly one value, a blank one for an absent optional, which is what
 * lets Args::take fetch by index.
 */
#include "ipc/args.hpp"

#include "core/unicode.hpp"

namespace nrv::ipc {

namespace cj = core::json;

namespace {

// T and kind must agree with what convert stores, because Args::take<T> later looks for that
// alternative and std::get throws on another. The key is a view, not a copy, so its text must
// outlive the declaration; a string literal does.
template <class T>
Arg<T> arg(std::string_view key, ArgKind kind, bool optional = false) {
    Arg<T> a;
    a.key = key;
    a.kind = kind;
    a.optional = optional;
    return a;
}

}  // namespace

Arg<std::string> string_arg(std::string_view key) {
    return arg<std::string>(key, ArgKind::string);
}
Arg<bool> bool_arg(std::string_view key) {
    return arg<bool>(key, ArgKind::boolean);
}
Arg<std::uint16_t> u16_arg(std::string_view key) {
    return arg<std::uint16_t>(key, ArgKind::u16);
}
Arg<std::uint32_t> u32_arg(std::string_view key) {
    return arg<std::uint32_t>(key, ArgKind::u32);
}
Arg<std::uint64_t> u64_arg(std::string_view key) {
    return arg<std::uint64_t>(key, ArgKind::u64);
}
Arg<std::vector<std::string>> string_list_arg(std::string_view key) {
    return arg<std::vector<std::string>>(key, ArgKind::string_list);
}
Arg<nlohmann::json> any_arg(std::string_view key) {
    return arg<nlohmann::json>(key, ArgKind::any);
}
Arg<shell::ChannelPtr> channel_arg(std::string_view key) {
    return arg<shell::ChannelPtr>(key, ArgKind::channel);
}
Arg<core::Base64Bytes> base64_arg(std::string_view key) {
    return arg<core::Base64Bytes>(key, ArgKind::base64);
}
// Optional without being a std::optional: absence stores std::monostate, and Args::take<bool>
// turns that into false.
Arg<bool> flag_arg(std::string_view key) {
    return arg<bool>(key, ArgKind::boolean, true);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return out;
}

// Goes into invalid_args as the reason, so a refusal names the command twice.
std::string missing_key_reason(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out.append(command).append(" missing required key ").append(key);
    return out;
}

namespace {

// Converts the member and stores it under the key; answers the mismatch text on failure.
// (Storing in place rather than returning the value keeps g++ 12 from a false
// maybe-uninitialized warning on moving the variant through std::expected.)
std::optional<std::string> convert(const ArgSpec& spec, const cj::Value& v,
                                   const ChannelResolver& channels, Args& out) {
    auto store = [&](auto r) -> std::optional<std::string> {
        if (!r) return std::move(r.error());
        out.put(Args::Value(std::move(*r)));
        return std::nullopt;
    };
    // Args::Value has a single integer alternative, so all three widths are stored as 64 bits and
    // take narrows them back to the declared type: port 22 is kept as a uint64 and taken as a
    // uint16.
    auto store_wide = [&](auto r) -> std::optional<std::string> {
        if (!r) return std::move(r.error());
        out.put(Args::Value(static_cast<std::uint64_t>(*r)));
        return std::nullopt;
    };
    switch (spec.kind) {
        case ArgKind::string:
            return store(cj::to_string(v));
        case ArgKind::base64: {
            auto text = cj::to_string(v);
            if (!text) return std::move(text.error());
            out.put(Args::Value(core::Base64Bytes(std::move(*text))));
            return std::nullopt;
        }
        case ArgKind::boolean:
            return store(cj::to_bool(v));
        case ArgKind::u16:
            return store_wide(cj::to_u16(v));
        case ArgKind::u32:
            return store_wide(cj::to_u32(v));
        case ArgKind::u64:
            return store_wide(cj::to_u64(v));
        case ArgKind::string_list:
            return store(cj::to_string_list(v));
        case ArgKind::any:
            out.put(Args::Value(cj::to_json(v)));
            return std::nullopt;
        case ArgKind::record:
            // The reader must be set, as record_arg does; calling an empty std::function throws
            // instead of giving a mismatch text.
            return store(spec.read_record(v));
        case ArgKind::channel: {
            // A missing resolver and a resolver that answers null end in the same refusal, so this
            // case never stores a null channel.
            shell::ChannelPtr channel = channels ? channels(cj::to_json(v)) : nullptr;
            if (!channel) return cj::invalid_type(v, "a callback channel");
            out.put(Args::Value(std::move(channel)));
            return std::nullopt;
        }
    }
    return std::string("unknown argument kind");
}

// An argument that came as bytes: a chunk keeps them, any other text argument gets their text.
std::optional<std::string> convert_bytes(const ArgSpec& spec, std::string bytes, Args& out) {
    if (spec.kind == ArgKind::base64) {
        out.put(Args::Value(core::Base64Bytes::bytes(std::move(bytes))));
        return std::nullopt;
    }
    if (spec.kind == ArgKind::string) {
        out.put(Args::Value(core::base64_encode(bytes)));
        return std::nullopt;
    }
    return std::string("invalid type: bytes");
}

}  // namespace

std::expected<Args, std::string> read_args(std::string_view command, std::string_view args_text,
                                           std::span<const ArgSpec> specs,
                                           const ChannelResolver& channels,
                                           shell::ArgumentBytes* bytes) {
    Args out;
    // A command without arguments returns before parsing, so even malformed text is not refused
    // here, and front() below is sure to have an element.
    if (specs.empty()) return out;

    // The shell sends the page's argument object as JSON text; a call made without one reads
    // as an empty object.
    std::optional<cj::Value> parsed;
    if (!core::is_blank(args_text)) {
        auto p = cj::parse(args_text);
        if (!p) return std::unexpected(invalid_args(specs.front().key, command, p.error()));
        parsed = std::move(*p);
    }
    // Other JSON, such as [1], is treated like an empty object: required keys are missing and
    // optional ones absent.
    const cj::Value* object = parsed && parsed->kind == cj::Kind::object ? &*parsed : nullptr;

    for (const ArgSpec& spec : specs) {
        const cj::Value* member = object ? object->find(spec.key) : nullptr;
        if (bytes && bytes->key == spec.key) {
            // A member that is null still counts as present here, so it too is a duplicate of the
            // bytes.
            if (member)
                return std::unexpected(
                    invalid_args(spec.key, command, "duplicate field `" + bytes->key + "`"));
            if (auto mismatch = convert_bytes(spec, std::move(bytes->bytes), out))
                return std::unexpected(invalid_args(spec.key, command, *mismatch));
            continue;
        }
        bool absent = member == nullptr;
        // Null stands for absence only when the argument is optional; otherwise it goes to
        // convert, which lets an any argument receive a JSON null.
        if (!absent && member->kind == cj::Kind::null && spec.optional) absent = true;
        if (absent) {
            if (spec.optional) {
                // The placeholder keeps positions aligned; without it every later value would sit
                // one index too low.
                out.put(std::monostate{});
                continue;
            }
            return std::unexpected(
                invalid_args(spec.key, command, missing_key_reason(command, spec.key)));
        }
        if (auto mismatch = convert(spec, *member, channels, out))
            return std::unexpected(invalid_args(spec.key, command, *mismatch));
    }
    return out;
}

}  // namespace nrv::ipc
