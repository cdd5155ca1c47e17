// Deliveries and fetches over OpenSSH's sftp-server behind a fault hook: the failures sshd never
// makes on demand (the final move into place refused, the roll-back refused too), and jobs held
// at one request while something is planted at the names their partial files had.
#include <sys/stat.h>
#include <unistd.h>

#include "core/wire.hpp"
#include "remotefs/helpers.hpp"
#include "transfer/entries.hpp"
#include "transfer/helpers.hpp"
#include "transfer/plan.hpp"

using namespace nrv;
using namespace nrv::transfer;
using namespace nrv::transfer::test;
namespace rt = nrv::remotefs::test;

namespace {

// Runs a station against a real SFTP server process through a link that can answer chosen requests
// itself or hold back the server's answers. The delivery tests first fetch a file into the station
// and wait until it is ready, then set the fault or hold, plan a send and execute it. Setting the
// fault that late keeps the fetch out of its reach. The outcome is read from the files on the disk
// and from the entry's status, error and deliveries.
struct Faulty {
    core::Runtime rt{2, 4};
    nrv::testing::TempDir home{"nrv-transfer-faulty"};
    std::shared_ptr<sftp::Client> client;
    std::shared_ptr<rt::SftpServerLink> link;
    std::unique_ptr<StationGround> g;
    Faulty() {
        auto [c, l] = rt::start_client(rt.executor(), home.path());
        client = c;
        link = l;
        // The lookup captures its own shared pointer, so it keeps the client alive without
        // depending on this struct.
        auto cl = client;
        g = std::make_unique<StationGround>(
            [cl](const std::string& id) -> asio::awaitable<std::expected<SftpPtr, std::string>> {
                if (id != "conn-fake")
                    co_return std::unexpected(std::string("SSH connection not found"));
                co_return cl;
            },
            rt);
    }
    // The station goes first, while the link, the client and the runtime it works with still
    // exist.
    ~Faulty() { g.reset(); }
};

// A rename request carries the source path first, so the prefix tells the steps of a replace
// apart: ".nrv-part-" is the final move into place and ".nrv-bak-" the roll-back. Moving the old
// file away to its backup has "doc.txt" as its source and is not matched.
bool is_rename_from(const rt::Packet& p, std::string_view prefix) {
    if (p.type != sftp::FXP_RENAME) return false;
    return fs::path(rt::first_string(p)).filename().string().starts_with(prefix);
}

}  // namespace

