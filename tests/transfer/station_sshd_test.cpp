// The station over real SSH sessions to OpenSSH's sshd: byte-exact fetches and deliveries, the
// quota boundary, the send decisions, the events in order, cancellation, clear, and the loss
// of one connection.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/encoding.hpp"
#include "remotefs/context.hpp"
#include "ssh/helpers.hpp"
#include "transfer/entries.hpp"
#include "transfer/helpers.hpp"
#include "transfer/opening.hpp"
#include "transfer/plan.hpp"

using namespace nrv;
using namespace nrv::transfer;
using namespace nrv::transfer::test;

namespace {

// Off unless the variable is exactly "1": unset, empty or "true" all keep the short sizes.
bool slow_tests() {
    const char* v = std::getenv("NRV_SLOW_TESTS");
    return v && std::string(v) == "1";
}

// One sshd, one open session to it, a scratch directory the server reads and writes, and a station
// over them. Members are destroyed in reverse order of declaration, so the station goes before the
// session environment it runs on, and the server goes last.
struct Remote {
    std::unique_ptr<nrv::testing::SshdFixture> sshd = nrv::testing::SshdFixture::start();
    ssh::test::Env env;
    nrv::testing::TempDir root{"nrv-transfer-remote"};
    std::string id;
    std::unique_ptr<StationGround> g;

    // A quota of 0 does not mean zero bytes: the tests that leave it out fetch files of many
    // megabytes. A failed login throws, which ends the test before its body uses a half-built
    // fixture.
    explicit Remote(std::uint64_t quota = 0) {
        auto opened = env.open(ssh::test::key_request(*sshd, nrv::testing::KeyKind::ed25519));
        if (!opened) throw std::runtime_error(opened.error());
        id = *opened;
        g = std::make_unique<StationGround>(remotefs::sessions_finder(*env.reg), env.rt, quota);
        // Ties the two sides together: when the registry tears a connection down, the station's
        // jobs on it are ended. The closure keeps its own copy of the station handle, so it does
        // not depend on this object's address.
        env.reg->teardown.end_transfer_jobs = [station = g->station](const std::string& conn) {
            // The jobs are ended inside the call itself; the awaitable returned after it has
            // nothing left to do. That inner lambda captures nothing on purpose, since a
            // coroutine's captures live in the lambda object, which is gone once this statement
            // ends.
            end_connection_jobs(*station, conn);
            return []() -> asio::awaitable<void> { co_return; }();
        };
    }
    ~Remote() {
        // The hook goes first, as it holds the station too: otherwise the reset below would not
        // let go of the last handle, and a session closed during teardown would still call into
        // the station.
        env.reg->teardown.end_transfer_jobs = nullptr;
        g.reset();
    }
    std::string p(const std::string& n) const { return (root.path() / n).string(); }
    // An empty conn stands for the fixture's own session. An error of the whole call is recorded
    // as a test failure and gives an empty result, so callers check the sizes before they index; a
    // refused path is no such error and comes back in rejected.
    AddResult add(std::vector<std::string> paths, const std::string& conn = {}) {
        auto r = g->run(add_remote_entries(g->station, conn.empty() ? id : conn, std::move(paths)));
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : AddResult{};
    }
    // Goes through text to turn the station's reply into a plain json value the tests can index. A
    // failed plan is recorded and gives a null value.
    nlohmann::json plan(const std::string& dir, std::vector<std::string> ids) {
        auto r = g->run(plan_send(g->station, id, dir, std::move(ids)));
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? nlohmann::json::parse(r->dump()) : nlohmann::json();
    }
    // Hands errors back instead of recording them, because several tests expect a refusal. Success
    // means the plan was accepted and its jobs created; the files arrive later, so callers wait
    // for batchDone before they look at the target.
    std::expected<nlohmann::json, std::string> execute(const std::string& plan_id,
                                                       std::vector<SendDecision> d) {
        auto r = execute_send(*g->station, plan_id, d);
        if (!r) return std::unexpected(r.error());
        return nlohmann::json::parse(r->dump());
    }
};

// Without a name, a rename takes the name the plan suggested.
SendDecision decide(std::string id, SendAction a, std::optional<std::string> name = {}) {
    return SendDecision{std::move(id), a, std::move(name)};
}

// Holds the connection's job lock: a job added meanwhile waits until the guard is let go.
core::AsyncMutex::Guard hold_connection_jobs(Remote& r) {
    // The fresh lock replaces whatever stood under this connection's id. A job already holding the
    // old one would not be kept out, so call this while the connection has no job running, and
    // before the add that is to wait.
    auto lock = std::make_shared<core::AsyncMutex>();
    {
        // The map's own mutex is held for the swap alone and released before the wait below, so
        // other users of the map are not blocked by it.
        std::lock_guard lk(r.g->station->conn_locks_mu);
        r.g->station->conn_locks[r.id] = lock;
    }
    return core::block_on(r.env.rt.executor(), lock->lock());
}

}  // namespace

