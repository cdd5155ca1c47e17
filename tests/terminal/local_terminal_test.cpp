// Local terminals on real ptys with the real shells of this machine.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "recorder.hpp"
#include "terminal/events.hpp"
#include "terminal/local_terminal.hpp"

namespace nrv::terminal {
namespace {

using testing::Recorder;
namespace fs = std::filesystem;

// Reads in binary mode, so the bytes come back unchanged. A file that can't be opened gives an
// empty string, which the caller sees as a size mismatch.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a home of its own without rc files, so the user's set-up never changes what
// the shell prints.
class LocalTerminalTest : public ::testing::Test {
protected:
    // HOME and SHELL belong to the whole process, so they are set before a test opens a terminal
    // and put back in TearDown. A fresh registry per test restarts the numbering, which is why
    // tests can expect the id "local-1".
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char templ[] = "/tmp/nrv-local-home-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        home_ = templ;
        old_home_ = ::getenv("HOME") ? ::getenv("HOME") : "";
        old_shell_ = ::getenv("SHELL") ? ::getenv("SHELL") : "";
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("SHELL", "/bin/bash", 1);
        registry_ = std::make_shared<LocalTerminals>();
    }
    // Terminals are closed first, while their home still exists; only then are the variables
    // restored and the directory removed.
    void TearDown() override {
        close_all_local_at_exit(*registry_);
        ::setenv("HOME", old_home_.c_str(), 1);
        ::setenv("SHELL", old_shell_.c_str(), 1);
        // With an error code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // Expects success. ASSERT can't be used in a function that returns a value, so a failed open
    // is recorded and the test goes on with an empty OpenedTerminal. Tests that expect a refusal
    // call open_local_terminal themselves.
    OpenedTerminal open(Recorder& rec, std::uint32_t cols = 80, std::uint32_t rows = 24) {
        auto opened = open_local_terminal(registry_, cols, rows, rec.data(), rec.control());
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return opened.value_or(OpenedTerminal{});
    }

    // Runs the write coroutine on the runtime and blocks the test thread until it has its result.
    // An error is one string with its code in front, such as "not_found: ...".
    std::expected<void, std::string> write(const std::string& id, std::string data) {
        return core::block_on(
            runtime_.executor(),
            write_local_terminal(*registry_, runtime_.blocking(), id, std::move(data)));
    }

    bool reader_done(const std::string& id) {
        auto t = find_ready_local(*registry_, id);
        return t && t->reader_done;
    }

    // Declared before registry_, so it is destroyed after it.
    core::Runtime runtime_{2, 4};
    LocalTerminalsPtr registry_;
    fs::path home_;
    std::string old_home_, old_shell_;
};

TEST_F(LocalTerminalTest, RunsTheLoginShellAndReportsTheClampedSize) {
    Recorder rec;
    // Both sizes are out of range: 0 columns are raised to 1 and 5000 rows are cut to 1000.
    auto t = open(rec, 0, 5000);
    EXPECT_EQ(t.terminal_id, "local-1");
    EXPECT_EQ(t.cols, 1u);
    EXPECT_EQ(t.rows, 1000u);
    EXPECT_EQ(t.shell, "bash");
    EXPECT_EQ(terminal_opened_json(t).dump(),
              R"({"terminalId":"local-1","cols":1,"rows":1000,"shell":"bash"})");
    // stty prints rows before columns, hence S1000x1S. The terminal also echoes the typed command,
    // but that holds "S$(stty", so only the evaluated output can match.
    ASSERT_TRUE(write(t.terminal_id, "echo S$(stty size | tr ' ' x)S \"$TERM\" \"$PWD\"\r"));
    EXPECT_TRUE(rec.wait_output("S1000x1S xterm-256color " + home_.string()));
    ASSERT_FALSE(rec.event_types().empty());
    EXPECT_EQ(rec.event_texts().front(), R"({"type":"started","terminalId":"local-1"})");
}

TEST_F(LocalTerminalTest, ExitGivesTheStatusThenOneClosedAndDropsTheSlot) {
    Recorder rec;
    auto t = open(rec);
    ASSERT_TRUE(write(t.terminal_id, "exit 7\r"));
    ASSERT_TRUE(rec.wait_event("closed"));
    EXPECT_EQ(
        rec.event_texts(),
        (std::vector<std::string>{
            R"({"type":"started","terminalId":"local-1"})",
            R"({"type":"exit","terminalId":"local-1","code":7,"signal":null})",
            R"({"type":"closed","terminalId":"local-1","reason":"local","message":"The local shell exited"})"}));
    // Checked straight after "closed" arrives, with no further wait: the slot has to be gone
    // before that event is sent.
    EXPECT_EQ(find_ready_local(*registry_, t.terminal_id), nullptr);
    auto again = write(t.terminal_id, "x");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "not_found: Local terminal not found or still opening");
}

// The background job inherits the pty, so the end of the shell alone does not hang it up. The
// reader has to be ended by the close itself.
TEST_F(LocalTerminalTest, CloseEndsTheReaderWhileABackgroundJobHoldsThePty) {
    Recorder rec;
    auto t = open(rec);
    ASSERT_TRUE(write(t.terminal_id, "sleep 1000 & echo P$!P\r"));
    std::smatch m;
    const std::regex pid_report("P([0-9]+)P");
    // Declared outside the loop because the matches in m are iterators into this string, and m is
    // read after the loop.
    std::string out;
    for (int i = 0; i < 3000; ++i) {  // the echoed command line holds "P$!P", not digits
        out = rec.output();
        if (std::regex_search(out, m, pid_report)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(m.empty()) << out;
    pid_t sleeper = std::stoi(m[1].str());
    // Taken before the close, which removes the slot; a later lookup would give null. The pointer
    // keeps the terminal's mutex and condition variable alive for the wait below.
    auto term = find_ready_local(*registry_, t.terminal_id);
    ASSERT_TRUE(term);

    EXPECT_TRUE(remove_and_close_local(*registry_, t.terminal_id, "Terminal closed", true));
    {
        std::unique_lock lk(term->reader_done_mu);
        EXPECT_TRUE(term->reader_done_cv.wait_for(lk, testing::WAIT_LIMIT,
                                                  [&] { return term->reader_done; }));
    }
    // Signal 0 sends nothing and only asks whether the process exists. The job is then killed, or
    // it would sleep on after the test.
    EXPECT_EQ(::kill(sleeper, 0), 0) << "the background job is meant to outlive the shell here";
    ::kill(sleeper, SIGKILL);

    // A second close finds nothing and sends nothing.
    EXPECT_FALSE(remove_and_close_local(*registry_, t.terminal_id, "Terminal closed", true));
    EXPECT_EQ(
        rec.event_texts(),
        (std::vector<std::string>{
            R"({"type":"started","terminalId":"local-1"})",
            R"({"type":"closed","terminalId":"local-1","reason":"local","message":"Terminal closed"})"}));
}

TEST_F(LocalTerminalTest, ANinthOpenIsRefusedAndStillUsesUpItsNumber) {
    std::vector<std::unique_ptr<Recorder>> recs;
    for (int i = 0; i < 8; ++i) {
        recs.push_back(std::make_unique<Recorder>());
        open(*recs.back());
    }
    Recorder ninth;
    // Numbers 1 to 8 are in use and this refused open takes 9. Closing local-1 below frees a slot
    // but not its number, so the next terminal is local-10.
    auto refused = open_local_terminal(registry_, 80, 24, ninth.data(), ninth.control());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "validation: at most 8 local terminals can be open");
    // The text before the first colon becomes the error's code.
    auto api = terminal_error(refused.error());
    EXPECT_EQ(api.code, "validation");
    EXPECT_TRUE(ninth.events().empty());

    EXPECT_TRUE(remove_and_close_local(*registry_, "local-1", "Terminal closed", true));
    Recorder tenth;
    EXPECT_EQ(open(tenth).terminal_id, "local-10");
}

TEST_F(LocalTerminalTest, InputArrivesExactlyAndInOrder) {
    Recorder rec;
    auto t = open(rec);
    // Valid UTF-8 with every control character but NUL, and a mix of longer sequences.
    std::mt19937 rng(7);
    std::string payload;
    const std::vector<std::string> pieces = {"é",    "€",    "𝄞",    "\r",   "\n",
                                             "\x03", "\x15", "\x1b", "\x7f", "\x04"};
    while (payload.size() < (1u << 20) - 8) {
        // About one step in three adds a listed piece, the others one byte from 1 to 127. Each
        // addition is valid UTF-8 in itself, and the fixed seed repeats the same payload on each
        // run.
        if (rng() % 3 == 0)
            payload += pieces[rng() % pieces.size()];
        else
            payload += static_cast<char>(1 + rng() % 127);
    }
    payload.resize(1u << 20);
    while (!core::is_valid_utf8(payload)) payload.pop_back();
    // The shell starts in home_, so the relative name "paste" in the command below is this file.
    auto target = home_ / "paste";
    // The paste may only start once the line discipline passes every byte through.
    ASSERT_TRUE(write(t.terminal_id, "stty raw -echo -iexten; echo R$((1+1))R; head -c " +
                                         std::to_string(payload.size()) +
                                         " > paste; stty sane; echo D$((6*7))D\r"));
    // R2R is printed after stty and before head. The echoed command holds R$((1+1))R and can't
    // match, so seeing R2R means raw mode is on.
    ASSERT_TRUE(rec.wait_output("R2R"));
    // Two writes issued at once arrive one after the other, each whole, in the order they were
    // issued (one strand issues them; on the pool alone either could start first).
    auto half = payload.size() / 2;
    // The cut is made by bytes, so it may fall inside a multi-byte character.
    std::string a = payload.substr(0, half), b = payload.substr(half);
    auto ex = asio::make_strand(runtime_.executor());
    // The completion handlers hold these by reference and run on runtime threads, so both futures
    // are waited for before the test can leave this scope.
    std::promise<std::expected<void, std::string>> pa, pb;
    asio::co_spawn(
        ex, write_local_terminal(*registry_, runtime_.blocking(), t.terminal_id, a),
        [&](std::exception_ptr, std::expected<void, std::string> r) { pa.set_value(r); });
    asio::co_spawn(
        ex, write_local_terminal(*registry_, runtime_.blocking(), t.terminal_id, b),
        [&](std::exception_ptr, std::expected<void, std::string> r) { pb.set_value(r); });
    EXPECT_TRUE(pa.get_future().get());
    EXPECT_TRUE(pb.get_future().get());
    // D42D comes only after head has taken its full byte count and ended, so the file is complete
    // when it is read.
    ASSERT_TRUE(rec.wait_output("D42D"));
    auto got = read_file(target);
    EXPECT_EQ(got.size(), payload.size());
    // Comparing digests keeps a failure message short; the size check above tells lost bytes from
    // changed ones.
    EXPECT_EQ(core::sha256_hex(got), core::sha256_hex(payload));
}

// A page that has not taken the output holds the shell back: the reader stops at the output
// window (plus at most one read), everything arrives once the page catches up, and closing
// the terminal lets a held reader go.
TEST_F(LocalTerminalTest, APageThatFallsBehindHoldsTheShellBack) {
    Recorder rec;
    rec.pace();
    auto t = open(rec);
    // Three windows' worth, so the command can't finish while the page takes nothing.
    constexpr std::size_t total = 3 * TERMINAL_OUTPUT_WINDOW_BYTES;
    ASSERT_TRUE(write(t.terminal_id, "head -c " + std::to_string(total) +
                                         " /dev/zero | tr '\\0' y; echo D$((6*7))D\r"));
    ASSERT_TRUE(rec.wait_output_size(TERMINAL_OUTPUT_WINDOW_BYTES));
    // Gives a reader that ignored the window time to run past it; without the pause the upper
    // bound below would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(rec.output_size(), TERMINAL_OUTPUT_WINDOW_BYTES + LOCAL_READ_BUFFER_BYTES);
    ASSERT_TRUE(rec.acknowledge_until_output("D42D"));
    auto out = rec.output();
    // count finds matches that don't overlap, so an unbroken run of total y's gives total / 8 of
    // them.
    EXPECT_GE(Recorder::count(out, "yyyyyyyy"), total / 8);

    // Held again, then closed: the reader ends without the page ever catching up.
    rec.acknowledge_all();
    // The outstanding count was just set to zero, so the next hold comes about one window after
    // this size.
    const auto before = rec.output_size();
    ASSERT_TRUE(
        write(t.terminal_id, "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' y\r"));
    ASSERT_TRUE(rec.wait_output_size(before + TERMINAL_OUTPUT_WINDOW_BYTES));
    auto term = find_ready_local(*registry_, t.terminal_id);
    ASSERT_TRUE(term);
    EXPECT_TRUE(remove_and_close_local(*registry_, t.terminal_id, "Terminal closed", true));
    std::unique_lock lk(term->reader_done_mu);
    EXPECT_TRUE(
        term->reader_done_cv.wait_for(lk, testing::WAIT_LIMIT, [&] { return term->reader_done; }));
}

TEST_F(LocalTerminalTest, ResizeChangesTheSizeTheShellSees) {
    Recorder rec;
    auto t = open(rec);
    // The arguments are columns, then rows. Zero rows become 1, and stty's rows-first order gives
    // 1x132.
    ASSERT_TRUE(resize_local_terminal(*registry_, t.terminal_id, 132, 0));
    ASSERT_TRUE(write(t.terminal_id, "echo Z$(stty size | tr ' ' x)Z\r"));
    EXPECT_TRUE(rec.wait_output("Z1x132Z"));
    auto missing = resize_local_terminal(*registry_, "term-99", 10, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "not_found: Local terminal not found or still opening");
}

TEST_F(LocalTerminalTest, AGoneOutputChannelStopsTheShell) {
    Recorder rec;
    // Set before the open, since the shell's first prompt may arrive at once. From then on
    // send_bytes returns false, and that stops the shell without a close being asked for.
    rec.refuse_data();
    open(rec);
    ASSERT_TRUE(rec.wait_event("closed"));
    auto texts = rec.event_texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], R"({"type":"exit","terminalId":"local-1","code":1,"signal":null})");
    EXPECT_EQ(
        texts[2],
        R"({"type":"closed","terminalId":"local-1","reason":"local","message":"The local shell exited"})");
}

