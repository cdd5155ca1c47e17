#include "core/encoding.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

namespace nrv::core {

namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decode_char(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(std::string_view in, bool padded) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        out.push_back(ALPHABET[v & 63]);
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        std::uint32_t v = b(i) << 16;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        if (padded) out.append("==");
    } else if (rest == 2) {
        std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        if (padded) out.push_back('=');
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("invalid Base64 length");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last) {
            if (text[i + 3] == '=') pad = 1;
            if (pad && text[i + 2] == '=') pad = 2;
        }
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = decode_char(static_cast<unsigned char>(text[i + k]));
            if (v[k] < 0) return std::unexpected("invalid Base64 character");
        }
        std::uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        if (pad == 2 && (v[1] & 0x0F)) return std::unexpected("non-canonical Base64 padding bits");
        if (pad == 1 && (v[2] & 0x03)) return std::unexpected("non-canonical Base64 padding bits");
        out.push_back(static_cast<char>((w >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char D[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(D[c >> 4]);
        out.push_back(D[c & 15]);
    }
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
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

std::expected<std::string, std::string> random_hex(std::size_t n_bytes) {
    std::string raw(n_bytes, '\0');
    auto r = random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
    if (!r) return std::unexpected(r.error());
    return hex_lower(raw);
}

}  // namespace nrv::core