TEST(TransferOverSsh, FetchAndDeliverAreByteExact) {
    Remote r;
    // The short size is 50331648 + 12345 = 50343993 bytes. Being odd, it is no multiple of an even
    // block size, so the copy has to handle a short last block.
    std::uint64_t size = slow_tests() ? (1ull << 30) : (48ull << 20) + 12345;
    std::string sum = write_pattern_file(r.root.path() / "big.bin", size, 7);
    auto added = r.add({r.p("big.bin")});
    ASSERT_EQ(added.added.size(), 1u);
    std::string eid = added.added[0].id;
    auto e = r.g->wait_entry(eid, {"ready", "error"}, std::chrono::minutes(10));
    ASSERT_EQ(e["status"], "ready") << e.dump();
    EXPECT_EQ(e["size"], size);
    EXPECT_EQ(file_sha256(cache_file_path(r.g->dir(), eid, "big.bin")), sum);
    // With the source gone, the delivery below can take its bytes from the station's cached copy
    // alone.
    fs::remove(r.root.path() / "big.bin");

    fs::create_directories(r.root.path() / "out");
    auto plan = r.plan(r.p("out"), {eid});
    // No decision is needed here: the target folder is empty, so the name is free and the entry is
    // simply sent.
    auto done = r.execute(plan["planId"], {});
    ASSERT_TRUE(done) << done.error();
    r.g->log->wait([&](const auto& ev) { return !ev.empty() && ev.back()["type"] == "batchDone"; },
                   std::chrono::minutes(10));
    EXPECT_EQ(file_sha256(r.root.path() / "out" / "big.bin"), sum);
    auto after = r.g->entry(eid);
    ASSERT_EQ(after["deliveries"].size(), 1u);
    EXPECT_EQ(after["deliveries"][0]["targetPath"], r.p("out") + "/big.bin");
    EXPECT_EQ(after["deliveries"][0]["connectionId"], r.id);
}

TEST(TransferOverSsh, ManySmallFilesRoundTrip) {
    Remote r;
    std::size_t n = 2000;
    fs::create_directories(r.root.path() / "set");
    fs::create_directories(r.root.path() / "back");
    std::vector<std::string> paths;
    std::map<std::string, std::string> sums;
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = "f" + std::to_string(i) + ".dat";
        // Lengths run from 2048 to 2054 and the pattern argument changes with each file. Sums are
        // kept by name, so contents that end up under the wrong name are caught as well as damaged
        // ones.
        std::string bytes = pattern(2048 + i % 7, static_cast<unsigned>(i));
        write_file(r.root.path() / "set" / name, bytes);
        sums[name] = core::sha256_hex(bytes);
        paths.push_back(r.p("set/" + name));
    }
    auto added = r.add(paths);
    ASSERT_EQ(added.added.size(), n);
    std::vector<std::string> ids;
    for (auto& e : added.added) ids.push_back(e.id);
    // Planning waits until each entry is ready; the first one that ends in error stops the test
    // here.
    for (auto& id : ids) ASSERT_EQ(r.g->wait_entry(id, {"ready", "error"})["status"], "ready");
    auto plan = r.plan(r.p("back"), ids);
    ASSERT_EQ(plan["items"].size(), n);
    auto done = r.execute(plan["planId"], {});
    ASSERT_TRUE(done) << done.error();
    std::string batch = (*done)["batchId"];
    // The batch id ties the event to this execution, and the empty check comes first because
    // back() on an empty list is undefined.
    ASSERT_TRUE(r.g->log->wait(
        [&](const auto& ev) {
            return !ev.empty() && ev.back()["type"] == "batchDone" && ev.back()["batchId"] == batch;
        },
        std::chrono::minutes(5)));
    EXPECT_EQ(r.g->log->events().back()["succeeded"], n);
    for (auto& [name, sum] : sums)
        ASSERT_EQ(core::sha256_hex(read_file(r.root.path() / "back" / name)), sum) << name;
}

