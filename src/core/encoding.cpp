/*
 * Converts bytes to and from Base64 and hexadecimal text, hashes them with SHA-256 and draws
 * random bytes from the kernel. The Base64 decoder accepts exactly one spelling for each byte
 * string, and Base64Bytes puts raw bytes and their text behind one interface so that callers
 * measure and read both alike. The hashing and random helpers pass their raw output to hex_lower
 * when text is wanted. Failures of decoding and of the random source come back as error text in
 * std::expected.
 */
#include "core/encoding.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

namespace nrv::core {

namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each character of the alphabet, -1 for every other byte. Looking it up is what
// keeps a 1 MiB upload chunk's decoding well under a millisecond.
struct DecodeTable {
    signed char v[256];
    constexpr DecodeTable() : v{} {
        for (auto& x : v) x = -1;
        // Stops at 64 because the array also holds the string's terminating zero, which must stay
        // invalid.
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable DECODE{};
}  // namespace

std::string base64_encode(std::string_view in, bool padded) {
    const std::size_t full = in.size() / 3, rest = in.size() % 3;
    // A partial group still takes four characters: 4 bytes give one full group and one left over,
    // so 8 characters.
    std::string out((full + (rest ? 1 : 0)) * 4, '\0');
    auto b = [&](std::size_t k) {
        // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
        // neighbours in the group.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
    };
    char* o = out.data();
    std::size_t i = 0;
    for (std::size_t q = 0; q < full; ++q, i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5 and 46, or "TWFu".
        std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        o[0] = ALPHABET[(v >> 18) & 63];
        o[1] = ALPHABET[(v >> 12) & 63];
        o[2] = ALPHABET[(v >> 6) & 63];
        o[3] = ALPHABET[v & 63];
        o += 4;
    }
    // The missing bytes count as zero bits, which is the form the decoder insists on: "M" gives
    // "TQ==", or "TQ" unpadded.
    if (rest) {
        std::uint32_t v = (b(i) << 16) | (rest == 2 ? b(i + 1) << 8 : 0);
        o[0] = ALPHABET[(v >> 18) & 63];
        o[1] = ALPHABET[(v >> 12) & 63];
        o[2] = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        o[3] = '=';
        // Shrinks only: resize() has a growing branch too, whose fill g++ 12 then bounds by a
        // length it cannot tell from a wrapped one.
        if (!padded) out.erase(out.size() - (3 - rest));
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("invalid Base64 length");
    if (text.empty()) return std::string();
    int pad = 0;
    // The size is at least 4 here, so both reads are in range. Only these two positions may hold
    // '='; anywhere else the table gives -1 and the text is refused, as in "A===".
    if (text[text.size() - 1] == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t quads = text.size() / 4;
    std::string out(quads * 3 - static_cast<std::size_t>(pad), '\0');
    auto at = [&](std::size_t k) { return DECODE.v[static_cast<unsigned char>(text[k])]; };
    char* o = out.data();
    // Every quad but the last: four alphabet characters, three bytes.
    for (std::size_t q = 0; q + 1 < quads; ++q) {
        std::size_t i = q * 4;
        int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
        // Valid values are 0 to 63, so the OR is negative exactly when at least one of the four is
        // -1. One test replaces four.
        if ((a | b | c | d) < 0) return std::unexpected("invalid Base64 character");
        std::uint32_t w = (static_cast<std::uint32_t>(a) << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<char>(w >> 16);
        o[1] = static_cast<char>(w >> 8);
        o[2] = static_cast<char>(w);
        o += 3;
    }
    std::size_t i = (quads - 1) * 4;
    // Padded positions stay 0, so the last group can be assembled the same way as a full one.
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k) {
        v[k] = at(i + static_cast<std::size_t>(k));
        if (v[k] < 0) return std::unexpected("invalid Base64 character");
    }
    // Two characters carry 12 bits for one byte, so the low 4 bits must be zero: "TQ==" passes (Q
    // is 16) and "TR==" (17) does not. With one pad character, 18 bits carry two bytes and 2 bits
    // are left over.
    if (pad == 2 && (v[1] & 0x0F)) return std::unexpected("non-canonical Base64 padding bits");
    if (pad == 1 && (v[2] & 0x03)) return std::unexpected("non-canonical Base64 padding bits");
    std::uint32_t w = (static_cast<std::uint32_t>(v[0]) << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    o[0] = static_cast<char>(w >> 16);
    if (pad < 2) o[1] = static_cast<char>(w >> 8);
    if (pad < 1) o[2] = static_cast<char>(w);
    return out;
}

Base64Bytes Base64Bytes::bytes(std::string raw) {
    // This constructor marks the value as text, so the flag must be set afterwards or take() would
    // try to decode raw bytes.
    Base64Bytes b(std::move(raw));
    b.decoded_ = true;
    return b;
}

std::size_t Base64Bytes::text_length() const {
    // Rounds up to whole groups of three: 4 raw bytes count as 8 characters, the same as
    // base64_encode makes of them.
    return decoded_ ? (value_.size() + 2) / 3 * 4 : value_.size();
}

std::expected<std::string, std::string> Base64Bytes::take() {
    // Moves the bytes out to spare a copy of a large chunk, so read text_length() before taking.
    if (decoded_) return std::move(value_);
    return base64_decode(value_);
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char D[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned loop variable keeps c >> 4 within 0 to 15; a negative char would index before
    // the table.
    for (unsigned char c : bytes) {
        out.push_back(D[c >> 4]);
        out.push_back(D[c & 15]);
    }
    return out;
}

// The context is owned through a void pointer, which keeps OpenSSL's headers out of ours; the
// destructor frees it, hence no copying.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
// Ends the hash. The context is not initialised again, so a further message needs a new object.
Sha256Digest Sha256::finish() {
    Sha256Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
    return d;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
    auto d = sha256(bytes);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::expected<void, std::string> random_bytes(unsigned char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // May deliver fewer bytes than asked, so the loop carries on from where it stopped. A
        // signal before any byte arrives is simply retried.
        ssize_t r = getrandom(out + done, n - done, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string("Could not read the kernel's random source: ") +
                                   std::strerror(errno));
        }
        done += static_cast<std::size_t>(r);
    }
    return {};
}

// The text is twice n_bytes long: 16 bytes give 32 characters.
std::expected<std::string, std::string> random_hex(std::size_t n_bytes) {
    std::string raw(n_bytes, '\0');
    auto r = random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
    if (!r) return std::unexpected(r.error());
    return hex_lower(raw);
}

}  // namespace nrv::core