TEST(TransferDelivery, AFailedReplaceRollsBackToTheOldFile) {
    Faulty f;
    // The unusual mode shows later that the old file itself came back, and not a new file with the
    // same text.
    write_file(f.home.path() / "doc.txt", "old content", 0640);
    // The entry's cached copy comes from elsewhere with the same name.
    fs::create_directories(f.home.path() / "in");
    write_file(f.home.path() / "in" / "doc.txt", "new content");
    auto added = f.g->run(add_remote_entries(f.g->station, "conn-fake",
                                             {(f.home.path() / "in" / "doc.txt").string()}));
    ASSERT_TRUE(added);
    std::string id = added->added[0].id;
    f.g->wait_entry(id, {"ready"});

    rt::Faults faults;
    // A returned packet is the answer the client gets; nullopt leaves the request to the server.
    faults.on_request = [](const rt::Packet& p) -> std::optional<rt::Packet> {
        if (is_rename_from(p, ".nrv-part-"))
            return rt::status_packet(sftp::FX_FAILURE, "no room for it");
        return std::nullopt;
    };
    f.link->set_faults(faults);
    // The entry is called doc.txt and so is a file in the target directory, so the send needs an
    // overwrite decision.
    auto plan = f.g->run(plan_send(f.g->station, "conn-fake", f.home.path().string(), {id}));
    ASSERT_TRUE(plan);
    ASSERT_TRUE(execute_send(*f.g->station, (*plan)["planId"],
                             {SendDecision{id, SendAction::overwrite, {}}}));
    f.g->wait_idle();
    std::string target = (f.home.path() / "doc.txt").string();
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(mode_of(target), 0640);
    auto e = f.g->entry(id);
    // The cached copy is still good, so the entry stays ready and can be sent again; the failure
    // shows in its error alone, and no delivery is recorded.
    EXPECT_EQ(e["status"], "ready");
    EXPECT_EQ(e["error"]["code"], "sftp");
    EXPECT_EQ(e["error"]["message"], "SFTP replace failed for " + target + ": no room for it");
    EXPECT_TRUE(e["deliveries"].empty());
    for (auto& p : fs::directory_iterator(f.home.path()))
        EXPECT_FALSE(p.path().filename().string().starts_with(".nrv-")) << p.path();

    // The roll-back refused as well: the old file stays at the backup, named in the error.
    faults.on_request = [](const rt::Packet& p) -> std::optional<rt::Packet> {
        if (is_rename_from(p, ".nrv-part-"))
            return rt::status_packet(sftp::FX_FAILURE, "no room for it");
        if (is_rename_from(p, ".nrv-bak-")) return rt::status_packet(sftp::FX_FAILURE, "stuck");
        return std::nullopt;
    };
    f.link->set_faults(faults);
    // The entry is sent from its cached copy once more, without a new fetch.
    auto plan2 = f.g->run(plan_send(f.g->station, "conn-fake", f.home.path().string(), {id}));
    ASSERT_TRUE(plan2);
    ASSERT_TRUE(execute_send(*f.g->station, (*plan2)["planId"],
                             {SendDecision{id, SendAction::overwrite, {}}}));
    f.g->wait_idle();
    auto e2 = f.g->entry(id);
    // The code differs from the first round's "sftp", since now the user has to act to get the old
    // file back.
    EXPECT_EQ(e2["error"]["code"], "EIO");
    std::string message = e2["error"]["message"];
    auto at = message.find("; original retained at ");
    ASSERT_NE(at, std::string::npos) << message;
    EXPECT_EQ(message.substr(0, at),
              "Replace failed for " + target + ": no room for it; rollback failed: stuck");
    // The path is taken from the message itself, which proves that the user can find the old
    // content with what the error says.
    std::string backup = message.substr(at + std::string("; original retained at ").size());
    EXPECT_TRUE(fs::path(backup).filename().string().starts_with(".nrv-bak-job-"));
    EXPECT_EQ(read_file(backup), "old content");
    // The old file was moved away and neither rename to this name went through, so nothing is left
    // here.
    EXPECT_FALSE(fs::exists(target));
}

// Refuses the upload's data instead of its renames, so the send fails before there is a complete
// partial file to move into place.
TEST(TransferDelivery, AWriteFailureLeavesTheTargetAndNoPartFile) {
    Faulty f;
    write_file(f.home.path() / "keep.txt", "old");
    fs::create_directories(f.home.path() / "in");
    write_file(f.home.path() / "in" / "keep.txt", std::string(200000, 'n'));
    auto added = f.g->run(add_remote_entries(f.g->station, "conn-fake",
                                             {(f.home.path() / "in" / "keep.txt").string()}));
    ASSERT_TRUE(added);
    std::string id = added->added[0].id;
    f.g->wait_entry(id, {"ready"});
    rt::Faults faults;
    faults.on_request = [](const rt::Packet& p) -> std::optional<rt::Packet> {
        // Opening and removing files still work, so the station can clear its partial file away
        // after the failure.
        if (p.type == sftp::FXP_WRITE) return rt::status_packet(sftp::FX_FAILURE, "disk full");
        return std::nullopt;
    };
    f.link->set_faults(faults);
    auto plan = f.g->run(plan_send(f.g->station, "conn-fake", f.home.path().string(), {id}));
    ASSERT_TRUE(plan);
    ASSERT_TRUE(execute_send(*f.g->station, (*plan)["planId"],
                             {SendDecision{id, SendAction::overwrite, {}}}));
    f.g->wait_idle();
    EXPECT_EQ(read_file(f.home.path() / "keep.txt"), "old");
    auto e = f.g->entry(id);
    EXPECT_EQ(e["error"]["code"], "sftp");
    EXPECT_TRUE(e["error"]["message"].get<std::string>().starts_with("SFTP write failed for "));
    for (auto& p : fs::directory_iterator(f.home.path()))
        EXPECT_FALSE(p.path().filename().string().starts_with(".nrv-")) << p.path();
}

// ---- What other users plant at the names of partial files ----------------------------------

