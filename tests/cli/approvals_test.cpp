// `nrv approvals` on real queue files: which pending files are listed and how their texts are
// shown, the decision files it writes, and the data directory it picks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "fixtures/hidden_characters.hpp"
#include "fixtures/sshd.hpp"
#include "nrv_process.hpp"

namespace nrv::testing {
namespace {

namespace fs = std::filesystem;

// A data directory of its own for each test, with the pending directory in place. The decisions
// directory is left out on purpose, so its existence later shows that the program wrote a
// decision.
class Queue {
public:
    Queue() { fs::create_directories(pending()); }
    fs::path data_dir() const { return dir_.path(); }
    fs::path pending() const { return dir_.path() / "agent/approvals/pending"; }
    fs::path decisions() const { return dir_.path() / "agent/approvals/decisions"; }
    // Sets NRV_DATA_DIR to this queue, which the program prefers over NRV_AGENT_ENDPOINT.
    NrvOptions env() const { return {{{"NRV_DATA_DIR", data_dir().string()}}}; }

    // A pending file as the bridge writes it, with the given members replacing the defaults.
    void add(const std::string& id, const nlohmann::ordered_json& overrides = {},
             const std::string& file_name = "") {
        // The ordered type keeps the members in this order in the file, and a later test expects
        // the same order in the JSON list.
        nlohmann::ordered_json p = {{"id", id},
                                    {"method", "task.run"},
                                    {"requestId", "nrv-1"},
                                    {"hostId", "h1"},
                                    {"host", "web"},
                                    {"command", "make"},
                                    {"cwd", nullptr},
                                    {"dest", nullptr},
                                    {"ttlSec", nullptr},
                                    {"display", nullptr},
                                    {"createdAt", 1700000000000ull}};
        // The text "<absent>" removes a member, while null stays as a stored null. The two differ
        // for the program: a request without a host is listed with a dash, but one whose host is
        // null is left out.
        for (auto it = overrides.begin(); it != overrides.end(); ++it) {
            if (it.value().is_string() && it.value() == "<absent>")
                p.erase(it.key());
            else
                p[it.key()] = it.value();
        }
        // A separate file name lets a test put a record under a name that does not match its id.
        write(file_name.empty() ? id + ".json" : file_name, p.dump());
    }
    // Writes the bytes as given, for contents that are not one JSON record.
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(pending() / name, std::ios::binary) << bytes;
    }
    // Returns an empty string when there is no decision file.
    std::string decision(const std::string& id) const {
        std::ifstream in(decisions() / (id + ".json"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    TempDir dir_{"nrv-approvals"};
};

// Splits at line feeds and drops a last piece that has none: "a\nb\nc" gives a and b. A table
// whose last line is not ended therefore comes out one line short.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(Approvals, EmptyQueue) {
    // This directory has no agent directory inside it. A queue that does not exist yet counts as
    // empty and is no error.
    TempDir dir("nrv-approvals");
    NrvOptions env{{{"NRV_DATA_DIR", dir.path().string()}}};
    auto r = run_nrv({"approvals", "list"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No pending approvals in " +
                         (dir.path() / "agent/approvals/pending").string() + "\n");
    r = run_nrv({"approvals", "list", "--json"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]\n");
}

TEST(Approvals, ListShowsOnlyGoodFilesInOrder) {
    Queue q;
    // Two requests share the time 5 and are added in reverse, so the expected rows show that the
    // id decides between equal times.
    q.add("apr-b", {{"createdAt", 5}});
    q.add("apr-a", {{"createdAt", 5},
                    {"requestId", "<absent>"},
                    {"hostId", "<absent>"},
                    {"host", "<absent>"}});
    // A time to live of 0 must be shown as 0s and not as the dash for none. With a blank display
    // and no command, the summary is made from the destination.
    q.add("apr-z", {{"createdAt", 1},
                    {"ttlSec", 0},
                    {"command", nullptr},
                    {"display", " "},
                    {"dest", "10.0.0.5:5432"},
                    {"method", "net.open"}});
    q.add("apr-big", {{"createdAt", 7}, {"command", std::string(65536 - 190, 'x')}});
    // Left out: another id inside, a blank method, too large, two objects, no createdAt, a
    // directory, a link, names that are no approval ids, null host.
    q.add("apr-2", {}, "apr-1.json");
    q.add("apr-3", {{"method", "  "}});
    q.add("apr-4", {{"command", std::string(65537, 'x')}});
    q.write("apr-5.json", R"({"id":"apr-5","method":"m","createdAt":1}{"id":"apr-5"})");
    q.add("apr-6", {{"createdAt", "<absent>"}});
    fs::create_directories(q.pending() / "apr-7.json");
    // The target holds a good record with the id apr-8, so following the link would list it. The
    // target's own name is no approval id and keeps it out as well.
    q.add("apr-8", {}, "target");
    fs::create_symlink(q.pending() / "target", q.pending() / "apr-8.json");
    q.add("APR-9", {}, "APR-9.json");
    q.add("apr-", {}, "apr-.json");
    q.add("apr-10", {}, "apr-10.JSON");
    q.add("apr-11", {{"host", nullptr}});

    // Exactly 65536 bytes is still a queue file.
    std::ifstream big(q.pending() / "apr-big.json", std::ios::binary);
    std::string big_text((std::istreambuf_iterator<char>(big)), {});
    ASSERT_LE(big_text.size(), 65536u);
    // Parsing into the ordered type and writing back keeps everything but the command the same
    // length, so the size can be corrected through the command alone.
    auto big_record = nlohmann::ordered_json::parse(big_text);
    // Adds the room that is left to the first length. If the first file came to 65500 bytes, the
    // command grows by 36, one byte for each x, and the file is exactly 65536 bytes long.
    big_record["command"] = std::string(65536 - 190 + 65536 - big_text.size(), 'x');
    q.write("apr-big.json", big_record.dump());
    ASSERT_EQ(fs::file_size(q.pending() / "apr-big.json"), 65536u);

    auto r = run_nrv({"approvals", "list"}, q.env());
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    // One heading, the four good requests and the line about cut texts.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "ID\tMETHOD\tHOST\tREQUEST\tCWD\tTTL\tCREATED");
    // The time is in milliseconds, so 1 still falls in the first second of 1970; the fraction is
    // not shown.
    EXPECT_EQ(lines[1], "apr-z\tnet.open\tweb\tconnect 10.0.0.5:5432\t-\t0s\t1970-01-01 00:00:00Z");
    EXPECT_EQ(lines[2], "apr-a\ttask.run\t-\tmake\t-\t-\t1970-01-01 00:00:00Z");
    EXPECT_EQ(lines[3], "apr-b\ttask.run\tweb\tmake\t-\t-\t1970-01-01 00:00:00Z");
    // The limit counts the text alone: 80 characters stay and the three dots come on top.
    EXPECT_TRUE(
        lines[4].starts_with("apr-big\ttask.run\tweb\t" + std::string(80, 'x') + "...\t-\t-\t"))
        << lines[4];
    EXPECT_EQ(lines[5],
              "Cut at 80 characters (...): apr-big; `nrv approvals list --json` prints each "
              "request whole.");
}

TEST(Approvals, TextsFromOtherProcessesAreShownVisibly) {
    Queue q;
    // The time is the leap day of the year 2000, and the next records are one millisecond apart,
    // which fixes the order of the rows. The display, host and method carry terminal sequences, a
    // direction character and line breaks that could change what the reader sees.
    q.add("apr-1", {{"createdAt", 951782400000ull},
                    {"display", "\x1b[31mred\u202e text\n\tsecond   line"},
                    {"command", "ls\nrm -rf /tmp/x"},
                    {"host", " web\x1b]0;title\x07 "},
                    {"method", "task.run\r"},
                    {"cwd", "/srv/app"}});
    // A hundred characters are cut, while the next record has exactly 80 and must be shown without
    // dots or a mention in the last line.
    q.add(
        "apr-2",
        {{"createdAt", 951782400001ull}, {"display", std::string(100, 'd')}, {"command", nullptr}});
    q.add("apr-3", {{"createdAt", 951782400002ull},
                    {"display", std::string(80, 'd')},
                    {"command", nullptr},
                    {"host", "  "}});
    // With no command, display or destination, the summary is a dash.
    q.add("apr-4", {{"createdAt", 951782400003ull}, {"command", nullptr}});
    auto r = run_nrv({"approvals", "list"}, q.env());
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u);
    // The summary shows the display and then the real command, so a friendly display cannot hide
    // what will run. White space in the display shrinks to single blanks, but the line feed in the
    // command stays visible as \n, because there it separates two commands.
    EXPECT_EQ(lines[1],
              "apr-1\ttask.run\\r\tweb\\u{1B}]0;title\\u{7}\t"
              "\\u{1B}[31mred\\u{202E} text second line | cmd: ls\\nrm -rf /tmp/x\t/srv/app\t-\t"
              "2000-02-29 00:00:00Z");
    EXPECT_EQ(lines[2],
              "apr-2\ttask.run\tweb\t" + std::string(80, 'd') + "...\t-\t-\t2000-02-29 00:00:00Z");
    EXPECT_EQ(lines[3],
              "apr-3\ttask.run\t-\t" + std::string(80, 'd') + "\t-\t-\t2000-02-29 00:00:00Z");
    EXPECT_EQ(lines[4], "apr-4\ttask.run\tweb\t-\t-\t-\t2000-02-29 00:00:00Z");
    EXPECT_EQ(lines[5],
              "Cut at 80 characters (...): apr-2; `nrv approvals list --json` prints each request "
              "whole.");
    // No raw control or direction character reaches the console.
    for (unsigned char c : r.out) EXPECT_TRUE(c >= 0x20 || c == '\t' || c == '\n') << int(c);
    // In UTF-8 this character is made of bytes above 0x7F, which the byte check before cannot tell
    // from ordinary text.
    EXPECT_EQ(r.out.find("\u202e"), std::string::npos);

    // The JSON form is the whole document, members in record order, texts escaped.
    auto j = run_nrv({"approvals", "list", "--json"}, q.env());
    ASSERT_EQ(j.status, 0) << j.err;
    auto list = nlohmann::ordered_json::parse(j.out);
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "method", "requestId", "hostId", "host", "command",
                                        "cwd", "dest", "ttlSec", "display", "createdAt"}));
    // Parsing gives the text back unchanged, with its control characters and repeated blanks.
    // Escaping alters how the output looks, not what it says.
    EXPECT_EQ(list[0]["display"], "\x1b[31mred\u202e text\n\tsecond   line");
    EXPECT_TRUE(list[1]["command"].is_null());
    EXPECT_NE(j.out.find("\"display\": \"\\u001b[31mred"), std::string::npos);
    EXPECT_TRUE(j.out.starts_with("[\n  {\n    \"id\": \"apr-1\",\n"));
}

// Every character of the table (controls, every default-ignorable code point, direction
// characters) reaches the console as a visible escape, in the table and in the JSON form, which
// still holds the text unchanged.
TEST(Approvals, EveryHiddenCharacterIsShownAsAnEscape) {
    const auto hidden = testing::hidden_characters();
    // One long text with every character of the table, used below in three members at once.
    std::string all;
    for (char32_t c : hidden) all += testing::utf8_of(c);
    Queue q;
    // Tags spell a word no one sees; the fillers look like blanks.
    const std::string tags = "\U000E0061\U000E0072\U000E006D";
    const std::string fillers = "\u3164\u115F\u1160\uFFA0";
    q.add("apr-1", {{"createdAt", 1},
                    {"host", "web" + tags + fillers},
                    {"command", "rm" + fillers + "-rf /" + tags},
                    {"cwd", "/srv" + tags}});
    q.add("apr-2", {{"createdAt", 2}, {"command", all}, {"display", all}, {"host", all}});
    auto r = run_nrv({"approvals", "list"}, q.env());
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    // At least three lines, because a line about cut texts may follow the two requests.
    ASSERT_GE(lines.size(), 3u);
    const std::string shown_tags = "\\u{E0061}\\u{E0072}\\u{E006D}";
    const std::string shown_fillers = "\\u{3164}\\u{115F}\\u{1160}\\u{FFA0}";
    EXPECT_EQ(lines[1], "apr-1\ttask.run\tweb" + shown_tags + shown_fillers + "\trm" +
                            shown_fillers + "-rf /" + shown_tags + "\t/srv" + shown_tags +
                            "\t-\t1970-01-01 00:00:00Z");
    std::string shown_all;
    for (char32_t c : hidden) shown_all += testing::visible_escape_of(c);
    // The host ends with a tab right after the last escape, so this cell is shown whole and is not
    // cut as the summary is.
    EXPECT_TRUE(lines[2].starts_with("apr-2\ttask.run\t" + shown_all + "\t"))
        << lines[2].substr(0, 200);
    // Walks the text by code points; next_code_point moves pos forward, which is why the loop has
    // no step of its own. Text that does not decode fails the check too. Tabs and line feeds are
    // in the table of hidden characters but also shape the output, so the caller can let them
    // pass.
    auto no_hidden_character = [&](const std::string& text, bool tabs_and_line_feeds) {
        std::set<char32_t> set(hidden.begin(), hidden.end());
        for (std::size_t pos = 0; pos < text.size();) {
            auto cp = core::next_code_point(text, pos);
            if (!cp) return false;
            bool allowed = tabs_and_line_feeds && (*cp == '\t' || *cp == '\n');
            if (set.contains(*cp) && !allowed) return false;
        }
        return true;
    };
    EXPECT_TRUE(no_hidden_character(r.out, true));

    auto j = run_nrv({"approvals", "list", "--json"}, q.env());
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_TRUE(no_hidden_character(j.out, true));
    auto list = nlohmann::ordered_json::parse(j.out);
    ASSERT_EQ(list.size(), 2u);
    // A script that reads the JSON form gets the original characters, so it can compare or judge
    // the real command.
    EXPECT_EQ(list[1]["command"], all);
    EXPECT_EQ(list[1]["display"], all);
    EXPECT_EQ(list[0]["host"], "web" + tags + fillers);
}

// A summary cut to fit says so: "..." ends the cell, and a line after the table names the
// requests cut and the form that prints them whole. A text that itself ends in "..." is whole.
TEST(Approvals, CutSummariesAreNamedWithTheWayToTheWholeRequest) {
    Queue q;
    // The command is built so that its dangerous end lies far behind the cut: the harmless start
    // has 27 characters, so 53 of the x are shown and the rest is lost from the table.
    const std::string command =
        "echo harmless-looking-start" + std::string(300, 'x') + "; echo DANGEROUS-TAIL";
    q.add("apr-long", {{"createdAt", 1}, {"command", command}});
    // Dots that belong to the text itself must not put the request among those cut.
    q.add("apr-dots", {{"createdAt", 2}, {"command", "echo wait..."}});
    // The working directory is cut by the same rule: 5 characters of "/srv/" and 75 of the d make
    // 80.
    q.add("apr-cwd", {{"createdAt", 3}, {"cwd", "/srv/" + std::string(100, 'd')}});
    auto r = run_nrv({"approvals", "list"}, q.env());
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[1], "apr-long\ttask.run\tweb\t" + command.substr(0, 80) +
                            "...\t-\t-\t1970-01-01 00:00:00Z");
    EXPECT_EQ(lines[2], "apr-dots\ttask.run\tweb\techo wait...\t-\t-\t1970-01-01 00:00:00Z");
    EXPECT_EQ(lines[3], "apr-cwd\ttask.run\tweb\tmake\t/srv/" + std::string(75, 'd') +
                            "...\t-\t1970-01-01 00:00:00Z");
    // Requests are named in the order of their rows, whichever cell was cut.
    EXPECT_EQ(
        lines[4],
        "Cut at 80 characters (...): apr-long, apr-cwd; `nrv approvals list --json` prints each "
        "request whole.");
    auto j = run_nrv({"approvals", "list", "--json"}, q.env());
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(j.out)[0]["command"], command);

    // Nothing cut, nothing named.
    fs::remove(q.pending() / "apr-long.json");
    fs::remove(q.pending() / "apr-cwd.json");
    r = run_nrv({"approvals", "list"}, q.env());
    ASSERT_EQ(r.status, 0) << r.err;
    // The heading and apr-dots are left, and the closing line is gone.
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
}