// The open runs on its own thread and is held inside the spawn hook, after the real shell has
// started. The test closes the slot in that gap, then lets the open go on and find itself closed.
TEST_F(LocalTerminalTest, ClosingWhileTheShellStartsFailsTheOpen) {
    // Both waits are bounded, so that an open that never gets there fails the test instead of
    // hanging it.
    constexpr auto HELD_OPEN_LIMIT = std::chrono::seconds(120);
    std::promise<void> started, go;
    auto go_future = go.get_future().share();
    pid_t child = -1;
    registry_->spawn = [&](std::uint32_t c, std::uint32_t r) {
        auto shell = spawn_local_shell(c, r);
        // Written on the opener's thread and read by the test only after the join, so it needs no
        // lock.
        if (shell) child = shell->process.pid();
        started.set_value();
        go_future.wait_for(HELD_OPEN_LIMIT);
        return shell;
    };
    Recorder rec;
    std::expected<OpenedTerminal, std::string> result;
    std::thread opener(
        [&] { result = open_local_terminal(registry_, 80, 24, rec.data(), rec.control()); });
    const bool reached =
        started.get_future().wait_for(HELD_OPEN_LIMIT) == std::future_status::ready;
    if (reached) {
        // The slot is already registered under its id while the open is in progress, so it can be
        // closed by that id.
        EXPECT_TRUE(remove_and_close_local(*registry_, "local-1", "Terminal closed", true));
    }
    // Released even if the start was never reached, so that the join below does not have to sit
    // out the hook's whole limit.
    go.set_value();
    opener.join();
    // Asserted only after the join: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the program.
    ASSERT_TRUE(reached) << "the open never reached its shell start";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "not_found: The local terminal was closed while it was opening");
    EXPECT_TRUE(rec.events().empty());
    ASSERT_GT(child, 0);
    // A dead child that has not been waited for still counts as existing, so a failing kill shows
    // that it was reaped too.
    EXPECT_NE(::kill(child, 0), 0) << "the started shell is stopped and reaped";
}

