#pragma once
// Collects a front-end directory into an asset table: which files go in under which path, the
// script hashes the page's policy names, and the inline hashes of each HTML file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::assetgen {

// "'sha256-" + Base64(SHA-256(text with every CR LF turned into LF)) + "'".
std::string script_hash(std::string_view text);

struct InlineHashes {
    std::vector<std::string> scripts;  // inline <script> elements (no src attribute)
    std::vector<std::string> styles;   // <style> elements
};
// The element texts are hashed as the HTML parser hands them to the engine: line ends
// normalised to LF.
InlineHashes html_inline_hashes(std::string_view html);

struct SourceFile {
    std::string table_path;        // "/vendor/xterm/xterm.js"
    std::filesystem::path source;  // where the bytes come from
};

// Every file under root, except node_modules/, package.json, package-lock.json, the manifest
// itself, dot files and dot directories, and the manifest's exclusions; plus the manifest's
// mappings, and every file under `generated` (a directory the build writes, when given) under
// its path there. Sorted by table path; a path given twice is an error, so a file the build
// makes cannot also be kept in root.
//
// Manifest lines ("#" starts a comment line):
//   exclude <relative path>       a file, or a directory when it ends in "/"
//   map <target> <source>         a file; or, both ending in "/", a whole directory tree
struct Collected {
    std::vector<SourceFile> files;
    std::vector<std::filesystem::path> directories;  // every directory looked at (for rebuilds)
};
std::expected<Collected, std::string> collect(const std::filesystem::path& root,
                                              const std::filesystem::path& manifest,
                                              const std::filesystem::path& generated = {});

}  // namespace nrv::assetgen
