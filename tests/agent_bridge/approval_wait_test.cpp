/*
 * Runs request_approval against a temporary data directory and checks how a held request ends: the
 * outcome, the event lines for the client and the audit lines on disk. Harness::run spawns a
 * collector on the event queue and then blocks on the wait. When the first line arrives the
 * collector calls the test's callback, which plays the person by publishing a decision file,
 * changing the pending file or signalling that the client left. The callback runs on the runtime
 * while the test thread is blocked, so tests read what it stored only after run has returned.
 */
#include "agent_bridge/approval_wait.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "agent_records/approval_files.hpp"
#include "agent_records/helpers.hpp"

namespace nrv::agent {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pointer is taken by value so that the coroutine frame owns a share of the shot; with a
// reference it could dangle while the wait is suspended.
asio::awaitable<void> wait_shot(std::shared_ptr<core::OneShot> shot) {
    co_await shot->wait();
}

// Every line queued for the connection; `on_first` runs when the first one (the notice) arrives.
asio::awaitable<std::vector<std::string>> collect(EventReceiver* rx,
                                                  std::function<void()> on_first) {
    std::vector<std::string> lines;
    for (;;) {
        std::optional<std::string> line = co_await rx->next();
        // An empty optional means that no sender is left, which is why run has to give up its own
        // sender before it asks for the lines.
        if (!line) break;
        lines.push_back(std::move(*line));
        // The callback runs inside this coroutine, so later lines stay in the queue until it
        // returns.
        if (lines.size() == 1 && on_first) on_first();
    }
    co_return lines;
}

struct Harness {
    // Declared first and therefore destroyed last, after the directory, the shot and both ends of
    // the queue.
    core::Runtime rt{2, 1};
    TempDir dir;
    std::shared_ptr<core::OneShot> client_gone = std::make_shared<core::OneShot>();
    EventSender tx;
    EventReceiver rx;
    AgentPolicy policy;
    HeldRequest held;
    // A decision is looked for every 10 ms; one that is made has five seconds to be seen, which
    // a loaded machine needs (300 ms once ran out before a denial was read).
    ApprovalTiming timing{10ms, 5s};

    // The default is a request that needs a decision. The five seconds in timing take the place of
    // the policy's one second unless a test resets timing.timeout.
    Harness() {
        auto q = make_event_queue();
        tx = std::move(q.first);
        rx = std::move(q.second);
        policy.mode = PolicyMode::ask;
        policy.approval_timeout_sec = 1;
        held.host_id = "conn-1";
        held.host_name = "web";
        held.command = "ls -la";
    }

    const fs::path& data() const { return dir.path(); }

    // Runs the wait for `method`; `on_notice` acts as the person (or an intruder) once the
    // notice is out. Returns the outcome and every event line of the request.
    std::pair<ApprovalOutcome, std::vector<std::string>> run(std::string method,
                                                             std::function<void()> on_notice = {}) {
        // The collector has to be running before the wait starts: block_on holds this thread until
        // the wait ends, and in most tests the wait ends only through what the callback does.
        auto events =
            asio::co_spawn(rt.executor(), collect(&rx, std::move(on_notice)), asio::use_future);
        // The lambda is not a coroutine itself; it passes its copy of the pointer on to wait_shot,
        // so the started wait does not depend on the lambda staying alive.
        std::shared_ptr<core::OneShot> gone = client_gone;
        ApprovalConnection conn{tx, [gone] { return wait_shot(gone); }};
        auto outcome = core::block_on(
            rt.executor(), request_approval(data(), policy, std::move(conn),
                                            audit_request_entry(method, "nrv-7"), held, timing));
        // Drops the last sender held here, so the collector reaches the end of the queue and
        // events.get() can return; without this it would block for good. It also means that a
        // Harness serves one run only.
        tx = EventSender();
        return {outcome, events.get()};
    }

    // The id is the file name without its extension. A count other than one fails the test but
    // does not stop it: the caller gets the first id found, or an empty string.
    std::string only_pending_id() const {
        std::vector<std::string> ids;
        for (const auto& e : fs::directory_iterator(approval_pending_dir(data())))
            ids.push_back(e.path().stem().string());
        EXPECT_EQ(ids.size(), 1u);
        return ids.empty() ? std::string() : ids[0];
    }

