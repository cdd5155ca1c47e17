/*
 * Covers the files through which an approval is asked for and answered: a pending record and a
 * decision, each named by the approval id in its own directory. The cases go from paths and id
 * rules through bounded reading and JSON parsing to publishing, discarding and listing. Pending
 * records have a strict and a lenient parser, and the listing chooses between them by its reader
 * argument. The last case turns error texts into coded errors.
 */
#include "agent_records/approval_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_records/helpers.hpp"

namespace nrv::agent {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Builds a well-formed record, so that a listing case can spoil one thing at a time, such as the
// method or the file name. The id is not checked here.
std::string pending_text(std::string_view id, std::uint64_t created = 1,
                         std::string_view method = "ssh.exec") {
    PendingApproval p;
    p.id = std::string(id);
    p.method = std::string(method);
    p.request_id = "nrv-1";
    p.host_id = "conn-1";
    p.host = "web";
    p.command = "ls";
    p.created_at = created;
    return pending_approval_json(p);
}

TEST(ApprovalFiles, Paths) {
    EXPECT_EQ(pending_approval_path("/d", "apr-1"),
              fs::path("/d/agent/approvals/pending/apr-1.json"));
    EXPECT_EQ(approval_decision_path("/d", "apr-1"),
              fs::path("/d/agent/approvals/decisions/apr-1.json"));
    EXPECT_EQ(approvals_dir_path("/d"), fs::path("/d/agent/approvals"));
}

TEST(ApprovalFiles, Ids) {
    // An id may be 128 bytes long: 4 for the prefix and up to 124 after it, so 125 is one too
    // many. At least one character must follow the prefix. Dots, slashes and non-ASCII bytes are
    // refused, which matters because the id becomes a file name.
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"apr-", false},
        {"apr-a", true},
        {"apr-1700000000000-12", true},
        {"apr-A_b-9", true},
        {"apr-" + std::string(124, 'x'), true},
        {"apr-" + std::string(125, 'x'), false},
        {"APR-1", false},
        {"apr-1.2", false},
        {"apr-1 2", false},
        {"apr-\xc3\xa9", false},
        {"apr-1/../x", false},
        {"xapr-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_approval_id(c.id), c.valid) << c.id;
}

TEST(ApprovalFiles, BoundedReads) {
    TempDir d;
    fs::path f = d.path() / "x.json";
    // The bound is inclusive: 8192 bytes pass and 8193 do not.
    test::write_file(f, std::string(8192, ' '));
    EXPECT_TRUE(read_approval_file(f, 8192));
    test::write_file(f, std::string(8193, ' '));
    auto big = read_approval_file(f, 8192);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text, "the file is larger than the approval format allows");
    // A FIFO under a queue name would block a reader for ever; it is refused at once.
    fs::path fifo = d.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_approval_file(fifo, 8192));
    EXPECT_FALSE(read_approval_file(d.path(), 8192));
    EXPECT_FALSE(read_approval_file(d.path() / "missing.json", 8192));
}

