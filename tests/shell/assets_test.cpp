// The asset table as the generator builds it and as the shell serves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "assetgen.hpp"
#include "core/fs.hpp"
#include "shell/assets.hpp"

namespace nrv::shell {
// The table compiled into this test. It has to be generated from the same directory as PAGE, as
// the CompiledTable tests compare the two file by file.
const AssetTable& probe_asset_table();
}

namespace fs = std::filesystem;
using namespace nrv;

namespace {

const fs::path PAGE = NRV_PROBE_PAGE;

// A file that cannot be read is reported as a failure and comes back empty, so the caller's
// comparison still runs.
std::string read(const fs::path& p) {
    auto r = core::read_whole_file(p);
    EXPECT_TRUE(r.has_value()) << p;
    return r ? *r : std::string();
}

// A directory of its own for one test or one case, removed with all it holds at the end of the
// scope. Paths taken from it are no good after that.
class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "nrv-assetgen-XXXXXX").string();
        // mkdtemp writes over the six X's in place, so it needs the string's own writable buffer.
        path_ = mkdtemp(templ.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void write(const std::string& rel, const std::string& content) const {
        // Parent directories are made as needed, so a test can write "a/b/c.js" straight away.
        fs::create_directories((path_ / rel).parent_path());
        // Binary, so that line ends reach the disk as given. The stream is a temporary and closes
        // at the end of the statement, so the file is complete before collect() reads it.
        std::ofstream(path_ / rel, std::ios::binary) << content;
    }

private:
    fs::path path_;
};

// Keeps the order of c.files, so comparing with a list also checks how collect() sorts.
std::vector<std::string> table_paths(const assetgen::Collected& c) {
    std::vector<std::string> out;
    for (const auto& f : c.files) out.push_back(f.table_path);
    return out;
}

}  // namespace