TEST(TransferOverSsh, QuotaBoundaryAndARemoteFileThatGrows) {
    Remote r(1000);
    write_file(r.root.path() / "exact", std::string(1000, 'x'));
    write_file(r.root.path() / "over", std::string(1001, 'y'));
    // The file that is too big comes first, to show that its refusal takes up no room: the
    // 1000-byte file after it still fits. The limit is inclusive, so 1000 of 1000 passes and 1001
    // does not.
    auto a = r.add({r.p("over"), r.p("exact")});
    ASSERT_EQ(a.rejected.size(), 1u);
    EXPECT_EQ(a.rejected[0].path, r.p("over"));
    EXPECT_EQ(a.rejected[0].error.code, "EQUOTA");
    EXPECT_EQ(a.rejected[0].error.message,
              "size=1001 used=0 staging=0 quota=1000 (transfer station quota exceeded)");
    ASSERT_EQ(a.added.size(), 1u);
    EXPECT_EQ(r.g->wait_entry(a.added[0].id, {"ready", "error"})["status"], "ready");
    // Removing the entry gives its 1000 bytes back; the used=0 expected further down relies on
    // this.
    ASSERT_TRUE(remove_entry_files(*r.g->station, a.added[0].id));

    // Added at 10 bytes, grown to 4 MiB before its fetch: refused during the copy, nothing left.
    write_file(r.root.path() / "grows", std::string(10, 'g'));
    auto b = r.add({r.p("grows")});
    ASSERT_EQ(b.added.size(), 1u);
    std::string bid = b.added[0].id;
    // This first fetch must be over before the lock is swapped below, or it could run under the
    // old lock. The entry is then removed so that the next add starts from an empty station.
    r.g->wait_entry(bid, {"ready", "error"});
    ASSERT_TRUE(remove_entry_files(*r.g->station, bid));
    // The fetch waits for its connection's lock while the file grows.
    auto held = hold_connection_jobs(r);
    auto c = r.add({r.p("grows")});
    ASSERT_EQ(c.added.size(), 1u);
    // The entry was accepted at 10 bytes; the file now has 4194304, far over the quota of 1000.
    // The check made when adding cannot see this, so the copy has to enforce the limit itself.
    write_file(r.root.path() / "grows", std::string(4 << 20, 'G'));
    held.release();
    auto ce = r.g->wait_entry(c.added[0].id, {"ready", "error"});
    EXPECT_EQ(ce["status"], "error");
    EXPECT_EQ(ce["error"]["code"], "EQUOTA");
    // Only the end of the message is compared, which leaves the reported size open.
    EXPECT_TRUE(ce["error"]["message"].get<std::string>().ends_with(
        "used=0 staging=0 quota=1000 (transfer station quota exceeded)"))
        << ce.dump();
    // A refused copy must take its partial file with it, or space would be used that no entry
    // accounts for.
    for (auto& f : fs::recursive_directory_iterator(objects_dir_path(r.g->dir())))
        EXPECT_FALSE(f.path().filename().string().starts_with(".nrv-part-")) << f.path();
    // The failed entry is still listed, and the size it records must not exceed the quota either.
    EXPECT_LE(r.g->snapshot()["entries"][0]["size"].get<std::uint64_t>(), 1000u);
}