TEST(ApprovalFiles, Decisions) {
    // What a decision looks like when only `allow` was given: no reason, no decider and a time of
    // 0.
    Decision only_allow{true, std::nullopt, std::nullopt, 0};
    struct Case {
        std::string text;
        // An empty text means that parsing must succeed. Otherwise it is the start of the expected
        // message, so any position the parser adds at the end does not matter.
        std::string error;
        std::optional<Decision> expect = std::nullopt;
    } cases[] = {
        {R"({"allow":true})", "", only_allow},
        {R"({"reason":"r"})", "missing field `allow`"},
        {R"({"allow":true,"allow":false})", "duplicate field `allow`"},
        {R"({"allow":false,"reason":null,"decidedBy":"ui","decidedAt":5,"x":[1]})", "",
         Decision{false, std::nullopt, "ui", 5}},
        {R"({"allow":true,"decidedAt":null})", "invalid type: null, expected u64"},
        {R"({"allow":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"([false,"no","cli",7])", "", Decision{false, "no", "cli", 7}},
        {R"({"allow":true} x)", "trailing characters"},
        {"not json", "expected ident"},
    };
    // Unknown keys such as `x` are ignored, but a repeated known key is an error. Null is fine for
    // the optional `reason` and refused for `decidedAt`, which may only be left out. A plain array
    // is read by position, in the order allow, reason, decidedBy, decidedAt.
    for (const auto& c : cases) {
        auto r = parse_decision(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << " -> " << r.error();
            if (c.expect) {
                EXPECT_EQ(*r, *c.expect);
            }
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
        }
    }
    EXPECT_EQ(approval_decision_json(Decision{true, std::nullopt, "ui", 9}),
              R"({"allow":true,"reason":null,"decidedBy":"ui","decidedAt":9})");
}

TEST(ApprovalFiles, PendingRecordsAndTheirTwoReaders) {
    PendingApproval p;
    p.id = "apr-1";
    p.method = "net.open";
    p.request_id = "nrv-3";
    p.host_id = "conn-1";
    p.host = "db";
    p.dest = "127.0.0.1:5432";
    p.ttl_sec = 600;
    p.created_at = 42;
    // Optional fields that are unset are written as null instead of being left out, and reading
    // the text back gives an equal record.
    std::string text = pending_approval_json(p);
    EXPECT_EQ(
        text,
        R"({"id":"apr-1","method":"net.open","requestId":"nrv-3","hostId":"conn-1","host":"db",)"
        R"("command":null,"cwd":null,"dest":"127.0.0.1:5432","ttlSec":600,"display":null,"createdAt":42})");
    EXPECT_EQ(parse_pending_approval(text).value(), p);

    // A missing host reads as an empty string, while an explicit null is an error for the strict
    // parser. The lenient one accepts the null and keeps it apart from an empty name by leaving
    // the host unset.
    auto bare = parse_pending_approval(R"({"id":"apr-1","method":"m","createdAt":1})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->host, "");
    EXPECT_EQ(bare->request_id, "");
    std::string host_null = R"({"id":"apr-1","method":"m","host":null,"createdAt":1})";
    EXPECT_FALSE(parse_pending_approval(host_null));
    auto lenient = parse_pending_approval_lenient(host_null);
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(lenient->host);

    // In turn: no `createdAt`, a repeated `id`, a negative time for an unsigned field, and a
    // second JSON value after the first.
    for (std::string_view bad : {R"({"id":"apr-1","method":"m"})",
                                 R"({"id":"apr-1","method":"m","createdAt":1,"id":"apr-2"})",
                                 R"({"id":"apr-1","method":"m","createdAt":-1})",
                                 R"({"id":"apr-1","method":"m","createdAt":1}{})"})
        EXPECT_FALSE(parse_pending_approval(bad)) << bad;
    // The array form needs the fields in the order in which they are written out, so the tenth of
    // the eleven values is `display`.
    auto array =
        parse_pending_approval(R"(["apr-1","m","r","h","n",null,null,null,null,"shown",3])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->display, "shown");
}

TEST(ApprovalFiles, PublishingIsPrivateAtomicAndLeavesNoTemporary) {
    TempDir d;
    fs::path target = approval_decision_path(d.path(), "apr-1");
    ASSERT_TRUE(publish_approval_file(target, "apr-1", "first"));
    // Publishing over an existing file replaces its content without an error.
    ASSERT_TRUE(publish_approval_file(target, "apr-1", "second"));
    EXPECT_EQ(test::read_file(target), "second");
    EXPECT_EQ(test::mode_of(target), 0600u);
    for (const char* dir : {"agent", "agent/approvals", "agent/approvals/decisions"})
        EXPECT_EQ(test::mode_of(d.path() / dir), 0700u) << dir;
    // Counts every entry, hidden ones too, so a temporary file left by either publish would make
    // this more than one.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);

    // A bare file name has no parent part, so there is no directory to create or to publish into.
    auto no_dir = publish_approval_file("apr-1.json", "apr-1", "x");
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().message(), "the approval file apr-1.json has no directory");

    // The file name has to carry a valid id. In the second call name and id agree, but `apr-` has
    // nothing after the prefix and is refused all the same.
    auto misnamed =
        publish_approval_file(approval_decisions_dir(d.path()) / "x.json", "apr-1", "x");
    ASSERT_FALSE(misnamed);
    EXPECT_TRUE(misnamed.error().message().ends_with("x.json is not named by a valid approval id"));
    EXPECT_FALSE(
        publish_approval_file(approval_decisions_dir(d.path()) / "apr-.json", "apr-", "x"));

    // A regular file now sits where the `agent` directory would have to be created, so the failure
    // comes before anything is written.
    test::write_file(d.path() / "blocked" / "agent", "file");
    auto blocked =
        publish_approval_file(approval_decision_path(d.path() / "blocked", "apr-1"), "apr-1", "x");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message().starts_with("could not create the approval directory "))
        << blocked.error().message();

    // A target that is a directory cannot be replaced: the temporary file is removed.
    fs::create_directories(approval_pending_dir(d.path()) / "apr-2.json");
    auto onto_dir = publish_approval_file(pending_approval_path(d.path(), "apr-2"), "apr-2", "x");
    ASSERT_FALSE(onto_dir);
    EXPECT_TRUE(onto_dir.error().message().starts_with("could not publish the approval file "))
        << onto_dir.error().message();
    // The directory that stood in the way must be the only entry left.
    for (const auto& e : fs::directory_iterator(approval_pending_dir(d.path())))
        EXPECT_EQ(e.path().filename(), "apr-2.json");
}

TEST(ApprovalFiles, Discarding) {
    TempDir d;
    test::write_file(pending_approval_path(d.path(), "apr-1"), "p");
    test::write_file(approval_decision_path(d.path(), "apr-1"), "d");
    test::write_file(d.path() / "agent/approvals/pending/x.json", "other");
    // Joined to the pending directory, this id would lead back to `pending/x.json`. It fails the
    // id check, so nothing is removed.
    discard_approval_files(d.path(), "../pending/x");
    EXPECT_TRUE(fs::exists(d.path() / "agent/approvals/pending/x.json"));
    discard_approval_files(d.path(), "apr-1");
    EXPECT_FALSE(fs::exists(pending_approval_path(d.path(), "apr-1")));
    EXPECT_FALSE(fs::exists(approval_decision_path(d.path(), "apr-1")));
    discard_approval_files(d.path(), "apr-1");  // already gone: nothing happens
}

TEST(ApprovalFiles, ListingForAPerson) {
    TempDir d;
    // The queue directory does not exist yet, which counts as an empty queue and not as an error.
    EXPECT_TRUE(list_pending_approvals(d.path(), PendingReader::window)->empty());
    fs::path pending = approval_pending_dir(d.path());
    test::write_file(pending / "apr-b.json", pending_text("apr-b", 7));
    test::write_file(pending / "apr-a.json", pending_text("apr-a", 7));
    test::write_file(pending / "apr-z.json", pending_text("apr-z", 3));
    std::string exact = pending_text("apr-e", 9);
    // Blanks before the closing brace are valid JSON, so the record stays readable while the file
    // grows to exactly 65536 bytes. The next one is padded to 65537 and must drop out for its size
    // alone.
    exact.insert(exact.size() - 1, std::string(65536 - exact.size(), ' '));
    test::write_file(pending / "apr-e.json", exact);
    std::string over = pending_text("apr-o", 9);
    over.insert(over.size() - 1, std::string(65537 - over.size(), ' '));
    test::write_file(pending / "apr-o.json", over);
    // From here on most files must be skipped: an id that differs from the file name, a blank
    // method, two records in one file, a missing time. Only `apr-n`, with its null fields, is
    // still good for the lenient reader.
    test::write_file(pending / "apr-1.json", pending_text("apr-2"));
    test::write_file(pending / "apr-m.json", pending_text("apr-m", 1, " \t"));
    test::write_file(pending / "apr-t.json", pending_text("apr-t") + pending_text("apr-t"));
    test::write_file(
        pending / "apr-n.json",
        R"({"id":"apr-n","method":"m","requestId":null,"hostId":null,"host":null,"createdAt":8})");
    test::write_file(pending / "apr-c.json", R"({"id":"apr-c","method":"m"})");
    // These fail by kind or by name, whatever they contain: a directory, a wrong prefix, an id
    // with nothing after the prefix, an upper-case extension, a temporary name and a symbolic
    // link.
    fs::create_directories(pending / "apr-3.json");
    test::write_file(pending / "APR-1.json", pending_text("APR-1"));
    test::write_file(pending / "apr-.json", pending_text("apr-"));
    test::write_file(pending / "apr-u.JSON", pending_text("apr-u"));
    test::write_file(pending / ".apr-x.json.1-2-0.tmp", pending_text("apr-x"));
    test::write_file(d.path() / "elsewhere.json", pending_text("apr-l"));
    fs::create_symlink(d.path() / "elsewhere.json", pending / "apr-l.json");

    auto window = list_pending_approvals(d.path(), PendingReader::window);
    ASSERT_TRUE(window);
    std::vector<std::string> ids;
    for (const auto& p : *window) ids.push_back(p.id);
    // Oldest first, and equal times are ordered by id: `apr-z` has 3, `apr-a` and `apr-b` share 7,
    // `apr-n` has 8 and `apr-e` has 9.
    EXPECT_EQ(ids, (std::vector<std::string>{"apr-z", "apr-a", "apr-b", "apr-n", "apr-e"}));

    // The command-line client reads like the bridge host: a null host refuses the file.
    auto cli = list_pending_approvals(d.path(), PendingReader::bridge_host);
    ASSERT_TRUE(cli);
    // The five from above without `apr-n`. One refused file does not make the whole listing fail.
    EXPECT_EQ(cli->size(), 4u);
}

TEST(ApprovalFiles, IoErrors) {
    struct Case {
        std::string text;
        std::string code, message;
    } cases[] = {
        {"ENOENT: Approval apr-1 is no longer pending", "not_found",
         "Approval apr-1 is no longer pending"},
        {"not_found: gone", "not_found", "gone"},
        {"EINVAL: Approval reason is longer than 4096 bytes", "validation",
         "Approval reason is longer than 4096 bytes"},
        {"validation: bad", "validation", "bad"},
        {"Could not read approvals /x: No such file (ENOENT)", "not_found",
         "Could not read approvals /x: No such file (ENOENT)"},
        {"Could not commit the approval decision: Permission denied", "internal",
         "Could not commit the approval decision: Permission denied"},
        {"EACCES: denied", "internal", "EACCES: denied"},
    };
    // A known prefix sets the code and is cut from the message. `ENOENT` in brackets at the end
    // also gives `not_found`, but there the text stays whole. Anything else, `EACCES` included,
    // becomes `internal` with its text unchanged.
    for (const auto& c : cases) {
        auto e = approvals_io_error(c.text);
        EXPECT_EQ(e.code, c.code) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_FALSE(e.details);
    }
}

}  // namespace
}  // namespace nrv::agent