TEST(ScriptHash, LineEndsAreNormalisedAndEveryOtherChangeCounts) {
    const std::string lf = "const a = 1;\nconst b = 2;\n";
    const std::string crlf = "const a = 1;\r\nconst b = 2;\r\n";
    EXPECT_EQ(assetgen::script_hash(lf), assetgen::script_hash(crlf));
    EXPECT_NE(assetgen::script_hash(lf), assetgen::script_hash("const a = 1;\nconst b = 3;\n"));
    // A lone CR is not folded into LF; only the pair CR LF is.
    EXPECT_NE(assetgen::script_hash(lf), assetgen::script_hash("const a = 1;\rconst b = 2;\r"));
    EXPECT_NE(assetgen::script_hash(lf), assetgen::script_hash(lf + " "));
    // SHA-256 of the empty text, in the policy's form: 53 characters.
    EXPECT_EQ(assetgen::script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // "'sha256-" is 8 characters, the Base64 of 32 bytes is 44 and the closing quote is 1.
    EXPECT_EQ(assetgen::script_hash(lf).size(), 53u);
}

TEST(HtmlInlineHashes, CountsInlineElementsOnly) {
    struct Case {
        const char* html;
        std::size_t scripts;
        std::size_t styles;
    };
    // The near misses matter most: data-src is not src, "scripts" is another element, src may
    // stand without quotes, and tag names count in either case. A script with a src has no inline
    // text to hash.
    const Case cases[] = {
        {"<script>x()</script>", 1, 0},
        {"<script src=\"a.js\"></script>", 0, 0},
        {"<script src=a.js></script>", 0, 0},
        {"<SCRIPT>x()</SCRIPT>", 1, 0},
        {"<script type=\"module\">x()</script>", 1, 0},
        {"<script data-src=\"a.js\">x()</script>", 1, 0},
        {"<scripts>x()</scripts>", 0, 0},
        {"<style>p{}</style><style media=\"print\">q{}</style>", 0, 2},
        {"<p>no inline content</p>", 0, 0},
    };
    for (const auto& c : cases) {
        auto h = assetgen::html_inline_hashes(c.html);
        EXPECT_EQ(h.scripts.size(), c.scripts) << c.html;
        EXPECT_EQ(h.styles.size(), c.styles) << c.html;
    }
    // Inline text goes through the same folding of line ends as script files.
    EXPECT_EQ(assetgen::html_inline_hashes("<script>a\r\nb</script>").scripts,
              assetgen::html_inline_hashes("<script>a\nb</script>").scripts);
    // The hash covers the text between the tags and not the tags.
    EXPECT_EQ(assetgen::html_inline_hashes("<script>x()</script>").scripts.front(),
              assetgen::script_hash("x()"));
}

TEST(Collect, ExcludesPackageFilesAndMapsVendorFiles) {
    TempDir d;
    d.write("index.html", "<p>");
    d.write("app.js", "1");
    d.write(".hidden", "h");
    d.write(".git/config", "g");
    d.write("package.json", "{}");
    d.write("package-lock.json", "{}");
    d.write("tests/facade.test.mjs", "t");
    d.write("notes.txt", "n");
    d.write("node_modules/lib/dist/lib.js", "l");
    d.write("node_modules/pkg/cmaps/a.bcmap", "a");
    d.write("node_modules/pkg/cmaps/deep/b.bcmap", "b");
    // A map line whose paths end in / takes a directory with everything below it, one without
    // takes a single file. The dot files, the package files, node_modules and the manifest are
    // left out with no line naming them; the test directory and the notes need their exclude
    // lines.
    d.write("assets.manifest",
            "# vendor files\n"
            "exclude tests/\n"
            "exclude notes.txt\n"
            "map vendor/lib.js node_modules/lib/dist/lib.js\n"
            "map vendor/pkg/cmaps/ node_modules/pkg/cmaps/\n");
    auto c = assetgen::collect(d.path(), d.path() / "assets.manifest");
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(table_paths(*c), (std::vector<std::string>{"/app.js", "/index.html", "/vendor/lib.js",
                                                         "/vendor/pkg/cmaps/a.bcmap",
                                                         "/vendor/pkg/cmaps/deep/b.bcmap"}));
    // Mapped entries keep the place where the file really is, so /vendor/lib.js must still lead to
    // a file under node_modules.
    for (const auto& f : c->files) EXPECT_TRUE(fs::is_regular_file(f.source)) << f.source;
}

TEST(Collect, RefusesBadManifests) {
    struct Case {
        const char* manifest;
        const char* error_part;
    };
    const Case cases[] = {
        {"map index.html other.html\n", "asset path given twice: /index.html"},
        {"map vendor/x.js node_modules/none.js\n", "mapped file missing"},
        {"map vendor/ node_modules/none/\n", "mapped directory missing"},
        {"map vendor/ index.html\n", "both paths ending in /"},
        {"\n\ncopy a b\n", "assets.manifest:3:"},
        {"exclude ../outside\n", "relative path"},
        {"map vendor/a.js /etc/passwd\n", "relative paths"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, so that one manifest cannot affect the next.
        TempDir d;
        d.write("index.html", "<p>");
        d.write("other.html", "<p>");
        d.write("assets.manifest", c.manifest);
        auto r = assetgen::collect(d.path(), d.path() / "assets.manifest");
        ASSERT_FALSE(r.has_value()) << c.manifest;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
}

// What the build writes joins the table from its own directory; the same path kept in the
// front-end directory as well (a stale hand copy) is refused, not silently shadowed.
TEST(Collect, GeneratedFilesJoinUnderTheirPathsAndMayNotBeKeptTwice) {
    TempDir page, made;
    page.write("index.html", "<p>");
    made.write("contract.generated.js", "globalThis.X = 1;");
    made.write("deep/a.js", "2");
    // The manifest named here does not exist, which is allowed; only the two directories feed the
    // table.
    auto c = assetgen::collect(page.path(), page.path() / "assets.manifest", made.path());
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(table_paths(*c),
              (std::vector<std::string>{"/contract.generated.js", "/deep/a.js", "/index.html"}));
    // The first entry by path is the generated file, and its source must point into `made`.
    EXPECT_EQ(read(c->files.front().source), "globalThis.X = 1;");
    EXPECT_NE(std::find(c->directories.begin(), c->directories.end(), made.path()),
              c->directories.end());

    // The same path now exists in both directories, and neither copy is preferred.
    page.write("contract.generated.js", "old");
    auto twice = assetgen::collect(page.path(), page.path() / "assets.manifest", made.path());
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), "asset path given twice: /contract.generated.js");

    // A generated directory that is not there is an error and is not taken for an empty one, which
    // would leave its files out of the table unnoticed.
    auto missing = assetgen::collect(page.path(), {}, made.path() / "none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("generated directory missing"), std::string::npos);
}

TEST(Collect, WithoutManifestTakesTheWholeDirectory) {
    TempDir d;
    d.write("index.html", "<p>");
    d.write("sub/x.css", "p{}");
    // A manifest path is passed, but no such file was written: that means no exclusions and no
    // mappings, not a failure.
    auto c = assetgen::collect(d.path(), d.path() / "assets.manifest");
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(table_paths(*c), (std::vector<std::string>{"/index.html", "/sub/x.css"}));
}

TEST(CompiledTable, HoldsEveryPageFileByExactPath) {
    const auto& table = shell::probe_asset_table();
    // Built from the disk and not from a list, so a file added to the page needs no change here,
    // while one missing from the table is caught.
    std::set<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(PAGE))
        if (e.is_regular_file())
            on_disk.insert("/" + fs::relative(e.path(), PAGE).generic_string());
    std::set<std::string> in_table;
    for (const auto& e : table.entries) in_table.insert(std::string(e.path));
    EXPECT_EQ(in_table, on_disk);
    // Sets have no order of their own to compare, so the table's sorting by path is checked apart.
    EXPECT_TRUE(std::is_sorted(table.entries.begin(), table.entries.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));

    for (const auto& e : table.entries) {
        // Entries are stored compressed, so the comparison with the file also proves the round
        // trip.
        auto plain = shell::decompress_asset(e);
        ASSERT_TRUE(plain.has_value()) << e.path;
        // The leading slash is dropped first: joining PAGE with an absolute path would replace
        // PAGE altogether.
        EXPECT_EQ(*plain, read(PAGE / std::string(e.path.substr(1)))) << e.path;
    }
    EXPECT_NE(shell::find_asset(table, "/index.html"), nullptr);
    EXPECT_NE(shell::find_asset(table, "/sub/helper.mjs"), nullptr);
    // A lookup is by exact path: other letter case, no leading slash or the name of a directory
    // finds nothing.
    EXPECT_EQ(shell::find_asset(table, "/INDEX.HTML"), nullptr);
    EXPECT_EQ(shell::find_asset(table, "index.html"), nullptr);
    EXPECT_EQ(shell::find_asset(table, "/sub"), nullptr);
    EXPECT_EQ(shell::find_asset(table, "/missing.js"), nullptr);
}

TEST(CompiledTable, ScriptHashesCoverEveryScriptSorted) {
    const auto& table = shell::probe_asset_table();
    std::vector<std::string> expected;
    // Listed by hand, so a script added to the page must be added here too.
    for (auto p : {"probe.js", "second.js", "module.mjs", "sub/helper.mjs"})
        expected.push_back(assetgen::script_hash(read(PAGE / p)));
    // The table sorts the hashes by their own text, not by the paths of the scripts.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(got, expected);

    ASSERT_EQ(table.html_inline.size(), 3u);  // index.html, second.html, sub/index.html
    // Pages stand in path order, which the fixed indexes here and in the policy test rely on.
    EXPECT_EQ(table.html_inline[0].path, "/index.html");
    EXPECT_TRUE(table.html_inline[0].scripts.empty());
    EXPECT_EQ(table.html_inline[0].styles.size(), 1u);
    EXPECT_EQ(table.html_inline[1].path, "/second.html");
    ASSERT_EQ(table.html_inline[1].scripts.size(), 1u);
    EXPECT_EQ(table.html_inline[1].scripts[0],
              assetgen::script_hash("window.markupInlineRan = true;"));
}

TEST(Policy, TenDirectivesWithTheHashesInScriptSrc) {
    const auto& table = shell::probe_asset_table();
    std::string hashes;
    // Each hash brings the space before it, so the string can follow the last keyword directly and
    // adds nothing when there are no hashes.
    for (auto h : table.script_hashes) (hashes += ' ') += h;
    const std::string style_hash(table.html_inline[0].styles[0]);
    // The page's style hash stands in style-src alone. In style-src-elem it would switch
    // 'unsafe-inline' off, since browsers ignore that keyword once a hash is in the same list.
    EXPECT_EQ(shell::content_security_policy(table, "/index.html"),
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'" + hashes +
                  "; style-src 'self' " + style_hash +
                  "; style-src-elem 'self' 'unsafe-inline'; style-src-attr 'self'; "
                  "img-src 'self' data:; connect-src 'self'; object-src 'none'; "
                  "base-uri 'self'; frame-ancestors 'none'");
    // The page's own inline script comes after the table's script hashes, and a page with no
    // inline style gets a bare style-src.
    const std::string second = shell::content_security_policy(table, "/second.html");
    EXPECT_NE(second.find(std::string(table.html_inline[1].scripts[0]) + "; style-src 'self';"),
              std::string::npos)
        << second;
    // With an empty table the policy keeps its ten directives and has no hash in any of them.
    const shell::AssetTable empty{};
    EXPECT_EQ(shell::content_security_policy(empty, "/index.html"),
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
              "style-src-elem 'self' 'unsafe-inline'; style-src-attr 'self'; "
              "img-src 'self' data:; connect-src 'self'; object-src 'none'; "
              "base-uri 'self'; frame-ancestors 'none'");
}

TEST(RequestPath, MapsToTablePaths) {
    struct Case {
        const char* request;
        std::optional<std::string> path;
    };
    // The query and the fragment are cut off before a path ending in / gets index.html, so
    // "/#frag" leads to the start page. Escapes are decoded once the path is isolated; a broken or
    // unfinished one, a NUL or a missing leading slash gives no path. Whether the table holds the
    // result is not looked at here.
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/sub/", "/sub/index.html"},
        {"/index.html", "/index.html"},
        {"/app.js?v=2#top", "/app.js"},
        {"/#frag", "/index.html"},
        {"/a%20b.js", "/a b.js"},
        {"/%41pp.js", "/App.js"},
        {"/%zz", std::nullopt},
        {"/%2", std::nullopt},
        {"/%00", std::nullopt},
        {"index.html", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::asset_path_for_request(c.request), c.path) << c.request;
}

TEST(ContentType, ByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    // The extension is what follows the last dot of the last segment: "pdf.min.mjs" counts as mjs,
    // and the dot in "/dir.d/LICENSE" belongs to the directory. Without a known extension the type
    // is plain bytes.
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/vendor/pdfjs/pdf.min.mjs", "text/javascript; charset=utf-8"},
        {"/styles.css", "text/css; charset=utf-8"},
        {"/vendor/pdfjs/wasm/openjpeg.wasm", "application/wasm"},
        {"/vendor/pdfjs/cmaps/78-EUC-H.bcmap", "application/octet-stream"},
        {"/vendor/pdfjs/standard_fonts/FoxitSans.pfb", "application/x-font-type1"},
        {"/icon.svg", "image/svg+xml"},
        {"/LICENSE", "application/octet-stream"},
        {"/dir.d/LICENSE", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::content_type_for(c.path), c.type) << c.path;
    EXPECT_TRUE(shell::is_html_path("/index.html"));
    // Only the end of the path counts, not an ".html" further in.
    EXPECT_FALSE(shell::is_html_path("/index.html.js"));
}
