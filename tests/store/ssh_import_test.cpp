// Preview and import of the user's OpenSSH hosts into saved connections.
#include <gtest/gtest.h>

#include <cstdlib>

#include "store/config_store.hpp"
#include "store/helpers.hpp"
#include "store/ssh_import.hpp"

namespace nrv::store {
namespace {

using test::MemoryBackendScope;
using test::TempDir;

// Gives each test a temporary home and a fresh store. The slot is declared last and so destroyed
// first, before the directories.
class Import : public ::testing::Test {
protected:
    MemoryBackendScope scope;
    TempDir home;
    TempDir data;
    StoreSlot slot;

    void SetUp() override {
        ::unsetenv("USERPROFILE");
        ::unsetenv("USERNAME");
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("USER", "me", 1);
        std::filesystem::create_directories(home / ".ssh");
        slot.set(*ConfigStore::open(data.path()));
    }
    void write_config(const std::string& text) { test::write_file(home / ".ssh/config", text); }
};

// The named aliases are web, Web2, db, zero and long. The rest is there to be skipped, warned
// about or, like port 0 and five hops, refused on import.
const char* CONFIG =
    "Include extra\n"
    "Host *\n"
    "  ServerAliveInterval 30\n"
    "Host web Web2\n"
    "  HostName web.example\n"
    "  User deploy\n"
    "  IdentityFile ~/.ssh/web\n"
    "  LocalForward 8080 localhost:80\n"
    "  LocalForward bad\n"
    "  DynamicForward 1080\n"
    "Host db\n"
    "  HostName db.example\n"
    "  ProxyJump web\n"
    "Match host x\n"
    "Host zero\n"
    "  Port 0\n"
    "Host long\n"
    "  ProxyJump a,b,c,d,e\n";

TEST_F(Import, PreviewListsAliasesWithSummaries) {
    write_config(CONFIG);
    auto p = ssh_config_preview();
    EXPECT_EQ(p["path"], (home.path() / ".ssh/config").string());
    EXPECT_EQ(p["exists"], true);
    EXPECT_EQ(p["warnings"].dump(),
              R"(["Include directives were not expanded","Match blocks were not imported"])");
    // One Host line with two names gives two entries: web, Web2, db, zero and long make 5. "Host
    // *" and the Match block add none, and the preview lists zero and long although importing them
    // fails.
    ASSERT_EQ(p["hosts"].size(), 5u);
    // Port 22 is the default, since web sets none. The forwards counted are 8080 and 1080;
    // "LocalForward bad" has no target and is left out.
    EXPECT_EQ(
        p["hosts"][0].dump(),
        R"({"name":"web","host":"web.example","port":22,"username":"deploy","authType":"key",)"
        R"("hasKey":true,"forwards":2})");
    EXPECT_EQ(p["hosts"][1]["name"], "Web2");
    // db names no IdentityFile and no User, so it falls back to the agent and to USER from the
    // environment.
    EXPECT_EQ(p["hosts"][2]["authType"], "agent");
    EXPECT_EQ(p["hosts"][2]["username"], "me");
    // The key shows up only as hasKey; its path as written in the config must not appear.
    EXPECT_EQ(p.dump().find("~/.ssh/web"), std::string::npos);

    // A missing config is an ordinary answer with exists false, not an error.
    std::filesystem::remove(home / ".ssh/config");
    EXPECT_EQ(ssh_config_preview().dump(), R"({"path":")" + (home.path() / ".ssh/config").string() +
                                               R"(","exists":false,"warnings":[],"hosts":[]})");
    // Patterns and negations name no concrete host, so nothing is left to list.
    write_config("Host *\n  User x\nHost *.lan !a\n");
    EXPECT_TRUE(ssh_config_preview()["hosts"].empty());
}

TEST_F(Import, ImportSavesNewConnectionsInTheGivenOrder) {
    write_config(CONFIG);
    // Lookup ignores case, the saved name keeps the caller's spelling, an unknown name is passed
    // over and a repeated one is saved twice: four names give three connections.
    auto r = ssh_config_import(slot, {"DB", "nothing", "web", "web"});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    const auto& db = (*r)[0];
    EXPECT_EQ(db["name"], "DB");
    EXPECT_EQ(db["host"], "db.example");
    EXPECT_EQ(db["authType"], "agent");
    // The jump alias is resolved through its own Host block, so the hop carries web's real host
    // and key.
    EXPECT_EQ(db["jump"].size(), 1u);
    EXPECT_EQ(db["jump"][0]["host"], "web.example");
    EXPECT_EQ(db["jump"][0]["authType"], "key");
    EXPECT_EQ(db["jump"][0]["privateKeyPath"], (home.path() / ".ssh/web").string());
    const auto& web = (*r)[1];
    EXPECT_EQ(web["authType"], "key");
    EXPECT_EQ(web["forwards"].size(), 2u);
    EXPECT_EQ(web["restoreForwards"], true);
    EXPECT_EQ(web["hostKeyPolicy"], "tofu");
    EXPECT_NE((*r)[1]["id"], (*r)[2]["id"]);
    EXPECT_EQ(scope.backend().size(), 0u);

    // Importing again adds more connections; nothing is matched or replaced.
    ASSERT_TRUE(ssh_config_import(slot, {"web"}));
    EXPECT_EQ(saved_connections(*slot.peek())->size(), 4u);
    EXPECT_EQ(ssh_config_import(slot, {})->dump(), "[]");
}

TEST_F(Import, ReadsTheFileUnderHomeEvenWhenUserProfileIsSet) {
    // A variable of another platform's name must not redirect the import on this one.
    TempDir elsewhere;
    std::filesystem::create_directories(elsewhere / ".ssh");
    test::write_file(elsewhere / ".ssh/config", "Host decoy\n  HostName decoy.example\n");
    ::setenv("USERPROFILE", elsewhere.path().c_str(), 1);
    write_config("Host real\n  HostName real.example\n  IdentityFile ~/.ssh/id\n");
    // The variable is set only around the call and removed before the assertions, since a failed
    // ASSERT leaves the test at once.
    auto p = ssh_config_preview();
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(p["path"], (home.path() / ".ssh/config").string());
    ASSERT_EQ(p["hosts"].size(), 1u);
    EXPECT_EQ(p["hosts"][0]["name"], "real");
    ::setenv("USERPROFILE", elsewhere.path().c_str(), 1);
    auto r = ssh_config_import(slot, {"real"});
    ::unsetenv("USERPROFILE");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["privateKeyPath"], (home.path() / ".ssh/id").string());
}

TEST_F(Import, StopsAtTheFirstFailedSave) {
    write_config(CONFIG);
    // web is saved, zero is refused for port 0 and db is never tried; web stays saved after the
    // error.
    auto r = ssh_config_import(slot, {"web", "zero", "db"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Port must be between 1 and 65535");
    EXPECT_EQ(r.error().code, "validation");
    auto saved = *saved_connections(*slot.peek());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].name, "web");

    // a,b,c,d,e is five hops, one over the limit.
    auto chain = ssh_config_import(slot, {"long"});
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().message, "ProxyJump chain must not exceed 4 hops");
}

}  // namespace
}  // namespace nrv::store