// A file that was small when added is read whole in memory; one that has grown past what that
// read holds by its fetch is read again as a stream, and its copy is whole either way.
TEST(TransferOverSsh, AFileThatGrewPastTheSmallReadIsFetchedWholeAsAStream) {
    Remote r;
    write_file(r.root.path() / "grows", std::string(10, 'g'));
    // The lock is taken before the add, so the fetch cannot read the 10-byte version before the
    // file is rewritten.
    auto held = hold_connection_jobs(r);
    auto a = r.add({r.p("grows")});
    ASSERT_EQ(a.added.size(), 1u);
    EXPECT_EQ(a.added[0].size, 10u);
    // Grows the file from 10 to 3145728 bytes after the station has noted its size.
    const std::string sum = write_pattern_file(r.root.path() / "grows", 3u << 20, 5);
    held.release();
    auto e = r.g->wait_entry(a.added[0].id, {"ready", "error"});
    ASSERT_EQ(e["status"], "ready") << e.dump();
    // The entry now reports the size actually fetched, not the 10 bytes noted when it was added.
    EXPECT_EQ(e["size"], 3u << 20);
    EXPECT_EQ(file_sha256(cache_file_path(r.g->dir(), a.added[0].id, "grows")), sum);
}

TEST(TransferOverSsh, SendDecisionsPerEntry) {
    Remote r;
    for (const char* n :
         {"absent.txt", "kept.txt", "over.txt", "renamed.txt", "typed.txt", "dir.txt", "link.txt"})
        write_file(r.root.path() / n, std::string("new ") + n);
    std::vector<std::string> paths;
    for (const char* n :
         {"absent.txt", "kept.txt", "over.txt", "renamed.txt", "typed.txt", "dir.txt", "link.txt"})
        paths.push_back(r.p(n));
    auto added = r.add(paths);
    ASSERT_EQ(added.added.size(), 7u);
    std::map<std::string, std::string> id;
    // Ids are looked up by name from here on, so the test does not lean on the order in which
    // entries were added.
    for (auto& e : added.added) {
        id[e.name] = e.id;
        r.g->wait_entry(e.id, {"ready"});
    }
    fs::path out = r.root.path() / "target";
    fs::create_directories(out);
    write_file(out / "kept.txt", "old kept");
    write_file(out / "over.txt", "old over", 0600);
    write_file(out / "renamed.txt", "old renamed");
    // Takes the first free-looking alternative, so the suggestion for renamed.txt has to move on
    // to "renamed (2).txt".
    write_file(out / "renamed (1).txt", "taken");
    write_file(out / "typed.txt", "old typed");
    fs::create_directories(out / "dir.txt");
    write_file(out / "elsewhere", "link target");
    // The link points at a file in the same folder, so a write that followed it would show up as
    // changed content in "elsewhere".
    fs::create_symlink(out / "elsewhere", out / "link.txt");

    // Two things are folded here: the trailing "//./" is dropped from the target folder, and the
    // second absent.txt id is merged with the first, so eight ids give seven items.
    auto plan = r.plan(out.string() + "//./",
                       {id["absent.txt"], id["kept.txt"], id["over.txt"], id["renamed.txt"],
                        id["typed.txt"], id["dir.txt"], id["link.txt"], id["absent.txt"]});
    EXPECT_EQ(plan["targetDir"], out.string());
    auto items = plan["items"];
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[0]["exists"], false);
    EXPECT_TRUE(items[0]["kind"].is_null());
    // A suggestion is made even where the name is free, so a rename can be chosen for an entry
    // without a conflict.
    EXPECT_EQ(items[0]["suggestedName"], "absent (1).txt");
    EXPECT_EQ(items[3]["suggestedName"], "renamed (2).txt");
    EXPECT_EQ(items[5]["kind"], "dir");
    EXPECT_EQ(items[5]["overwriteAllowed"], false);
    EXPECT_EQ(items[6]["kind"], "symlink");
    EXPECT_EQ(items[6]["overwriteAllowed"], true);

    // Overwriting a directory fails the whole execution and leaves the plan usable.
    std::vector<SendDecision> d = {
        decide(id["over.txt"], SendAction::overwrite),
        decide(id["renamed.txt"], SendAction::rename, "  "),
        decide(id["typed.txt"], SendAction::rename, std::string("x:y.txt")),
        decide(id["dir.txt"], SendAction::overwrite),
        decide(id["link.txt"], SendAction::overwrite)};
    // The directory is the fourth decision, after three valid ones, yet none of those is carried
    // out: decisions are checked as a whole before jobs are made.
    EXPECT_EQ(r.execute(plan["planId"], d).error(),
              "EEXIST: A directory or special file cannot be replaced by an upload");
    // An id outside the plan is refused even when the decision is a harmless skip, and the plan
    // survives this error too.
    EXPECT_EQ(r.execute(plan["planId"], {decide("entry-9-9", SendAction::skip)}).error(),
              "EINVAL: Decision for unknown entry entry-9-9");
    // The skip set here is overridden by the rename appended next, so dir.txt is sent under its
    // suggested name.
    d[3] = decide(id["dir.txt"], SendAction::skip);
    d.push_back(
        decide(id["dir.txt"], SendAction::rename));  // a later decision replaces an earlier one
    auto done = r.execute(plan["planId"], d);
    ASSERT_TRUE(done) << done.error();
    // Six of seven: absent.txt goes without a decision because its name is free, and five entries
    // have an overwrite or a rename. kept.txt exists and has no decision, so it is skipped.
    EXPECT_EQ((*done)["jobIds"].size(), 6u);
    // A successful execution uses the plan up; the same id cannot start a second batch.
    EXPECT_EQ(r.execute(plan["planId"], {}).error(),
              "ENOENT: Send plan not found or already executed");
    std::string batch = (*done)["batchId"];
    ASSERT_TRUE(r.g->log->wait([&](const auto& ev) { return ev.back()["type"] == "batchDone"; }));
    auto last = r.g->log->events().back();
    EXPECT_EQ(last["batchId"], batch);
    EXPECT_EQ(last["succeeded"], 6);
    EXPECT_EQ(last["skipped"], 1);

    EXPECT_EQ(read_file(out / "absent.txt"), "new absent.txt");
    EXPECT_EQ(read_file(out / "kept.txt"), "old kept");
    EXPECT_EQ(read_file(out / "over.txt"), "new over.txt");
    EXPECT_EQ(mode_of(out / "over.txt"), 0600);  // the replaced file's mode stays
    EXPECT_EQ(read_file(out / "renamed.txt"), "old renamed");
    // The blank name "  " counts as no name, so the suggested one is used.
    EXPECT_EQ(read_file(out / "renamed (2).txt"), "new renamed.txt");
    // The colon in the typed name "x:y.txt" is replaced by an underscore before the file is
    // written.
    EXPECT_EQ(read_file(out / "x_y.txt"), "new typed.txt");
    EXPECT_EQ(read_file(out / "dir (1).txt"), "new dir.txt");
    EXPECT_TRUE(fs::is_directory(out / "dir.txt"));
    // symlink_status looks at the link itself, where a plain status would follow it: the overwrite
    // has put a regular file in the link's place.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(out / "link.txt")));
    EXPECT_EQ(read_file(out / "link.txt"), "new link.txt");
    EXPECT_EQ(read_file(out / "elsewhere"), "link target");  // never written through the link
    // Temporary names start with ".nrv-"; none may stay behind in the user's folder once the batch
    // is over.
    for (auto& f : fs::directory_iterator(out))
        EXPECT_FALSE(f.path().filename().string().starts_with(".nrv-")) << f.path();

    // Everything skipped: no job, one batchDone at once.
    auto again = r.plan(out.string(), {id["kept.txt"]});
    auto none = r.execute(again["planId"], {});
    ASSERT_TRUE(none);
    EXPECT_TRUE((*none)["jobIds"].empty());
    // Read without waiting: with no job to run, the event is already in the log when execute
    // returns.
    auto ev = r.g->log->events().back();
    EXPECT_EQ(ev["type"], "batchDone");
    EXPECT_EQ(ev["skipped"], 1);
    EXPECT_EQ(ev["succeeded"], 0);
}

