// Deliveries over OpenSSH's sftp-server behind a fault hook: the failures sshd never makes on
// demand (the final move into place refused, the roll-back refused too).
#include "core/wire.hpp"
#include "ground.hpp"
#include "remote_ground.hpp"
#include "transfer/entries.hpp"
#include "transfer/plan.hpp"

using namespace nrv;
using namespace nrv::transfer;
using namespace nrv::transfer::test;
namespace rt = nrv::remotefs::test;

namespace {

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
        auto cl = client;
        g = std::make_unique<StationGround>(
            [cl](const std::string& id) -> asio::awaitable<std::expected<SftpPtr, std::string>> {
                if (id != "conn-fake")
                    co_return std::unexpected(std::string("SSH connection not found"));
                co_return cl;
            },
            rt);
    }
    ~Faulty() { g.reset(); }
};

bool is_rename_from(const rt::Packet& p, std::string_view prefix) {
    if (p.type != sftp::FXP_RENAME) return false;
    return fs::path(rt::first_string(p)).filename().string().starts_with(prefix);
}

}  // namespace

TEST(TransferDelivery, AFailedReplaceRollsBackToTheOldFile) {
    Faulty f;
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
    faults.on_request = [](const rt::Packet& p) -> std::optional<rt::Packet> {
        if (is_rename_from(p, ".nrv-part-"))
            return rt::status_packet(sftp::FX_FAILURE, "no room for it");
        return std::nullopt;
    };
    f.link->set_faults(faults);
    auto plan = f.g->run(plan_send(f.g->station, "conn-fake", f.home.path().string(), {id}));
    ASSERT_TRUE(plan);
    ASSERT_TRUE(execute_send(*f.g->station, (*plan)["planId"],
                             {SendDecision{id, SendAction::overwrite, {}}}));
    f.g->wait_idle();
    std::string target = (f.home.path() / "doc.txt").string();
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(mode_of(target), 0640);
    auto e = f.g->entry(id);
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
    auto plan2 = f.g->run(plan_send(f.g->station, "conn-fake", f.home.path().string(), {id}));
    ASSERT_TRUE(plan2);
    ASSERT_TRUE(execute_send(*f.g->station, (*plan2)["planId"],
                             {SendDecision{id, SendAction::overwrite, {}}}));
    f.g->wait_idle();
    auto e2 = f.g->entry(id);
    EXPECT_EQ(e2["error"]["code"], "EIO");
    std::string message = e2["error"]["message"];
    auto at = message.find("; original retained at ");
    ASSERT_NE(at, std::string::npos) << message;
    EXPECT_EQ(message.substr(0, at),
              "Replace failed for " + target + ": no room for it; rollback failed: stuck");
    std::string backup = message.substr(at + std::string("; original retained at ").size());
    EXPECT_TRUE(fs::path(backup).filename().string().starts_with(".nrv-bak-job-"));
    EXPECT_EQ(read_file(backup), "old content");
    EXPECT_FALSE(fs::exists(target));
}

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
