/*
 * Checks the sweep that empties the approval queue of requests and decisions left behind. It goes
 * through both directories, pairs files by the id in their names, removes them and returns the
 * readable ones as abandoned approvals along with counts of the rest. Those results then feed a
 * one-line summary and one audit entry per abandoned approval. The last case runs the sweep in a
 * child process without root rights, because removals have to fail there.
 */
#include "agent_records/approval_sweep.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "agent_records/helpers.hpp"

namespace nrv::agent {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Only the command varies, since the audit entry derives its length and hash from it.
std::string pending_text(std::string_view id, std::optional<std::string> command = "ls") {
    PendingApproval p;
    p.id = std::string(id);
    p.method = "task.run";
    p.request_id = "nrv-4";
    p.host_id = "conn-1";
    p.host = "web";
    p.command = std::move(command);
    p.created_at = 1;
    return pending_approval_json(p);
}

std::string decision_text(bool allow, std::string by = "ui") {
    return approval_decision_json(Decision{allow, std::nullopt, std::move(by), 2});
}

// One id gives a path in each directory, and that shared name is what ties a decision to its
// request.
struct Queue {
    TempDir dir;
    fs::path pending(std::string_view id) const { return pending_approval_path(dir.path(), id); }
    fs::path decision(std::string_view id) const { return approval_decision_path(dir.path(), id); }
};

TEST(ApprovalSweep, FileNames) {
    // The name must be a valid id followed by exactly `.json`. Temporary names begin with a dot,
    // so a half-written file is never taken for a request.
    EXPECT_EQ(approval_id_from_file_name("apr-1.json"), "apr-1");
    for (std::string_view bad : {".json", "apr-.json", "apr-1.json.tmp", ".apr-1.json.1-2-0.tmp",
                                 "apr-1.JSON", "x.json", "apr-\xff.json", "json"})
        EXPECT_FALSE(approval_id_from_file_name(bad)) << bad;
}

TEST(ApprovalSweep, EmptyOrMissingQueue) {
    Queue q;
    // A missing queue is normal, so the sweep must not print anything about it.
    testing::internal::CaptureStderr();
    auto sweep = clear_abandoned_approvals(q.dir.path());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(sweep.abandoned.empty());
    EXPECT_EQ(sweep.unreadable_pending + sweep.removed_decisions + sweep.failed_removals, 0u);
    // With nothing removed and nothing failed there is no summary at all.
    EXPECT_FALSE(approval_sweep_summary(sweep, q.dir.path()));
    fs::create_directories(approval_pending_dir(q.dir.path()));
    fs::create_directories(approval_decisions_dir(q.dir.path()));
    EXPECT_TRUE(clear_abandoned_approvals(q.dir.path()).abandoned.empty());
}

TEST(ApprovalSweep, WhatItFindsAndRemoves) {
    Queue q;
    test::write_file(q.pending("apr-b"), "{broken");  // alone
    test::write_file(q.pending("apr-c"), "{broken");  // with a decision
    test::write_file(q.decision("apr-c"), decision_text(false, "cli"));
    test::write_file(q.pending("apr-a"), pending_text("apr-a"));  // alone, readable
    test::write_file(q.decision("apr-d"), decision_text(true));   // orphan decision
    test::write_file(q.decision("apr-e"), "not json");            // orphan, unreadable
    test::write_file(q.pending("apr-f"), pending_text("apr-f"));  // oversized decision
    test::write_file(q.decision("apr-f"), std::string(8193, ' '));
    // The JSON is fine, but its id is not the one in the file name, so the file counts as
    // unreadable.
    test::write_file(q.pending("apr-g"), pending_text("apr-other"));  // names another id
    std::string exact = pending_text("apr-k");                        // exactly the bound
    exact.insert(exact.size() - 1, std::string(65536 - exact.size(), ' '));
    test::write_file(q.pending("apr-k"), exact);
    std::string over = pending_text("apr-l");  // one byte beyond it
    over.insert(over.size() - 1, std::string(65537 - over.size(), ' '));
    test::write_file(q.pending("apr-l"), over);
    // Left alone: temporary files, other names, a directory and a link with queue names.
    fs::path tmp = approval_pending_dir(q.dir.path()) / ".apr-h.json.1-2-0.tmp";
    test::write_file(tmp, pending_text("apr-h"));
    fs::path other = approval_pending_dir(q.dir.path()) / "notes.txt";
    test::write_file(other, "x");
    fs::create_directories(q.pending("apr-i"));
    test::write_file(q.dir.path() / "target.json", pending_text("apr-j"));
    // The link's target is a valid request, so only the check on the kind of file keeps it out of
    // the result.
    fs::create_symlink(q.dir.path() / "target.json", q.pending("apr-j"));

    auto sweep = clear_abandoned_approvals(q.dir.path());
    std::vector<std::string> ids;
    for (const auto& a : sweep.abandoned) ids.push_back(a.id);
    // An id is listed, in sorted order, when at least one of its two files could be read. `apr-b`,
    // `apr-e`, `apr-g` and `apr-l` have no readable file, so they are removed and appear in the
    // counts alone.
    EXPECT_EQ(ids, (std::vector<std::string>{"apr-a", "apr-c", "apr-d", "apr-f", "apr-k"}));
    EXPECT_TRUE(sweep.abandoned[0].request && !sweep.abandoned[0].decision);
    // The broken request of `apr-c` is dropped, but its decision is still reported.
    EXPECT_TRUE(!sweep.abandoned[1].request && sweep.abandoned[1].decision);
    EXPECT_TRUE(!sweep.abandoned[2].request && sweep.abandoned[2].decision);
    // The decision of `apr-f` has 8193 bytes, one over its bound. It is removed unread, so the
    // request looks undecided.
    EXPECT_TRUE(sweep.abandoned[3].request && !sweep.abandoned[3].decision);
    EXPECT_EQ(sweep.unreadable_pending, 4u);  // apr-b, apr-c, apr-g, apr-l
    EXPECT_EQ(sweep.removed_decisions, 4u);   // apr-c, apr-d, apr-e, apr-f
    EXPECT_EQ(sweep.failed_removals, 0u);
    for (std::string_view id : {"apr-a", "apr-b", "apr-c", "apr-f", "apr-g", "apr-k", "apr-l"})
        EXPECT_FALSE(fs::exists(q.pending(id))) << id;
    for (std::string_view id : {"apr-c", "apr-d", "apr-e", "apr-f"})
        EXPECT_FALSE(fs::exists(q.decision(id))) << id;
    EXPECT_TRUE(fs::exists(tmp));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_directory(q.pending("apr-i")));
    EXPECT_TRUE(fs::is_symlink(q.pending("apr-j")));
    // The 3 counts abandoned entries that have a readable request: `apr-a`, `apr-f` and `apr-k`.
    // `apr-c` and `apr-d` are known only by their decisions and show up in the second number.
    EXPECT_EQ(*approval_sweep_summary(sweep, q.dir.path()),
              "nrv agent: removed 3 abandoned approval request(s), 4 leftover decision file(s) and "
              "4 unreadable pending file(s) from " +
                  approvals_dir_path(q.dir.path()).string());
}

