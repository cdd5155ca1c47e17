#pragma once
// The SSH wire encoding shared by the SFTP client, the agent client, key containers and host-key
// blobs: big-endian integers and strings prefixed by their 32-bit length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nrv::core {

// The big-endian 32-bit number in the four bytes at `p`.
inline std::uint32_t wire_u32(const char* p) {
    auto c = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    return (c(0) << 24) | (c(1) << 16) | (c(2) << 8) | c(3);
}

void wire_put_u32(std::string& out, std::uint32_t v);
void wire_put_u64(std::string& out, std::uint64_t v);
void wire_put_string(std::string& out, std::string_view s);

// Reads fields in order. A field that runs past the end reads as zero or empty and clears `ok`
// for good, so a caller checks once after the fields it needs.
struct WireReader {
    std::string_view b;
    std::size_t pos = 0;
    bool ok = true;

    std::uint32_t u32();
    std::uint64_t u64();
    std::string str();
};

}  // namespace nrv::core