TEST(TransferOverSsh, EventsComeInTheOrderOfTheChanges) {
    Remote r;
    // The first file is large enough to be copied in several steps, the second a mere 5 bytes; the
    // checks below allow for any number of progress events.
    write_file(r.root.path() / "a", pattern(300000, 1));
    write_file(r.root.path() / "b", pattern(5, 2));
    auto added = r.add({r.p("a"), r.p("b")});
    ASSERT_EQ(added.added.size(), 2u);
    std::string a = added.added[0].id, b = added.added[1].id;
    r.g->wait_entry(a, {"ready"});
    r.g->wait_entry(b, {"ready"});
    auto fetch_a = r.g->log->types(a);
    ASSERT_GE(fetch_a.size(), 4u);
    EXPECT_EQ(fetch_a.front(), "entryUpdated");          // added, fetching
    EXPECT_EQ(fetch_a[1], "jobState");                   // queued
    EXPECT_EQ(fetch_a[2], "jobState");                   // running
    EXPECT_EQ(fetch_a[fetch_a.size() - 2], "jobState");  // done
    EXPECT_EQ(fetch_a.back(), "entryUpdated");           // ready
    // Covers what lies between "running" at index 2 and "done" at the second to last place. With 7
    // events it checks 3 and 4; with 5 it has nothing to check.
    for (std::size_t i = 3; i + 2 < fetch_a.size(); ++i) EXPECT_EQ(fetch_a[i], "jobProgress");

    fs::create_directories(r.root.path() / "to");
    // Marks where the fetch events end. It is taken before the plan, so the sequence below also
    // shows that planning itself logs nothing.
    std::size_t before = r.g->log->events().size();
    auto plan = r.plan(r.p("to"), {a, b});
    auto done = r.execute(plan["planId"], {});
    ASSERT_TRUE(done);
    ASSERT_TRUE(r.g->log->wait([&](const auto& ev) { return ev.back()["type"] == "batchDone"; }));
    auto all = r.g->log->events();
    std::vector<std::string> seq;
    for (std::size_t i = before; i < all.size(); ++i) {
        std::string t = all[i]["type"];
        // How many progress events come depends on timing, so they are left out and the rest can
        // be compared exactly.
        if (t == "jobProgress") continue;
        if (t == "jobState") t += ":" + all[i]["job"]["state"].get<std::string>();
        if (t == "entryUpdated") t += ":" + all[i]["entry"]["status"].get<std::string>();
        seq.push_back(t);
    }
    std::vector<std::string> want = {
        "jobState:queued", "jobState:queued",    "jobState:running", "entryUpdated:sending",
        "jobState:done",   "entryUpdated:ready", "jobState:running", "entryUpdated:sending",
        "jobState:done",   "entryUpdated:ready", "batchDone"};
    // Both jobs are queued up front, then run one after the other on the connection: the second
    // starts after the first entry is back to ready. batchDone closes the list.
    EXPECT_EQ(seq, want);
}