TEST(Approvals, DecisionsArePublishedWhole) {
    Queue q;
    q.add("apr-1");
    // Blanks around the id are dropped before the file is looked up.
    auto r = run_nrv({"approvals", "approve", " apr-1 "}, q.env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "approved apr-1\n");
    auto d = nlohmann::ordered_json::parse(q.decision("apr-1"));
    // Compared as raw text up to the time, which changes from run to run, so the order of the
    // members and the null reason are fixed as well.
    std::string expected_head = R"({"allow":true,"reason":null,"decidedBy":"cli","decidedAt":)";
    EXPECT_TRUE(q.decision("apr-1").starts_with(expected_head)) << q.decision("apr-1");
    EXPECT_EQ(q.decision("apr-1").back(), '}');
    // The default createdAt is the lower bound; a time given in seconds would be far below it.
    EXPECT_GT(d["decidedAt"].get<std::uint64_t>(), 1700000000000ull);
    struct stat st {};
    ASSERT_EQ(::stat((q.decisions() / "apr-1.json").c_str(), &st), 0);
    // A decision may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second answer replaces the first; nothing temporary stays behind.
    r = run_nrv({"approvals", "deny", "apr-1", "--reason", "  not now  ", "--by", "x", "--by",
                 " ops\x01 team "},
                q.env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "denied apr-1: not now\n");
    d = nlohmann::ordered_json::parse(q.decision("apr-1"));
    // Shows the clean-up of the arguments: the reason is trimmed, the last of two --by options
    // counts, and the control character inside the label is removed, which leaves "ops team".
    EXPECT_EQ(d["allow"], false);
    EXPECT_EQ(d["reason"], "not now");
    EXPECT_EQ(d["decidedBy"], "ops team");
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(q.decisions())) {
        ++files;
        EXPECT_EQ(e.path().filename(), "apr-1.json");
    }
    // A temporary file left under another name would raise this count.
    EXPECT_EQ(files, 1u);

    struct By {
        std::vector<std::string> extra;
        std::string decided_by;
    };
    // A label with nothing visible in it falls back to cli, and a long one is cut to 64
    // characters. In the last case 70 letters and a control character also end as 64 letters.
    for (const auto& b :
         std::vector<By>{{{}, "cli"},
                         {{"--by", ""}, "cli"},
                         {{"--by", "\x01\x02\x7f"}, "cli"},
                         {{"--by", std::string(100, 'L')}, std::string(64, 'L')},
                         {{"--by", std::string(70, 'L') + "\x01"}, std::string(64, 'L')}}) {
        std::vector<std::string> args = {"approvals", "approve", "apr-1"};
        args.insert(args.end(), b.extra.begin(), b.extra.end());
        r = run_nrv(args, q.env());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(q.decision("apr-1"))["decidedBy"], b.decided_by);
    }

    // A blank reason is the same as none: null in the file, and no colon after the id in the
    // answer.
    for (const char* blank : {"", "   "}) {
        r = run_nrv({"approvals", "deny", "apr-1", "--reason", blank}, q.env());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "denied apr-1\n");
        EXPECT_TRUE(nlohmann::json::parse(q.decision("apr-1"))["reason"].is_null());
    }
    // 4096 bytes is the largest reason accepted; the refusals below try one byte more.
    r = run_nrv({"approvals", "deny", "apr-1", "--reason", std::string(4096, 'r')}, q.env());
    EXPECT_EQ(r.status, 0) << r.err;
}