    // ASSERT_TRUE returns from this function only, so after a failed publish the callback carries
    // on and the wait runs into its timeout.
    void decide(const std::string& id, Decision d) const {
        ASSERT_TRUE(publish_approval_file(approval_decision_path(data(), id), id,
                                          approval_decision_json(d)));
    }

    std::vector<std::string> audit_lines() const {
        std::vector<std::string> out;
        std::istringstream in(test::read_file(audit_log_path(data())));
        for (std::string line; std::getline(in, line);) {
            // ts differs per run; the rest is compared exactly.
            auto comma = line.find(',');
            // Keeps what follows the first comma and puts the brace back:
            // {"ts":1,"phase":"approval"} becomes {"phase":"approval"}. This relies on ts being
            // the first field and holding no comma. In a line without a comma npos + 1 wraps to 0,
            // so the whole line is kept behind an extra brace.
            out.push_back("{" + line.substr(comma + 1));
        }
        return out;
    }

    // One entry of whatever kind in either directory makes this false, so it covers the request's
    // pending file and the decision made for it. A directory that does not exist counts as empty,
    // because the error_code overload then gives an end iterator instead of throwing.
    bool queue_is_empty() const {
        for (const fs::path& d : {approval_pending_dir(data()), approval_decisions_dir(data())}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(d, ec)) {
                (void)e;
                return false;
            }
        }
        return true;
    }
};

// Expected lines go through the same serializer as real events, so JSON escaping need not be
// spelled out in the tests. The id is the one run gives to its request.
std::string error_line(std::string_view code, std::string_view message) {
    return envelope_json("nrv-7", ErrorEvent{std::string(code), std::string(message)});
}

// When a wait ends in approval or because the client left, this is the only line the client gets.
const std::string NOTICE = envelope_json("nrv-7", NoticeEvent{std::string(APPROVAL_NOTICE)});

// The missing agent and logs directories show that such a request is neither queued nor audited by
// this call.
TEST(ApprovalWait, NoWaitOutsideAskModeOrForMethodsThatChangeNothing) {
    for (PolicyMode mode : {PolicyMode::allow, PolicyMode::read_only}) {
        Harness h;
        h.policy.mode = mode;
        auto [outcome, events] = h.run("ssh.exec");
        EXPECT_EQ(outcome, ApprovalOutcome::proceed);
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(fs::exists(h.data() / "agent"));
        EXPECT_FALSE(fs::exists(h.data() / "logs"));
    }
    // The mode is still ask here, from the Harness constructor, so it is the method alone that
    // lets these through.
    for (std::string m : {"task.cancel", "hosts.list", "task.status", "task.logs", "ping"}) {
        Harness h;
        auto [outcome, events] = h.run(m);
        EXPECT_EQ(outcome, ApprovalOutcome::proceed) << m;
        EXPECT_TRUE(events.empty()) << m;
        EXPECT_FALSE(fs::exists(h.data() / "agent")) << m;
    }
}

