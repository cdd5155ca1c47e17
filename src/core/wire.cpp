/*
 * Appends and reads back big-endian integers and length-prefixed strings, with the reader's
 * position and `ok` flag carrying over from field to field.
 */
#include "core/wire.hpp"

namespace nrv::core {

void wire_put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void wire_put_u64(std::string& out, std::uint64_t v) {
    wire_put_u32(out, static_cast<std::uint32_t>(v >> 32));
    wire_put_u32(out, static_cast<std::uint32_t>(v));
}

void wire_put_string(std::string& out, std::string_view s) {
    wire_put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

std::uint32_t WireReader::u32() {
    // `pos` is checked first because the unsigned subtraction would wrap if it lay beyond the end.
    if (!ok || pos > b.size() || b.size() - pos < 4) {
        ok = false;
        return 0;
    }
    auto v = wire_u32(b.data() + pos);
    pos += 4;
    return v;
}

std::uint64_t WireReader::u64() {
    // Two statements fix the order: high half first.
    std::uint64_t hi = u32();
    std::uint64_t lo = u32();
    // A missing low half discards the high half too.
    return ok ? (hi << 32) | lo : 0;
}

std::string WireReader::str() {
    std::uint32_t n = u32();
    // Comparing with the bytes left avoids a sum that could overflow.
    if (!ok || b.size() - pos < n) {
        ok = false;
        return {};
    }
    std::string s(b.substr(pos, n));
    pos += n;
    return s;
}

}  // namespace nrv::core
