/*
 * Answers requests for files held compressed in a table. A request target is first turned into a
 * plain path, which is looked up by binary search; the entry found is then unpacked with Brotli,
 * and its extension gives the content type. HTML pages also get a policy built from the hashes in
 * the table. Nothing here keeps state, but both lookups need their lists sorted by path in byte
 * order: an unsorted table makes entries vanish without an error.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace nrv::shell {

namespace {

// The policy's directives in their fixed order. script-src gets the hashes appended.
// 'wasm-unsafe-eval' lets the PDF viewer compile its WebAssembly decoders; without it this
// WebKit refuses WebAssembly.compile under any script-src. The IPC travels through a script
// message handler rather than a fetchable scheme or loopback origin, so connect-src needs
// nothing beyond 'self'.
constexpr std::string_view DEFAULT_SRC = "default-src 'self'";
constexpr std::string_view SCRIPT_SRC = "script-src 'self' 'wasm-unsafe-eval'";
constexpr std::string_view STYLE_SRC = "style-src 'self'";
// Keep hashes out of style-src-elem: browsers ignore 'unsafe-inline' in a directive that also
// lists a hash.
constexpr std::array<std::string_view, 7> AFTER_STYLE_SRC = {
    "style-src-elem 'self' 'unsafe-inline'",
    "style-src-attr 'self'",
    "img-src 'self' data:",
    "connect-src 'self'",
    "object-src 'none'",
    "base-uri 'self'",
    "frame-ancestors 'none'",
};

// Returns -1 for anything that is not a hex digit, which the caller must test before using the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A dot counts only after the last slash: "/v1.2/readme" has no extension. Case is kept, so "PNG"
// and "png" differ.
std::string_view extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return path.substr(dot + 1);
}

}  // namespace

// lower_bound gives the first path not below the one sought, which may be a different one, hence
// the comparison after it. The pointer refers into the table and lives no longer than its entries.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == table.entries.end() || it->path != path) return nullptr;
    return &*it;
}

std::expected<std::string, std::string> decompress_asset(const AssetEntry& entry) {
    // Brotli takes `size` as the room available and sets it to the bytes written, so the table's
    // plain_size must be exact.
    std::string out(entry.plain_size, '\0');
    std::size_t size = out.size();
    auto rc = BrotliDecoderDecompress(entry.compressed.size(),
                                      reinterpret_cast<const uint8_t*>(entry.compressed.data()),
                                      &size, reinterpret_cast<uint8_t*>(out.data()));
    // Data that unpacks to less than plain_size still decodes successfully; the size comparison
    // catches it.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != entry.plain_size)
        return std::unexpected("Could not decompress asset " + std::string(entry.path));
    return out;
}

std::optional<std::string> asset_path_for_request(std::string_view request_path) {
    // Cut before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
    auto cut = request_path.find_first_of("?#");
    if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
    if (request_path.empty()) request_path = "/";
    if (request_path.front() != '/') return std::nullopt;
    std::string path;
    path.reserve(request_path.size() + 10);
    for (std::size_t i = 0; i < request_path.size(); ++i) {
        char c = request_path[i];
        if (c == '%') {
            // Both digits must be there: in "/a%2" the sign is at 2 and the size is 4, so 2 + 2 >=
            // 4 refuses it.
            if (i + 2 >= request_path.size()) return std::nullopt;
            int hi = hex_value(request_path[i + 1]), lo = hex_value(request_path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, a slash. Each escape is decoded once, so "%252F"
            // becomes "%2F".
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so "%00" is refused as well as a raw zero byte.
        if (c == '\0') return std::nullopt;
        path.push_back(c);
    }
    if (path.back() == '/') path += "index.html";
    return path;
}

std::string_view content_type_for(std::string_view path) {
    // The count must match the list: a spare slot would hold an empty extension, and paths without
    // one would match it and get an empty type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> TYPES = {{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"wasm", "application/wasm"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"pfb", "application/x-font-type1"},
        {"icc", "application/vnd.iccprofile"},
        {"bcmap", "application/octet-stream"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/markdown; charset=utf-8"},
    }};
    auto ext = extension_of(path);
    for (const auto& [e, type] : TYPES)
        if (e == ext) return type;
    return "application/octet-stream";
}

bool is_html_path(std::string_view path) {
    auto ext = extension_of(path);
    return ext == "html" || ext == "htm";
}

// Scripts shared by all pages and those of this page are allowed by hash. A page without an entry
// of its own gets the shared ones only.
std::string content_security_policy(const AssetTable& table, std::string_view html_path) {
    const HtmlInlineHashes* own = nullptr;
    auto it =
        std::lower_bound(table.html_inline.begin(), table.html_inline.end(), html_path,
                         [](const HtmlInlineHashes& h, std::string_view p) { return h.path < p; });
    if (it != table.html_inline.end() && it->path == html_path) own = &*it;

    std::string csp;
    csp += DEFAULT_SRC;
    csp += "; ";
    csp += SCRIPT_SRC;
    // Hashes are added as they stand, so the table must hold them in the policy's own form, single
    // quotes included.
    for (auto h : table.script_hashes) (csp += ' ') += h;
    if (own)
        for (auto h : own->scripts) (csp += ' ') += h;
    csp += "; ";
    csp += STYLE_SRC;
    if (own)
        for (auto h : own->styles) (csp += ' ') += h;
    for (auto d : AFTER_STYLE_SRC) (csp += "; ") += d;
    return csp;
}

}  // namespace nrv::shell