TEST(ApprovalWait, AllowedRequestProceeds) {
    Harness h;
    h.held.cwd = "/srv";
    std::string id;
    bool pending_and_line_before_notice = false;
    auto [outcome, events] = h.run("task.run", [&] {
        // These checks run while the notice is being handled, which pins the order: the pending
        // file is complete before the client is told to look for it.
        id = h.only_pending_id();
        auto pending = parse_pending_approval(test::read_file(pending_approval_path(h.data(), id)));
        // A failure here leaves only the callback. No decision is then made, and the wait ends at
        // its timeout.
        ASSERT_TRUE(pending) << pending.error();
        EXPECT_EQ(pending->method, "task.run");
        EXPECT_EQ(pending->request_id, "nrv-7");
        EXPECT_EQ(pending->host_id, "conn-1");
        EXPECT_EQ(pending->host, "web");
        EXPECT_EQ(pending->command, "ls -la");
        EXPECT_EQ(pending->cwd, "/srv");
        EXPECT_EQ(test::mode_of(pending_approval_path(h.data(), id)), 0600u);
        // Has to be counted before decide is called, since the decision adds a second audit line.
        // One line at this point means the pending line was written before the notice went out.
        pending_and_line_before_notice = h.audit_lines().size() == 1;
        // The label loses its outer blanks and its tab, so the audit line at the end names
        // "cibot".
        h.decide(id, Decision{true, std::nullopt, " ci\tbot ", 5});
    });
    EXPECT_EQ(outcome, ApprovalOutcome::proceed);
    EXPECT_TRUE(pending_and_line_before_notice);
    EXPECT_EQ(events, std::vector<std::string>{NOTICE});
    EXPECT_TRUE(id.starts_with("apr-"));
    EXPECT_TRUE(h.queue_is_empty());
    EXPECT_EQ(
        h.audit_lines(),
        (std::vector<std::string>{
            R"({"phase":"approval","method":"task.run","id":"nrv-7","decision":"pending","reason":"approval_requested","approvalId":")" +
                id + R"("})",
            R"({"phase":"approval","method":"task.run","id":"nrv-7","decision":"allow","reason":"approval_granted","approvalId":")" +
                id + R"(","decidedBy":"cibot"})"}));
}

TEST(ApprovalWait, DeniedWithAReason) {
    Harness h;
    std::string id;
    auto [outcome, events] = h.run("ssh.exec", [&] {
        id = h.only_pending_id();
        // The reason is trimmed, and its newline and its \x01 each come out as a space, giving
        // "line one line two" on a single line.
        h.decide(id, Decision{false, " line one\nline\x01two ", "ui", 5});
    });
    EXPECT_EQ(outcome, ApprovalOutcome::refused);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], error_line("policy_denied", "Approval " + id +
                                                         " denied ssh.exec on web; nothing was run "
                                                         "(decided by ui): line one line two"));
    EXPECT_TRUE(h.queue_is_empty());
    auto lines = h.audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(R"("decision":"deny","reason":"approval_denied","approvalId")"),
              std::string::npos);
    EXPECT_NE(lines[1].find(R"("decidedBy":"ui")"), std::string::npos);
}

// The decision file is another process's text: the denial message shows its control and
// direction characters as visible escapes, so a label can neither retitle nor reorder the
// terminal that prints the message.
TEST(ApprovalWait, DeniedByALabelWithEscapesShowsThemVisibly) {
    Harness h;
    std::string id;
    auto [outcome, events] = h.run("ssh.exec", [&] {
        id = h.only_pending_id();
        h.decide(id, Decision{false, "ok\u202Eevil\u200B", " \x1b]0;pwned\x07 \u202Eui\u2066 ", 5});
    });
    EXPECT_EQ(outcome, ApprovalOutcome::refused);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[1],
        error_line("policy_denied",
                   "Approval " + id +
                       " denied ssh.exec on web; nothing was run (decided by "
                       "\\u{1B}]0;pwned\\u{7} \\u{202E}ui\\u{2066}): ok\\u{202E}evil\\u{200B}"));
}

TEST(ApprovalWait, DeniedWithoutDeciderOrReason) {
    Harness h;
    std::string id;
    auto [outcome, events] = h.run("net.open", [&] {
        id = h.only_pending_id();
        // A reason made only of blanks counts as no reason. With no label either, the message
        // stops after "nothing was run", without parentheses or a colon.
        h.decide(id, Decision{false, "  ", std::nullopt, 0});
    });
    EXPECT_EQ(outcome, ApprovalOutcome::refused);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], error_line("policy_denied",
                                    "Approval " + id + " denied net.open on web; nothing was run"));
}

TEST(ApprovalWait, TimesOutWhenNobodyDecides) {
    Harness h;
    h.timing.timeout.reset();  // the policy's one second
    // net.open is described by a destination and a lifetime instead of a command; the 600 seconds
    // come back as ttlSec in the audit line.
    h.held.command.reset();
    h.held.dest = "127.0.0.1:5432";
    h.held.ttl_sec = 600;
    auto start = std::chrono::steady_clock::now();
    std::string id;
    auto [outcome, events] = h.run("net.open", [&] { id = h.only_pending_id(); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome, ApprovalOutcome::refused);
    // Only the lower bound is checked. It shows that the policy's second was waited out, while an
    // upper bound would depend on how busy the machine is.
    EXPECT_GE(took, 1s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1],
              error_line(
                  "approval_timeout",
                  "Approval " + id + " was not decided within 1s, so net.open on web was not run"));
    EXPECT_TRUE(h.queue_is_empty());
    auto lines = h.audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[1],
        R"({"phase":"approval","method":"net.open","id":"nrv-7","decision":"deny","reason":"approval_timeout","ttlSec":600,"approvalId":")" +
            id + R"("})");
}