TEST(TransferOverSsh, CancelClearAndTheLossOfOneConnection) {
    Remote r;
    // Sparse, so it costs no disk on the host; it takes long enough to be stopped midway.
    {
        std::FILE* f = std::fopen((r.root.path() / "huge").c_str(), "w");
        // 4ll keeps the shift in 64 bits; 4 << 30 does not fit in a 32-bit int.
        ASSERT_EQ(::ftruncate(::fileno(f), 4ll << 30), 0);
        std::fclose(f);
    }
    write_file(r.root.path() / "small", "small");
    auto added = r.add({r.p("huge")});
    std::string hid = added.added[0].id;
    // Waits for a first progress event, so that the cancel below meets a copy under way and not a
    // job still in the queue.
    ASSERT_TRUE(r.g->log->wait([&](const auto& ev) {
        for (auto& e : ev)
            if (e["type"] == "jobProgress" && e["job"]["entryId"] == hid) return true;
        return false;
    }));
    std::string job = r.g->snapshot()["jobs"][0]["id"];
    EXPECT_EQ(
        cancel_transfer_job(*r.g->station, job, transfer_error("cancelled", "Transfer cancelled")),
        true);
    // The second call finds the job already cancelled and reports that it changed nothing.
    EXPECT_EQ(
        cancel_transfer_job(*r.g->station, job, transfer_error("cancelled", "Transfer cancelled")),
        false);
    // Cancelling only asks the copy to stop. The entry's final state and the removal of its
    // partial file are checked once the station is idle.
    r.g->wait_idle();
    auto e = r.g->entry(hid);
    EXPECT_EQ(e["status"], "error");
    EXPECT_EQ(e["error"]["code"], "cancelled");
    for (auto& f : fs::recursive_directory_iterator(objects_dir_path(r.g->dir())))
        EXPECT_FALSE(f.path().filename().string().starts_with(".nrv-part-")) << f.path();

    // Two connections: closing one fails its jobs only.
    auto other = r.env.open(ssh::test::key_request(*r.sshd, nrv::testing::KeyKind::ed25519));
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(r.g->run(retry_fetch(r.g->station, hid)));
    // Looks at the newest event, not the whole log: the log still holds progress of the cancelled
    // fetch of this same entry, which would satisfy a full search at once.
    ASSERT_TRUE(r.g->log->wait([&](const auto& ev) {
        return ev.back()["type"] == "jobProgress" && ev.back()["job"]["entryId"] == hid;
    }));
    auto small = r.add({r.p("small")}, *other);
    // Closing runs the teardown hook set in the constructor, which fails the jobs of this
    // connection while the small fetch goes on over the other one.
    ASSERT_TRUE(r.env.close(r.id));
    r.g->wait_idle();
    auto lost = r.g->entry(hid);
    EXPECT_EQ(lost["status"], "error");
    EXPECT_EQ(lost["error"]["code"], "sftp");
    EXPECT_EQ(lost["error"]["message"], "SSH connection " + r.id + " closed during transfer");
    EXPECT_EQ(r.g->entry(small.added[0].id)["status"], "ready");

    // Clear with a running job: it is cancelled by the clear, then everything goes.
    ASSERT_TRUE(r.g->run(retry_fetch(r.g->station, hid)).error().starts_with("not_found: "));
    // From here the fixture's default connection is the one still open.
    r.id = *other;
    // The same path added again makes a new entry next to the failed one.
    auto huge2 = r.add({r.p("huge")});
    ASSERT_TRUE(r.g->log->wait([&](const auto& ev) {
        return ev.back()["type"] == "jobProgress" &&
               ev.back()["job"]["entryId"] == huge2.added[0].id;
    }));
    // Without the flag a running job blocks the clear; with it, the job is cancelled first.
    EXPECT_EQ(r.g->run(clear_station(r.g->station, false)).error().substr(0, 6), "EBUSY:");
    auto cleared = r.g->run(clear_station(r.g->station, true));
    ASSERT_TRUE(cleared) << cleared.error();
    // Three entries: the failed huge one, the small one and the huge one just added.
    EXPECT_EQ(*cleared, 3u);
    bool cancelled_by_clear = false;
    for (auto& ev : r.g->log->events())
        if (ev["type"] == "jobState" && ev["job"]["entryId"] == huge2.added[0].id &&
            ev["job"]["state"] == "cancelled")
            cancelled_by_clear = ev["job"]["error"]["message"] == "Transfer cancelled by clear";
    EXPECT_TRUE(cancelled_by_clear);
    // The cancelled state is logged before this event, so a listener sees the job end before the
    // station is emptied.
    EXPECT_EQ(r.g->log->events().back()["type"], "cleared");
    EXPECT_TRUE(fs::is_empty(objects_dir_path(r.g->dir())));
}