TEST_F(LocalTerminalTest, ExitCleanUpClosesWithoutWaiting) {
    Recorder a, b;
    open(a);
    open(b);
    close_all_local_at_exit(*registry_);
    for (auto* r : {&a, &b}) {
        ASSERT_TRUE(r->wait_event("closed"));
        EXPECT_EQ(r->events().back()["message"], "Application is closing local terminals");
        // Only "started" and "closed": a terminal closed from this side reports no exit status.
        EXPECT_EQ(r->events().size(), 2u);
    }
}

// Every prompt reports the directory, percent-encoded, for the shells that get the wrapper.
struct Osc7Case {
    const char* shell;
    const char* dir;
    // The path as it follows the home directory in the report, with its leading slash. Encoding
    // goes by UTF-8 byte: é is C3 A9 and becomes %C3%A9, % becomes %25 and # becomes %23.
    const char* encoded;
};

class LocalTerminalOsc7Test : public LocalTerminalTest,
                              public ::testing::WithParamInterface<Osc7Case> {};

TEST_P(LocalTerminalOsc7Test, PromptsReportTheWorkingDirectory) {
    auto c = GetParam();
    ::setenv("SHELL", c.shell, 1);
    fs::create_directories(home_ / c.dir);
    // The user's own rc file still runs.
    std::ofstream(home_ / (std::string(c.shell).ends_with("zsh") ? ".zshrc" : ".bashrc"))
        << "NRV_USER_RC=loaded\n";
    Recorder rec;
    auto t = open(rec);
    ASSERT_TRUE(write(t.terminal_id, std::string("cd '") + c.dir + "'; echo R${NRV_USER_RC}R\r"));
    EXPECT_TRUE(rec.wait_output("RloadedR"));
    // Zero-filled, with one byte held back from gethostname, so the name ends in a null even if it
    // is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_TRUE(
        rec.wait_output("\x1b]7;file://" + std::string(host) + home_.string() + c.encoded + "\x07"))
        << rec.output();
}