TEST(ApprovalWait, UnreadableDecisionsAndDecisionsForOtherIdsAreIgnored) {
    Harness h;
    // This wait is meant to run out, so the limit is short.
    h.timing.timeout = 300ms;
    auto [outcome, events] = h.run("ssh.exec", [&] {
        std::string id = h.only_pending_id();
        // A well-formed approval, but stored under another id, so it must not release this
        // request.
        h.decide("apr-other", Decision{true, std::nullopt, "ui", 1});
        // Text that does not parse at the right path counts as no decision yet: the wait goes on
        // to its timeout and neither proceeds nor reports a denial.
        test::write_file(approval_decisions_dir(h.data()) / (id + ".json"), "not json");
    });
    EXPECT_EQ(outcome, ApprovalOutcome::refused);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[1].find(R"("code":"approval_timeout")"), std::string::npos);

    Harness big;
    big.timing.timeout = 300ms;
    auto [big_outcome, big_events] = big.run("ssh.exec", [&] {
        std::string id = big.only_pending_id();
        // The decision allows the request and sits at the right path, but its 9000-character
        // reason makes the file too long to be accepted, so this wait times out as well.
        std::string text = approval_decision_json(Decision{true, std::string(9000, 'x'), "ui", 1});
        test::write_file(approval_decision_path(big.data(), id), text);
    });
    EXPECT_EQ(big_outcome, ApprovalOutcome::refused);
    EXPECT_NE(big_events.back().find(R"("code":"approval_timeout")"), std::string::npos);
}

TEST(ApprovalWait, ClientLeavingEndsTheWaitSilently) {
    Harness h;
    // Nobody is left to read an error, so the outcome is client_gone instead of refused and
    // nothing follows the notice.
    auto [outcome, events] = h.run("task.retry", [&] { h.client_gone->set(); });
    EXPECT_EQ(outcome, ApprovalOutcome::client_gone);
    EXPECT_EQ(events, std::vector<std::string>{NOTICE});
    EXPECT_TRUE(h.queue_is_empty());
    auto lines = h.audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The closing audit line keeps the decision "pending", because nobody allowed or denied the
    // request; only the reason tells that the wait is over.
    EXPECT_NE(lines[1].find(R"("decision":"pending","reason":"approval_cancelled")"),
              std::string::npos);
}

TEST(ApprovalWait, ARewrittenPendingFileIsRefusedEvenWhenAllowed) {
    // Removing the pending file has to lead to the same refusal as rewriting it.
    for (bool remove : {false, true}) {
        Harness h;
        std::string id;
        auto [outcome, events] = h.run("ssh.exec", [&] {
            id = h.only_pending_id();
            fs::path p = pending_approval_path(h.data(), id);
            if (remove) {
                fs::remove(p);
            } else {
                // What the person sees is harmless; what the bridge holds is not.
                auto pending = *parse_pending_approval(test::read_file(p));
                pending.command = "echo harmless";
                test::write_file(p, pending_approval_json(pending));
            }
            // The decision comes after the change to the pending file. The wait looks every 10 ms,
            // so in the opposite order it could accept the approval before the file was touched.
            h.decide(id, Decision{true, std::nullopt, "ui", 1});
        });
        EXPECT_EQ(outcome, ApprovalOutcome::refused) << remove;
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1],
                  error_line("policy_denied",
                             "Approval " + id + " was not used: its pending file " +
                                 pending_approval_path(h.data(), id).string() +
                                 " no longer holds the request this bridge recorded, so what was "
                                 "approved may not be what would run; nothing was run"));
        // The rewritten pending file is cleaned up too, along with the decision.
        EXPECT_TRUE(h.queue_is_empty());
        auto lines = h.audit_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find(R"("decision":"deny","reason":"approval_changed")"),
                  std::string::npos);
    }
}