TEST(TransferDelivery, ALinkAnotherUserPlantedAtThePartNameNeverTakesTheDelivery) {
    Faulty f;
    nrv::files::test::SharedFolder shared;
    // The file a planted link points to; it would be overwritten if the delivery wrote through
    // that link.
    write_file(shared.dir.path() / "precious.txt", "precious");
    fs::create_directories(f.home.path() / "in");
    write_file(f.home.path() / "in" / "doc.txt", "new content");
    auto added = f.g->run(add_remote_entries(f.g->station, "conn-fake",
                                             {(f.home.path() / "in" / "doc.txt").string()}));
    ASSERT_TRUE(added);
    std::string id = added->added[0].id;
    f.g->wait_entry(id, {"ready"});
    write_file(shared.shared / "doc.txt", "old content");

    auto plan = f.g->run(plan_send(f.g->station, "conn-fake", shared.shared.string(), {id}));
    ASSERT_TRUE(plan);
    // The job waits at its first look at the target while the link is planted at the name its
    // partial file had (the job id).
    f.link->hold_answers_to(sftp::FXP_LSTAT);
    // The call returns with the job ids while the job is still held, which gives the test the name
    // to plant before the job gets further.
    auto sent = execute_send(*f.g->station, (*plan)["planId"],
                             {SendDecision{id, SendAction::overwrite, {}}});
    ASSERT_TRUE(sent);
    std::string job = (*sent)["jobIds"][0];
    shared.as_other([&] {
        // Both temporary names are planted, the partial file's and the backup's, as a replace uses
        // one of each kind.
        for (const char* prefix : {".nrv-part-", ".nrv-bak-"})
            if (::symlink((shared.dir.path() / "precious.txt").c_str(),
                          (shared.shared / (prefix + job)).c_str()) != 0)
                return std::string("symlink failed");
        return std::string("ok");
    });
    f.link->release();
    f.g->wait_idle();

    // Three ways to go wrong are excluded: writing through the link, moving the link itself into
    // place, and delivering nothing.
    EXPECT_EQ(read_file(shared.dir.path() / "precious.txt"), "precious");
    EXPECT_FALSE(fs::is_symlink(shared.shared / "doc.txt"));
    EXPECT_EQ(read_file(shared.shared / "doc.txt"), "new content");
    EXPECT_EQ(f.g->entry(id)["deliveries"].size(), 1u);
    // The planted link is still there, so the delivery neither used that name nor removed what it
    // did not make.
    EXPECT_TRUE(fs::is_symlink(shared.shared / (".nrv-part-" + job)));
}

// Does for a fetch what the test above does for a delivery. The danger here is a hang: opening a
// FIFO for writing normally blocks until somebody reads from it.
TEST(TransferFetch, AFifoAtThePartNameNeverStallsTheFetch) {
    Faulty f;
    write_file(f.home.path() / "src.bin", "fetched bytes");
    // The job waits at the open of its source while a FIFO is placed at the name its partial
    // file had (the job id).
    f.link->hold_answers_to(sftp::FXP_OPEN);
    auto added = f.g->run(
        add_remote_entries(f.g->station, "conn-fake", {(f.home.path() / "src.bin").string()}));
    ASSERT_TRUE(added);
    std::string id = added->added[0].id;
    std::string job;
    // Adding returns entries and no job ids, so the id is taken from a jobState event that names
    // this entry.
    ASSERT_TRUE(f.g->log->wait([&](const std::vector<nlohmann::json>& events) {
        for (const auto& e : events)
            if (e["type"] == "jobState" && e["job"]["entryId"] == id) job = e["job"]["id"];
        return !job.empty();
    }));
    const fs::path entry_dir = f.g->dir() / ".nrv-transfer" / "objects" / id;
    // The entry's directory has to exist while the source is still being opened, or there would be
    // nowhere to put the FIFO.
    ASSERT_TRUE(fs::is_directory(entry_dir));
    ASSERT_EQ(::mkfifo((entry_dir / (".nrv-part-" + job)).c_str(), 0600), 0);
    f.link->release();
    // The time limit turns a stalled fetch into a failure. Waiting for "error" as well ends the
    // wait at once if the fetch fails.
    auto e = nrv::files::test::done_within(std::chrono::seconds(20), {entry_dir}, [&] {
        return f.g->wait_entry(id, {"ready", "error"});
    });
    EXPECT_EQ(e["status"], "ready") << e.dump();
    EXPECT_EQ(read_file(entry_dir / e["cacheFile"].get<std::string>()), "fetched bytes");
    // symlink_status looks at the name itself, so this shows that the planted FIFO was left in
    // place.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(entry_dir / (".nrv-part-" + job))));
}