TEST(TransferOverSsh, RemotePathsWithANulByteNeverReachTheServer) {
    Remote r;
    write_file(r.root.path() / "a", "kept");
    auto find = remotefs::sessions_finder(*r.env.reg);
    // Keeps the session in hand so that it can be compared with the one found after the refusals.
    auto before = r.env.run(find(r.id));
    ASSERT_TRUE(before) << before.error();
    // The NUL is added as a one-character string, since a literal would be cut short at it. Read
    // as a C string, this path would end at "a", a file that does exist, so a missing check would
    // fetch the wrong file instead of failing.
    auto added = r.add({r.p("a") + std::string(1, '\0') + "b"});
    ASSERT_EQ(added.rejected.size(), 1u);
    EXPECT_EQ(added.rejected[0].error.code, "EINVAL");
    EXPECT_EQ(added.rejected[0].error.message, "Path must not contain a NUL byte");
    // The entry id "x" was never added, yet the error is about the path: the path is checked
    // first.
    auto planned =
        r.g->run(plan_send(r.g->station, r.id, r.p("out") + std::string(1, '\0'), {"x"}));
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), "EINVAL: Remote path must not contain a NUL byte");
    // The same session serves on.
    auto after = r.env.run(find(r.id));
    ASSERT_TRUE(after);
    // Same session and still open, so the refusals did not cost the connection; the add below then
    // uses it.
    EXPECT_EQ(*after, *before);
    EXPECT_FALSE((*after)->is_closed());
    EXPECT_EQ(r.add({r.p("a")}).added.size(), 1u);
}

