// nrv_assetgen: turns a front-end directory into a compiled asset table.
//   nrv_assetgen --root DIR [--manifest FILE] --function NAME --out-cpp FILE --out-blob FILE
//                [--generated DIR] [--depfile FILE] [--quality 0-11] [--cache DIR]
// The files under the --generated directory, which the build writes, join those of the root.
// Writes the Brotli streams of every collected file back to back into the blob, which the
// generated C++ source pulls in with the assembler's .incbin (a multi-megabyte array literal
// would cost the compiler far more), and a table of {path, offset, size, plain size}, the
// sorted script hashes and the inline hashes of each HTML file. NAME is the qualified name of
// the function that returns the table, e.g. nrv::shell::ui_asset_table. With a cache directory
// each file's stream is kept under the digest of its content and the quality, so an edit
// compresses only the files that changed (the largest vendor file alone takes seconds at the
// best quality); streams no file uses any more are removed.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "assetgen.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"

namespace fs = std::filesystem;
using namespace nrv;

namespace {

// Quotes s as a C++ string literal. Bytes outside printable ASCII become three-digit octal
// escapes: an octal escape stops after three digits, so a digit that follows stays a character of
// its own, where a hex escape would swallow it. The question mark is escaped too, so no trigraph
// can form: "a?1" comes out as "a\0771".
std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string depfile_path(const fs::path& p) {
    std::string out;
    for (char c : p.string()) {
        if (c == ' ' || c == '#' || c == '\\') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

// Compresses in one call. size goes in as the buffer's capacity and comes back as the stream's
// length, hence the final resize. An empty result signals failure.
std::string compress(std::string_view plain, int quality) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0) size = plain.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> exts) {
    for (auto e : exts)
        if (s.ends_with(e)) return true;
    return false;
}

int fail(const std::string& why) {
    std::cerr << "nrv_assetgen: " << why << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    // Options are read as name and value pairs, and a repeated option keeps its last value. The
    // bound i + 1 < argc leaves a trailing name without a value unread, for the parity check below
    // to report.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (!k.starts_with("--")) return fail("unexpected argument " + k);
        opt[k.substr(2)] = argv[i + 1];
    }
    // argc counts the program name, so complete pairs make it odd: "--root" alone gives 2 and is
    // refused.
    if (argc % 2 == 0) return fail("every option needs a value");
    for (auto k : {"root", "function", "out-cpp", "out-blob"})
        if (!opt.contains(k)) return fail(std::string("missing --") + k);
    int quality = opt.contains("quality") ? std::stoi(opt["quality"]) : BROTLI_MAX_QUALITY;
    fs::path root = fs::absolute(opt["root"]);
    fs::path manifest = opt.contains("manifest") ? fs::absolute(opt["manifest"]) : fs::path();

    fs::path generated = opt.contains("generated") ? fs::absolute(opt["generated"]) : fs::path();
    auto collected = assetgen::collect(root, manifest, generated);
    if (!collected) return fail(collected.error());
    fs::path cache = opt.contains("cache") ? fs::absolute(opt["cache"]) : fs::path();
    std::set<std::string> cache_used;
    if (!cache.empty()) fs::create_directories(cache);
    core::AtomicWriteOptions quick;
    quick.flush = false;
    // Returns the stream for one file, from the cache when it can. The name holds the content
    // digest and the quality, so changed content looks up a new name and an old entry never has to
    // be invalidated. The name is recorded before the lookup, so that hits and new entries alike
    // survive the sweep near the end of main.
    auto packed_of = [&](const std::string& plain) -> std::string {
        if (cache.empty()) return compress(plain, quality);
        std::string name = core::sha256_hex(plain) + "-q" + std::to_string(quality) + ".br";
        cache_used.insert(name);
        if (auto hit = core::read_whole_file(cache / name)) return *hit;
        std::string packed = compress(plain, quality);
        // A failed compression is not stored, or later runs would read the empty file back as a
        // hit. The result of the write is ignored because a missing entry only costs another
        // compression next time.
        if (!packed.empty() || plain.empty())
            (void)core::atomic_replace_file(cache / name, packed, quick);
        return packed;
    };

