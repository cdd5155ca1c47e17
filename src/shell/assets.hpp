#pragma once
// The asset table compiled into a program (made at build time by tools/assetgen) and the pure
// parts of serving it: path lookup, Brotli decompression, content types and the page's
// Content-Security-Policy. Nothing here needs a display.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nrv::shell {

struct AssetEntry {
    std::string_view path;        // "/index.html": "/" + path below the front-end root
    std::string_view compressed;  // Brotli stream
    std::size_t plain_size;
};

// Hashes of the inline <script> and <style> elements one HTML file held at build time.
struct HtmlInlineHashes {
    std::string_view path;
    std::span<const std::string_view> scripts;
    std::span<const std::string_view> styles;
};

struct AssetTable {
    std::span<const AssetEntry> entries;              // sorted by path, byte order
    std::span<const std::string_view> script_hashes;  // every .js/.mjs, sorted
    std::span<const HtmlInlineHashes> html_inline;    // sorted by path
};

// The table built from ui/ (library nrv_ui_assets).
const AssetTable& ui_asset_table();

// Exact, case-sensitive lookup; null when the path is not in the table.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

std::expected<std::string, std::string> decompress_asset(const AssetEntry& entry);

// The table path a request path names: query and fragment dropped, percent escapes decoded,
// "" and any path ending in "/" get the default document "index.html". Nullopt for a path that
// does not start with "/" or holds a bad escape or a NUL.
std::optional<std::string> asset_path_for_request(std::string_view request_path);

// By file extension; ".wasm" is "application/wasm"; unknown types "application/octet-stream".
std::string_view content_type_for(std::string_view path);

bool is_html_path(std::string_view path);

// The policy sent with an HTML document: the ten directives, with the table's script hashes
// (and the document's own inline hashes) added to script-src.
std::string content_security_policy(const AssetTable& table, std::string_view html_path);

}  // namespace nrv::shell