INSTANTIATE_TEST_SUITE_P(Shells, LocalTerminalOsc7Test,
                         ::testing::Values(Osc7Case{"/bin/bash", "My Docs", "/My%20Docs"},
                                           Osc7Case{"/bin/bash", "é%#", "/%C3%A9%25%23"},
                                           Osc7Case{"/usr/bin/zsh", "My Docs", "/My%20Docs"},
                                           Osc7Case{"/usr/bin/zsh", "é%#", "/%C3%A9%25%23"}));

// What the shell is given, worked out from the program's environment.
struct PlanCase {
    // Also becomes the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> env;
    // Whether a file named nrv lies in the program's directory; if so, that directory is expected
    // at the end of PATH.
    bool client_beside_program;
    std::optional<std::string> passwd_shell;
    std::string want_program;
    std::optional<std::string> want_path;  // nothing: PATH absent
};

class LocalShellPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(LocalShellPlanTest, BuildsTheShellsStart) {
    auto c = GetParam();
    char templ[] = "/tmp/nrv-plan-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    std::string dir = templ;
    // The file is empty and not executable, so its presence alone decides the outcome.
    if (c.client_beside_program) std::ofstream(dir + "/nrv") << "";
    LocalShellInputs in{c.env, c.passwd_shell, dir, "/private/rc"};
    auto plan = plan_local_shell(in);
    // Removed only after the plan is made, because the plan depends on what lies in this
    // directory.
    fs::remove_all(dir);
    EXPECT_EQ(plan.spawn.program, c.want_program);
    std::optional<std::string> path, term;
    for (auto& e : plan.spawn.env) {
        if (e.starts_with("PATH=")) path = e.substr(5);
        if (e.starts_with("TERM=")) term = e.substr(5);
    }
    // The temporary directory's name is known only at run time, so the table writes @DIR@ and
    // these five characters are replaced here: "/usr/bin:/bin:@DIR@" ends in the real path. A case
    // that expects no PATH passes through unchanged.
    auto expand = [&](std::optional<std::string> p) {
        if (p) {
            auto at = p->find("@DIR@");
            if (at != std::string::npos) p->replace(at, 5, dir);
        }
        return p;
    };
    EXPECT_EQ(path, expand(c.want_path));
    // No case puts TERM in its environment, so the plan has to add it.
    EXPECT_EQ(term, "xterm-256color");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalShellPlanTest,
    ::testing::Values(
        PlanCase{"client_appended",
                 {"PATH=/usr/bin:/bin", "SHELL=/bin/bash"},
                 true,
                 {},
                 "/bin/bash",
                 "/usr/bin:/bin:@DIR@"},
        PlanCase{"no_client_path_kept",
                 {"PATH=/usr/bin:/bin", "SHELL=/bin/bash"},
                 false,
                 {},
                 "/bin/bash",
                 "/usr/bin:/bin"},
        PlanCase{"empty_path_gets_dir_alone",
                 {"PATH=", "SHELL=/bin/bash"},
                 true,
                 {},
                 "/bin/bash",
                 "@DIR@"},
        PlanCase{"no_path_gets_dir_alone", {"SHELL=/bin/bash"}, true, {}, "/bin/bash", "@DIR@"},
        PlanCase{
            "passwd_shell_without_SHELL", {"PATH=/bin"}, false, "/bin/bash", "/bin/bash", "/bin"},
        PlanCase{"missing_shell_falls_back",
                 {"PATH=/bin", "SHELL=/nonexistent/sh"},
                 false,
                 "/nonexistent/too",
                 "/bin/sh",
                 "/bin"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nrv::terminal
