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

// An argument the page sends as Base64 text, holding bytes (an upload chunk). The window may
// carry the bytes themselves instead of their text, since encoding and decoding a 1 MiB chunk
// cost more than writing it; either way the command checks the same limits, against the text
// the bytes make, and gets the same bytes.
class Base64Bytes {
public:
    // The Base64 text as given.
    Base64Bytes(std::string base64) : value_(std::move(base64)) {}
    Base64Bytes(const char* base64) : value_(base64) {}
    // The bytes themselves.
    static Base64Bytes bytes(std::string raw);

    // The length of the Base64 text: as given, or the padded text of the bytes.
    std::size_t text_length() const;
    // The bytes, decoded from the text (the decoder's fault on bad text); once.
    std::expected<std::string, std::string> take();

private:
    std::string value_;
    bool decoded_ = false;
};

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