    std::string blob;
    std::ostringstream entries, hashes, inline_arrays, inline_table;
    std::vector<std::string> script_hashes;
    int html_count = 0;
    for (const auto& f : collected->files) {
        auto bytes = core::read_whole_file(f.source);
        if (!bytes)
            return fail("cannot read " + f.source.string() + ": " +
                        core::os_error_text(bytes.error()));
        std::string packed = packed_of(*bytes);
        if (packed.empty() && !bytes->empty())
            return fail("compression failed: " + f.source.string());
        // The offset is the blob's size before this stream is appended, so this must come before
        // the append. Streams of 100 and 40 bytes give BLOB + 0 with length 100, then BLOB + 100
        // with length 40.
        entries << "        {" << cpp_string(f.table_path) << ", {BLOB + " << blob.size() << ", "
                << packed.size() << "}, " << bytes->size() << "},\n";
        blob += packed;
        // The hash is taken over the plain bytes, not the packed stream.
        if (ends_with_any(f.table_path, {".js", ".mjs"}))
            script_hashes.push_back(assetgen::script_hash(*bytes));
        if (ends_with_any(f.table_path, {".html", ".htm"})) {
            auto h = assetgen::html_inline_hashes(*bytes);
            // Emits one array for this page and returns the span expression that refers to it. The
            // span's length is v.size(), which leaves out the closing "" element: two hashes make
            // an array of three and a span of two.
            auto list = [&](const char* kind, const std::vector<std::string>& v) {
                std::string name = std::string("INLINE_") + kind + "_" + std::to_string(html_count);
                inline_arrays << "    static const std::string_view " << name << "[] = {";
                for (const auto& s : v) inline_arrays << cpp_string(s) << ", ";
                inline_arrays << "\"\"};\n";  // never empty, so the array is well formed
                return "std::span<const std::string_view>(" + name + ", " +
                       std::to_string(v.size()) + ")";
            };
            std::string scripts = list("SCRIPTS", h.scripts);
            std::string styles = list("STYLES", h.styles);
            inline_table << "        {" << cpp_string(f.table_path) << ", " << scripts << ", "
                         << styles << "},\n";
            // Raised only after both lists, so a page's arrays share a number, such as
            // INLINE_SCRIPTS_0 and INLINE_STYLES_0. It is also the length of the INLINE span.
            ++html_count;
        }
    }
    std::sort(script_hashes.begin(), script_hashes.end());
    for (const auto& h : script_hashes) hashes << "        " << cpp_string(h) << ",\n";

    std::string fn = opt["function"];
    // Splits at the last "::": "nrv::shell::ui_asset_table" gives the namespace "nrv::shell" and
    // the name "ui_asset_table". Without "::" no namespace is written.
    auto sep = fn.rfind("::");
    std::string ns = sep == std::string::npos ? "" : fn.substr(0, sep);
    std::string name = sep == std::string::npos ? fn : fn.substr(sep + 2);
    // The symbol is built from the whole qualified name, so same-named functions in different
    // namespaces get different labels. Each ":" becomes "_", as in
    // nrv_asset_blob_nrv__shell__ui_asset_table.
    std::string label = "nrv_asset_blob_";
    for (char c : fn) label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';

    // Made absolute because .incbin would otherwise look the file up relative to wherever the
    // assembler runs.
    fs::path blob_path = fs::absolute(opt["out-blob"]);
    std::string asm_path;
    for (char c : blob_path.string()) {
        if (c == '"' || c == '\\') asm_path += '\\';
        asm_path += c;
    }

