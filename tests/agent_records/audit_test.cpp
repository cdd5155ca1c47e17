/*
 * Follows an audit entry from the builders that fill it, through its JSON text, to the line
 * appended under the data directory. The builders return a changed entry, so the tests chain them
 * or reassign the result and then compare a whole entry or a whole line. The later tests write
 * real files: they check permissions, that commands stay out, and what remains after a failed
 * write. The last two cover a line cut off midway, by a full disk, and lines written by several
 * threads at once.
 */
#include "agent_records/audit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "agent_records/helpers.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "fixtures/private_tmpfs.hpp"

namespace nrv::agent {
namespace {

using test::TempDir;

// A last line without a newline still counts as a line here, and empty text gives no lines.
// Callers that care about the closing newline must check it on the text itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The key order is fixed by the writer, not by the order of the builder calls: the destination is
// set before the decision changes but is written after it.
TEST(AuditLog, EveryFieldInOrderAndAbsentOnesLeftOut) {
    AuditEntry e = audit_request_entry("ssh.exec", "nrv-1");
    EXPECT_EQ(
        audit_entry_json(e),
        R"({"ts":0,"phase":"request","method":"ssh.exec","id":"nrv-1","decision":"allow","reason":""})");
    e = audit_set_host(e, " conn-1 ");
    e = audit_set_task(e, "task-1-1");
    e = with_audit_destination(e, " db:5432 ", 60);
    // Only the length and the SHA-256 hash of the text are kept, so "abc" gives commandLen 3 and
    // the hash below. The empty prompt further down still gets a hash, which keeps it apart from
    // no prompt at all.
    e = audit_command_digest(e, "abc");
    e = audit_set_approval_id(e, "apr-1-1");
    e = audit_set_decided_by(e, std::string("ui"));
    e = with_audit_cwd(e, std::string(" /srv "));
    e = with_audit_agent(e, "pi");
    e = audit_prompt_digest(e, "");
    e = audit_deny(e, "approval_denied");
    e.exit_code = -1;
    e.timed_out = false;
    // The builders leave the time at 0. A fixed value here keeps the expected text stable.
    e.ts = 5;
    EXPECT_EQ(
        audit_entry_json(e),
        R"({"ts":5,"phase":"request","method":"ssh.exec","id":"nrv-1","host":"conn-1",)"
        R"("task":"task-1-1","decision":"deny","reason":"approval_denied","dest":"db:5432",)"
        R"("ttlSec":60,"commandLen":3,)"
        R"("commandSha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
        R"("approvalId":"apr-1-1","decidedBy":"ui","cwd":"/srv","agent":"pi",)"
        R"("promptSha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
        R"("exitCode":-1,"timedOut":false})");
}

TEST(AuditLog, Builders) {
    // A destination of blanks counts as absent, yet the lifetime passed with it is kept.
    AuditEntry blank = with_audit_destination(audit_request_entry("net.open", ""), "   ", 60);
    EXPECT_FALSE(blank.dest);
    EXPECT_EQ(blank.ttl_sec, 60u);
    // A blank host does not clear one set earlier: "a" followed by two spaces stays "a".
    EXPECT_EQ(audit_set_host(audit_set_host(blank, "a"), "  "), audit_set_host(blank, "a"));

    AuditEntry request = audit_request_entry("agent.run", "nrv-9");
    request = audit_set_host(request, "h");
    request = audit_set_task(request, "t");
    request = with_audit_cwd(request, std::string("/w"));
    request = with_audit_agent(request, "codex");
    request = audit_prompt_digest(request, "p");
    request = with_audit_destination(request, "d:1", 9);
    request = audit_command_digest(request, "c");
    request = audit_set_approval_id(request, "apr-1");
    request = audit_set_decided_by(request, std::string("x"));
    // A completion entry is compared as a whole, so it also proves what is dropped: destination,
    // lifetime, command length and hash, approval id and decider stay unset, although the request
    // had them all.
    AuditEntry done = audit_completion_entry(request);
    AuditEntry expect;
    expect.phase = "completion";
    expect.method = "agent.run";
    expect.id = "nrv-9";
    expect.host = "h";
    expect.task = "t";
    expect.decision = "allow";
    expect.reason = "completed";
    expect.cwd = "/w";
    expect.agent = "codex";
    expect.prompt_sha256 = request.prompt_sha256;
    EXPECT_EQ(done, expect);

    // Allowing overturns an earlier denial, while changing the reason alone leaves the decision at
    // "deny".
    EXPECT_EQ(mark_audit_allowed(audit_deny(request, "x"), "approval_granted").decision, "allow");
    EXPECT_EQ(with_audit_reason(audit_deny(request, "x"), "y").decision, "deny");
}

TEST(AuditLog, DecidedByIsSanitised) {
    // Control characters are removed, not replaced, so "ci\tbot" becomes "cibot", and an escape
    // sequence loses its first byte but keeps "[31m". A label that is missing or has nothing left
    // becomes "unknown". The limit is 64 characters, not bytes: 63 letters and two accented ones
    // keep the first accented one, 65 bytes in all.
    struct Case {
        std::optional<std::string> label;
        std::string shown;
    } cases[] = {
        {std::nullopt, "unknown"},
        {std::string("   \t "), "unknown"},
        {std::string("\x01\x7f\xc2\x85"), "unknown"},
        {std::string("ci\tbot"), "cibot"},
        {std::string(100, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + "\xc3\xa9\xc3\xa9", std::string(63, 'a') + "\xc3\xa9"},
        {std::string(" ali ce\x1b[31m "), "ali ce[31m"},
    };
    for (const auto& c : cases) EXPECT_EQ(audit_set_decided_by({}, c.label).decided_by, c.shown);
}

TEST(AuditLog, AppendsOneLinePerCallAndCreatesTheDirectory) {
    TempDir d;
    write_audit_entry(d.path(), audit_request_entry("ping", "nrv-1"));
    write_audit_entry(d.path(), audit_deny(audit_request_entry("ssh.exec", "nrv-2"), "read_only"));
    auto lines = lines_of(test::read_file(audit_log_path(d.path())));
    ASSERT_EQ(lines.size(), 2u);
    auto first = core::json::parse(lines[0]);
    ASSERT_TRUE(first);
    // The builder left the time at 0, so another value shows that writing the entry stamps it.
    EXPECT_NE(first->find("ts")->text, "0");
    EXPECT_NE(lines[1].find(R"("decision":"deny","reason":"read_only")"), std::string::npos);
    EXPECT_EQ(test::mode_of(audit_log_path(d.path())), 0600u);
    EXPECT_EQ(test::mode_of(d.path() / "logs"), 0700u);
}

TEST(AuditLog, CommandTextNeverReachesTheLog) {
    TempDir d;
    write_audit_entry(
        d.path(), audit_command_digest(audit_request_entry("ssh.exec", "1"), "echo secret-value"));
    std::string text = test::read_file(audit_log_path(d.path()));
    EXPECT_EQ(text.find("secret-value"), std::string::npos);
    // The length is the one trace of the command's text looked for here: "echo secret-value" has 4
    // + 1 + 12 = 17 bytes.
    EXPECT_NE(text.find(R"("commandLen":17,)"), std::string::npos);
}

TEST(AuditLog, AFailedWriteIsReportedOnStandardErrorOnly) {
    TempDir d;
    // A plain file where the directory belongs makes the write fail whatever rights the test runs
    // with, which removing permissions would not do for root.
    test::write_file(d.path() / "logs", "a file, not a directory");
    ::testing::internal::CaptureStderr();
    write_audit_entry(d.path(), audit_request_entry("ping", "1"));
    std::string err = ::testing::internal::GetCapturedStderr();
    // Only the start is compared, because the system's own error text follows the colon.
    EXPECT_TRUE(err.starts_with("nrv agent: could not write the audit log " +
                                (d.path() / "logs" / "agent-audit.jsonl").string() + ": "))
        << err;
    EXPECT_EQ(test::read_file(d.path() / "logs"), "a file, not a directory");
}

// A full disk that cuts a line short leaves the log as it was, whole lines only: a fragment left
// behind would swallow the first line written once space returns, and both entries would be
// lost to every reader.
TEST(AuditLog, ALineCutShortByAFullDiskIsTakenBack) {
    nrv::testing::PrivateTmpfs disk("256k");
    const std::filesystem::path dir = disk.path() / "data";
    const std::filesystem::path log = audit_log_path(dir);
    const AuditEntry entry = with_audit_cwd(audit_request_entry("task.run", "nrv-1"), "/srv/app");
    // Lines until the log's last page has room for part of one: the next line then fills that
    // room and fails at the page after it, once the disk is full.
    write_audit_entry(dir, entry);
    // The first line's size serves as the measure for the rest, since the same entry is written
    // each time.
    const std::uintmax_t line = std::filesystem::file_size(log);
    // The count of 1000 only keeps the loop from running forever; the assertion after it checks
    // that the wanted state was reached.
    for (int i = 0; i < 1000 && disk.room_in_last_page(std::filesystem::file_size(log)) >= line;
         ++i)
        write_audit_entry(dir, entry);
    ASSERT_LT(disk.room_in_last_page(std::filesystem::file_size(log)), line);
    const std::filesystem::path filler = disk.fill();
    // Taken after the disk is full and before the failing write, so it is the exact content that
    // must survive.
    const std::string before = test::read_file(log);

    ::testing::internal::CaptureStderr();
    write_audit_entry(dir, entry);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nrv agent: could not write the audit log " + log.string() + ": " +
                  core::os_error_text(ENOSPC) + "\n");
    EXPECT_EQ(std::filesystem::file_size(log), before.size());
    EXPECT_TRUE(test::read_file(log) == before);

    // Removing the filler gives the space back. The next entry must then start on a line of its
    // own.
    std::filesystem::remove(filler);
    write_audit_entry(dir, audit_deny(entry, "read_only"));
    const std::string after = test::read_file(log);
    // Checked on the raw text because lines_of would accept a last line that lacks its newline.
    ASSERT_TRUE(after.ends_with("\n"));
    auto lines = lines_of(after);
    EXPECT_EQ(lines.size(), lines_of(before).size() + 1);
    for (const auto& l : lines) EXPECT_TRUE(core::json::parse(l)) << l;
    EXPECT_NE(lines.back().find(R"("decision":"deny","reason":"read_only")"), std::string::npos);
}

TEST(AuditLog, ConcurrentWritersNeverMixLines) {
    TempDir d;
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is copied because the loop variable changes while threads start. The
        // directory is shared by reference, which holds because all threads are joined before it
        // is removed.
        threads.emplace_back([&, t] {
            // Long lines make a split write likely if appends were not whole.
            std::string cwd(3000 + t, static_cast<char>('a' + t));
            for (int i = 0; i < LINES; ++i)
                write_audit_entry(
                    d.path(),
                    with_audit_cwd(audit_request_entry("task.run", std::to_string(i)), cwd));
        });
    }
    for (auto& t : threads) t.join();
    auto lines = lines_of(test::read_file(audit_log_path(d.path())));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    for (const auto& line : lines) {
        auto v = core::json::parse(line);
        ASSERT_TRUE(v) << line.substr(0, 80);
        const auto* cwd = v->find("cwd");
        ASSERT_TRUE(cwd);
        // Each thread repeats a single letter of its own, so a second letter inside one value
        // would mean that two writers' bytes were mixed.
        EXPECT_EQ(cwd->text.find_first_not_of(cwd->text[0]), std::string::npos);
    }
}

}  // namespace
}  // namespace nrv::agent