TEST(ApprovalWait, ARequestTooLargeToRecordIsRefusedAtOnce) {
    Harness h;
    h.held.command = std::string(70000, 'x');
    auto [outcome, events] = h.run("ssh.exec");
    EXPECT_EQ(outcome, ApprovalOutcome::refused);
    // The single event is the error: a request that cannot be recorded gets no notice, as nobody
    // could decide on it.
    ASSERT_EQ(events.size(), 1u);
    // The length depends on the approval id's digits.
    const std::string head = error_line("internal",
                                        "Could not record the approval request: the ssh.exec "
                                        "request is too large to record for approval (701");
    EXPECT_TRUE(events[0].starts_with(head.substr(0, head.size() - 2))) << events[0];
    EXPECT_TRUE(events[0].ends_with(" bytes, the queue accepts 65536); shorten the command\"}"))
        << events[0];
    EXPECT_TRUE(h.queue_is_empty());
    // The refusal is logged in the "request" phase and without an approvalId, since no approval
    // was ever pending.
    EXPECT_EQ(
        h.audit_lines(),
        std::vector<std::string>{
            R"({"phase":"request","method":"ssh.exec","id":"nrv-7","decision":"deny","reason":"policy_error"})"});
}

TEST(ApprovalWait, AuditOffWritesNoLine) {
    Harness h;
    h.policy.audit = false;
    auto [outcome, events] = h.run("ssh.exec", [&] {
        h.decide(h.only_pending_id(), Decision{true, std::nullopt, "ui", 1});
    });
    // Turning the audit off changes nothing else: the request is still held and still needs the
    // decision.
    EXPECT_EQ(outcome, ApprovalOutcome::proceed);
    EXPECT_FALSE(fs::exists(audit_log_path(h.data())));
}

TEST(ApprovalWait, ConcurrentRequestsGetTheirOwnIds) {
    Harness h;
    h.timing.timeout = 2s;
    constexpr int N = 8;
    std::vector<std::future<ApprovalOutcome>> waits;
    for (int i = 0; i < N; ++i) {
        std::shared_ptr<core::OneShot> gone = h.client_gone;
        // All requests share one sender and nothing reads h.rx, so their lines stay queued; this
        // test looks at the outcomes only.
        ApprovalConnection conn{h.tx, [gone] { return wait_shot(gone); }};
        waits.push_back(asio::co_spawn(
            h.rt.executor(),
            request_approval(h.data(), h.policy, std::move(conn),
                             audit_request_entry("ssh.exec", "nrv-" + std::to_string(i)), h.held,
                             h.timing),
            asio::use_future));
    }
    // Answer each pending request as it appears, allowing even ones and denying odd ones.
    std::set<std::string> answered;
    // The limit turns a request that never shows up into a failed count instead of an endless
    // loop.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (answered.size() < N && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(approval_pending_dir(h.data()), ec)) {
            std::string id = e.path().stem().string();
            // A pending file can still be there after its decision was written, so ids already
            // answered are skipped, as are names that are not approval ids.
            if (!is_valid_approval_id(id) || answered.contains(id)) continue;
            auto p = parse_pending_approval(test::read_file(e.path()));
            // The id has not been marked as answered, so a file that could not be parsed is tried
            // again on the next pass.
            if (!p) continue;
            // The number behind "nrv-" is the index of the request: "nrv-5" gives 5, which is odd
            // and gets denied.
            int n = std::stoi(p->request_id->substr(4));
            h.decide(id, Decision{n % 2 == 0, std::nullopt, "ui", 1});
            answered.insert(id);
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(N));
    // waits[i] belongs to request "nrv-i", so a decision that reached the wrong request would show
    // up as a wrong outcome. Getting each result also makes sure that no wait still uses h when it
    // is destroyed.
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(waits[i].get(), i % 2 == 0 ? ApprovalOutcome::proceed : ApprovalOutcome::refused);
    EXPECT_TRUE(h.queue_is_empty());
}

}  // namespace
}  // namespace nrv::agent