    std::ostringstream cpp;
    // The blob goes into a read-only section of its own, and .previous then returns the assembler
    // to the section the compiler was using; without it, the compiler's following output would
    // land among the assets. extern "C" keeps the declared name equal to the assembler label.
    cpp << "// Made by nrv_assetgen from " << root.string() << "; not to be edited.\n"
        << "#include <span>\n#include <string_view>\n\n#include \"shell/assets.hpp\"\n\n"
        << "__asm__(\".section .rodata." << label << ",\\\"a\\\",@progbits\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \".globl " << label << "\\n\"\n"
        << "        \".hidden " << label << "\\n\"\n"
        << "        \"" << label << ":\\n\"\n"
        << "        \".incbin \\\"" << asm_path << "\\\"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".previous\\n\");\n"
        << "extern \"C\" const char " << label << "[];\n\n";
    if (!ns.empty()) cpp << "namespace " << ns << " {\n\n";
    // Each array ends in a filler row, since C++ has no zero-length arrays, and the spans carry
    // the real counts so readers never see it. The per-page arrays must precede INLINE, whose rows
    // name them. Everything is static, so the returned reference stays valid.
    cpp << "const nrv::shell::AssetTable& " << name << "() {\n"
        << "    static const char* const BLOB = " << label << ";\n"
        << "    static const nrv::shell::AssetEntry ENTRIES[] = {\n"
        << entries.str() << "        {\"\", {}, 0},\n    };\n"
        << "    static const std::string_view HASHES[] = {\n"
        << hashes.str() << "        \"\",\n    };\n"
        << inline_arrays.str() << "    static const nrv::shell::HtmlInlineHashes INLINE[] = {\n"
        << inline_table.str() << "        {\"\", {}, {}},\n    };\n"
        << "    static const nrv::shell::AssetTable TABLE{\n"
        << "        std::span<const nrv::shell::AssetEntry>(ENTRIES, " << collected->files.size()
        << "),\n"
        << "        std::span<const std::string_view>(HASHES, " << script_hashes.size() << "),\n"
        << "        std::span<const nrv::shell::HtmlInlineHashes>(INLINE, " << html_count << "),\n"
        << "    };\n    return TABLE;\n}\n";
    if (!ns.empty()) cpp << "\n}  // namespace " << ns << "\n";

    // Removes whatever this run did not name, so the directory cannot be shared with a run over
    // other files or at another quality without each dropping the other's entries. An earlier
    // failure returns before this point and leaves the cache whole.
    if (!cache.empty()) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache, ec))
            if (!cache_used.contains(e.path().filename().string())) fs::remove(e.path(), ec);
    }
    // The blob is written before the source that includes it, so a new source is never put in
    // place ahead of its blob.
    if (auto r = core::atomic_replace_file(blob_path, blob, quick); !r)
        return fail("cannot write " + blob_path.string() + ": " + r.error().message());
    fs::path cpp_path = fs::absolute(opt["out-cpp"]);
    if (auto r = core::atomic_replace_file(cpp_path, cpp.str(), quick); !r)
        return fail("cannot write " + cpp_path.string() + ": " + r.error().message());

    // Only the generated source is named as the target. The directories are listed as well as the
    // files because adding or deleting a file changes its directory's time, which no existing file
    // would show. A manifest that does not exist is left out, as Make would have no rule to
    // produce it.
    if (opt.contains("depfile")) {
        std::ostringstream dep;
        dep << depfile_path(cpp_path) << ":";
        for (const auto& f : collected->files) dep << " \\\n  " << depfile_path(f.source);
        for (const auto& d : collected->directories) dep << " \\\n  " << depfile_path(d);
        if (!manifest.empty() && fs::exists(manifest)) dep << " \\\n  " << depfile_path(manifest);
        dep << "\n";
        if (auto r = core::atomic_replace_file(opt["depfile"], dep.str(), quick); !r)
            return fail("cannot write depfile: " + r.error().message());
    }
    return 0;
}