TEST(ApprovalSweep, AuditLinesOfAbandonedRequests) {
    // The entry carries the length and the SHA-256 of the command, not its text. Without a
    // decision it says `pending`.
    AbandonedApproval with_request{"apr-1", *parse_pending_approval(pending_text("apr-1", "abc")),
                                   std::nullopt};
    auto e = abandoned_approval_audit_entry(with_request);
    EXPECT_EQ(
        audit_entry_json(e),
        R"({"ts":0,"phase":"approval","method":"task.run","id":"nrv-4","host":"conn-1",)"
        R"("decision":"pending","reason":"approval_abandoned","commandLen":3,)"
        R"("commandSha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
        R"("approvalId":"apr-1"})");
    // With no request to copy from, the method becomes `unknown`, the id is empty, and the host
    // and command fields are left out. The decision still supplies `deny` and who made it.
    AbandonedApproval only_decision{"apr-2", std::nullopt,
                                    *parse_decision(decision_text(false, "cli"))};
    EXPECT_EQ(audit_entry_json(abandoned_approval_audit_entry(only_decision)),
              R"({"ts":0,"phase":"approval","method":"unknown","id":"","decision":"deny",)"
              R"("reason":"approval_abandoned","approvalId":"apr-2","decidedBy":"cli"})");
}

// Runs `body` in a child process as an unprivileged user (root removes files from a read-only
// directory all the same) and returns what it wrote to standard output and standard error.
std::string run_unprivileged(const fs::path& tree, const std::function<void()>& body) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        // Files are handed over before the rights are dropped, since only root may give them away
        // and the body needs to own the directories to change their mode. The iterator does not
        // visit `tree` itself, so that is done separately.
        if (::geteuid() == 0) {
            const uid_t nobody = 65534;
            for (const auto& e : fs::recursive_directory_iterator(tree))
                (void)::lchown(e.path().c_str(), nobody, nobody);
            (void)::chown(tree.c_str(), nobody, nobody);
            // The user id goes last: once it is given up, the process may no longer change its
            // groups. The exit code 3 fails the status check in the parent.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(3);
        }
        body();
        // `_exit` does not flush stdio, and output to a pipe is buffered, so the printed text
        // would be lost without this.
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file, which comes only because the parent has closed its own write end.
    // Waiting for the child first could hang if it filled the pipe.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return text;
}

TEST(ApprovalSweep, FailedRemovalsAreCountedOncePerId) {
    Queue q;
    test::write_file(q.pending("apr-1"), pending_text("apr-1"));
    test::write_file(q.decision("apr-1"), decision_text(true));
    test::write_file(q.pending("apr-2"), pending_text("apr-2"));
    std::string text = run_unprivileged(q.dir.path(), [&] {
        // Read and execute still let the sweep list and open the files, but deleting an entry
        // needs write permission on its directory.
        fs::permissions(approval_pending_dir(q.dir.path()),
                        fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(approval_decisions_dir(q.dir.path()),
                        fs::perms::owner_read | fs::perms::owner_exec);
        auto sweep = clear_abandoned_approvals(q.dir.path());
        // Results are passed back as text, because a failed expectation in the child would not be
        // recorded in the parent.
        std::printf("failed=%llu abandoned=%zu\n",
                    static_cast<unsigned long long>(sweep.failed_removals), sweep.abandoned.size());
        std::printf("%s\n", approval_sweep_summary(sweep, q.dir.path())->c_str());
        // Gives the write permission back, so that the files can be deleted afterwards.
        fs::permissions(approval_pending_dir(q.dir.path()), fs::perms::owner_all);
        fs::permissions(approval_decisions_dir(q.dir.path()), fs::perms::owner_all);
    });
    // Three files stay behind, yet the count is 2: both files of `apr-1` count once, and `apr-2`
    // adds one. The two requests are still reported as abandoned.
    EXPECT_NE(text.find("failed=2 abandoned=2"), std::string::npos) << text;
    EXPECT_NE(text.find("nrv agent: could not remove the abandoned approval " +
                        q.pending("apr-1").string() + ": Permission denied"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("nrv agent: could not remove the leftover approval decision " +
                        q.decision("apr-1").string() + ": Permission denied"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" (2 file(s) could not be removed; see the lines above)"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace nrv::agent
