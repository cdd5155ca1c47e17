#pragma once
// Base64, hexadecimal, SHA-256 and the cryptographic random source.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::core {

std::string base64_encode(std::string_view bytes, bool padded = true);

// Strict canonical standard Base64: padding required to a multiple of four, no white space, no
// characters outside the alphabet, and the unused bits of the last character zero.
std::expected<std::string, std::string> base64_decode(std::string_view text);

std::string hex_lower(std::string_view bytes);

using Sha256Digest = std::array<unsigned char, 32>;
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Incremental hashing for streams and files.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    void* ctx_;
};

// Fills with bytes from the kernel's random source; the error text says what failed.
std::expected<void, std::string> random_bytes(unsigned char* out, std::size_t n);
std::expected<std::string, std::string> random_hex(std::size_t n_bytes);

}  // namespace nrv::core