// Each case is a wrong call with its full error text. The id with a path in it is refused for its
// form, while apr-9 is well formed but has no pending file. Two limits apply to the reason: its
// plain length, and its length once escaped, where 3000 quotes become 6000 bytes.
TEST(Approvals, RefusalsWriteNothing) {
    Queue q;
    q.add("apr-1");
    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    for (const auto& c : std::vector<Refusal>{
             {{"approvals"},
              "nrv: usage: nrv approvals list [--json] | approve <id> | deny <id> [--reason "
              "<text>]\n"},
             {{"approvals", "show"},
              "nrv: unknown command `approvals show`; expected `approvals list`, `approvals "
              "approve <id>` or "
              "`approvals deny <id>`\n"},
             {{"approvals", "list", "extra"}, "nrv: usage: nrv approvals list [--json]\n"},
             {{"approvals", "approve"},
              "nrv: missing approval id; usage: nrv approvals approve <id> [--by <label>]\n"},
             {{"approvals", "deny", "apr-1", "apr-2"},
              "nrv: expected exactly one approval id; usage: nrv approvals deny <id> [--reason "
              "<text>] [--by <label>]\n"},
             {{"approvals", "approve", "apr-1", "--reason", "x"}, "nrv: unknown option --reason\n"},
             {{"approvals", "approve", "../apr-1"},
              "nrv: invalid approval id `../apr-1`: expected the apr-\u2026 file name of a pending "
              "request\n"},
             {{"approvals", "approve", "apr-9"}, "nrv: approval apr-9 is no longer pending\n"},
             {{"approvals", "deny", "apr-1", "--reason", std::string(4097, 'r')},
              "nrv: --reason is 4097 bytes; a decision accepts at most 4096 bytes\n"},
             {{"approvals", "deny", "apr-1", "--reason", std::string(3000, '"')},
              "nrv: --reason needs 6000 bytes once JSON-escaped; a decision accepts at most 4096 "
              "bytes (remove "
              "quotes, backslashes or control characters)\n"},
         }) {
        auto r = run_nrv(c.args, q.env());
        EXPECT_EQ(r.status, 1) << c.err;
        // Errors go to standard error alone, so a script that reads the output gets nothing from a
        // failed call.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // apr-1 was pending all the time, so a case that slipped through could have created this
    // directory.
    EXPECT_FALSE(fs::exists(q.decisions()));
}

TEST(Approvals, DataDirectoryChoice) {
    Queue q;
    q.add("apr-1");
    // A second, empty queue, used to tell which of two variables the program followed.
    Queue other;
    // The descriptor file inside the agent directory names its data directory.
    std::ofstream(q.data_dir() / "agent/endpoint.json") << "{}";
    // From the descriptor file the program goes up two levels, past agent, to reach the data
    // directory.
    auto r = run_nrv({"approvals", "approve", "apr-1"},
                     {{{"NRV_AGENT_ENDPOINT", (q.data_dir() / "agent/endpoint.json").string()}}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The variable may also hold the data directory itself.
    r = run_nrv({"approvals", "list", "--json"}, {{{"NRV_AGENT_ENDPOINT", q.data_dir().string()}}});
    EXPECT_EQ(nlohmann::json::parse(r.out).size(), 1u);
    // NRV_DATA_DIR wins over NRV_AGENT_ENDPOINT.
    r = run_nrv({"approvals", "list"}, {{{"NRV_DATA_DIR", other.data_dir().string()},
                                         {"NRV_AGENT_ENDPOINT", q.data_dir().string()}}});
    // The queue named by the other variable has a request, so an empty answer proves that it was
    // not read.
    EXPECT_TRUE(r.out.starts_with("No pending approvals in " + other.data_dir().string())) << r.out;
    // A relative NRV_DATA_DIR is taken against the working directory.
    NrvOptions relative{{{"NRV_DATA_DIR", "./sub/../" + q.data_dir().filename().string()}}};
    // The path is relative to the parent of the data directory. Nothing here creates sub, so the
    // step into it and back has to be cancelled in the path's text.
    relative.cwd = q.data_dir().parent_path();
    r = run_nrv({"approvals", "list", "--json"}, relative);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out).size(), 1u);
    r = run_nrv({"approvals", "list"}, {{{"NRV_AGENT_ENDPOINT", "127.0.0.1:4321"}}});
    // An address names no place on disk, so the command fails instead of showing an empty list
    // that could pass for "nothing to approve".
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "nrv: NRV_AGENT_ENDPOINT `127.0.0.1:4321` names no directory on disk (an IP:port endpoint "
        "has "
        "no approvals); set NRV_DATA_DIR to the data directory whose approvals you want to read\n");
    // Without either, the program's own startup-data (nothing there here).
    r = run_nrv({"approvals", "list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "No pending approvals in " +
                  (nrv_program().parent_path() / "startup-data/agent/approvals/pending").string() +
                  "\n");
}

}  // namespace
}  // namespace nrv::testing