TEST(TransferOverSsh, APathThatAlsoNamesALookAlikeIsNeitherFetchedNorDeliveredInto) {
    Remote r;
    // A lone 0xFF byte is never valid UTF-8, while EF BF BD encodes U+FFFD, the character put in
    // place of invalid bytes. Decoded that way both names read the same. The letter after each
    // escape must not be a hex digit, or it would become part of the escape.
    const std::string raw = "bad\xFFname", real = "bad\xEF\xBF\xBDname";
    const auto refusal = [](const std::string& path) {
        return path +
               " cannot be told apart from an entry whose name is not valid UTF-8 and reads the "
               "same; rename that entry with another tool first";
    };
    write_file(r.root.path() / raw, "raw");
    write_file(r.root.path() / real, "real");
    // The path asked for is itself valid and exists; it is refused because its neighbour reads the
    // same.
    auto added = r.add({r.p(real)});
    ASSERT_EQ(added.rejected.size(), 1u);
    EXPECT_TRUE(added.added.empty());
    EXPECT_EQ(added.rejected[0].error.code, "EINVAL");
    EXPECT_EQ(added.rejected[0].error.message, refusal(r.p(real)));

    // A folder under one text with another: nothing is planned into either.
    fs::create_directory(r.root.path() / ("dir" + raw));
    fs::create_directory(r.root.path() / ("dir" + real));
    write_file(r.root.path() / "plain", "plain");
    // A file with an unambiguous name in the same folder is still accepted, so the refusal is tied
    // to the path and not to the folder's contents.
    auto ok = r.add({r.p("plain")});
    ASSERT_EQ(ok.added.size(), 1u);
    const std::string eid = ok.added[0].id;
    ASSERT_EQ(r.g->wait_entry(eid, {"ready", "error"})["status"], "ready");
    auto planned = r.g->run(plan_send(r.g->station, r.id, r.p("dir" + real), {eid}));
    ASSERT_FALSE(planned);
    // The message names the full target path, although the clash lies in its parent folder and not
    // in "plain".
    EXPECT_EQ(planned.error(), "EINVAL: " + refusal(r.p("dir" + real + "/plain")));
    EXPECT_TRUE(fs::is_empty(r.root.path() / ("dir" + raw)));
    EXPECT_TRUE(fs::is_empty(r.root.path() / ("dir" + real)));
}
