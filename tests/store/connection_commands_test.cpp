// Listing, saved forwards, the restore flag and connection deletion with its roll-back.
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "fixtures/file_faults.hpp"
#include "store/config_store.hpp"
#include "store/connection_commands.hpp"
#include "store/connection_save.hpp"
#include "store/helpers.hpp"
#include "store/secrets.hpp"

namespace nrv::store {
namespace {

using platform::CredentialError;
using Op = platform::MemoryCredentialBackend::Op;
using test::MemoryBackendScope;
using test::TempDir;

// The credential scope is declared first, so the memory backend is in place before the store opens
// and goes away after the store is released. Secrets saved by a test stay out of the user's real
// keyring.
class Commands : public ::testing::Test {
protected:
    MemoryBackendScope scope;
    TempDir dir;
    StoreSlot slot;
    // The same object that the slot holds. Checks made through it see the memory copy, while the
    // commands under test go through the slot.
    std::shared_ptr<ConfigStore> store;

    void SetUp() override {
        store = *ConfigStore::open(dir.path());
        slot.set(store);
    }
    // Saves under the given id, leaving port, login type and host key policy at the input
    // defaults. An EXPECT alone would not stop a failed save, so this is only for inputs that must
    // be accepted.
    ConnectionProfile save(const std::string& id, std::vector<JumpHostInput> jump = {},
                           std::optional<std::string> password = std::nullopt) {
        ConnectionInput in;
        in.id = id;
        in.host = "h";
        in.username = "u";
        in.jump = std::move(jump);
        in.password = std::move(password);
        auto r = save_connection(*store, in);
        EXPECT_TRUE(r) << r.error();
        return *r;
    }
    // Takes the full credential name and returns nullopt when nothing is stored there, so
    // EXPECT_FALSE on the result means the secret is absent.
    std::optional<std::string> secret(const std::string& name) { return scope.user_value(name); }
};

// User "j" and the default port 22 are fixed here because tests rebuild the hop's secret id from
// host, user and port. Changing either one breaks those lookups.
JumpHostInput hop(std::string host, std::optional<std::string> password = std::nullopt) {
    JumpHostInput h;
    h.host = std::move(host);
    h.username = "j";
    h.auth_type = "agent";
    h.password = std::move(password);
    return h;
}

TEST_F(Commands, ListingIsTheStoredOrderInTheInterfaceForm) {
    // With no profiles the result is an empty array, not null.
    EXPECT_EQ(connections_list(slot)->dump(), "[]");
    // Saved as "b" then "a" so that a listing sorted by id would fail.
    save("b");
    save("a");
    auto list = connections_list(slot);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["id"], "b");
    // The empty name is filled in from user, host and port as u@h:22. Secrets show up only as the
    // three has-flags, and the comparison of the whole text would expose an added field or a
    // changed key order.
    EXPECT_EQ(
        (*list)[1].dump(),
        R"({"id":"a","name":"u@h:22","host":"h","port":22,"username":"u","authType":"password",)"
        R"("privateKeyPath":"","agent":"","hostKeyPolicy":"tofu","homeDir":"","jump":[],)"
        R"("restoreForwards":true,"forwards":[],"hasPassword":false,"hasPassphrase":false,)"
        R"("hasPrivateKey":false})");
}

TEST_F(Commands, ForwardsSaveValidatesThenReplaces) {
    save("c1");
    // The dynamic forward has an empty bind host, port 0 and no destination, yet passes, because
    // those fields are required only of the other types.
    const ForwardDefinition local{"fwd-1", "local", "127.0.0.1", 8080, "db", 5432, "g"};
    const ForwardDefinition dynamic{"fwd-2", "dynamic", "", 0, "", 0, ""};
    auto r = forwards_save(slot, "c1", {local, dynamic});
    ASSERT_TRUE(r);
    EXPECT_EQ(
        r->dump(),
        R"([{"id":"fwd-1","type":"local","bindHost":"127.0.0.1","bindPort":8080,"destHost":"db",)"
        R"("destPort":5432,"group":"g"},{"id":"fwd-2","type":"dynamic","bindHost":"","bindPort":0,)"
        R"("destHost":"","destPort":0,"group":""}])");
    EXPECT_EQ(saved_connections(*store)->at(0).forwards.size(), 2u);

    // An invalid forward is reported even for an unknown id; a valid list for one is not found.
    ForwardDefinition bad = local;
    bad.dest_port = 0;
    // Both the forward and the id are wrong here; getting the forward error shows that validation
    // comes before the lookup.
    auto invalid = forwards_save(slot, "nope", {bad});
    EXPECT_EQ(invalid.error().message, "Forward destination host and port are required");
    auto unknown = forwards_save(slot, "nope", {local});
    EXPECT_EQ(unknown.error().message, "Connection not found: nope");
    EXPECT_EQ(unknown.error().code, "internal");

    // An empty list is a valid replacement, and is how a profile's forwards are cleared.
    EXPECT_EQ(forwards_save(slot, "c1", {})->dump(), "[]");
    EXPECT_TRUE(saved_connections(*store)->at(0).forwards.empty());
}

TEST_F(Commands, RestoreFlag) {
    save("c1");
    auto before = test::read_file(dir / "config.json");
    EXPECT_EQ(*connection_set_restore_forwards(slot, "c1", true), true);
    // The result is true although the flag is set to false: it reports that the profile was found,
    // not the flag's new value.
    EXPECT_EQ(*connection_set_restore_forwards(slot, "c1", false), true);
    EXPECT_FALSE(saved_connections(*store)->at(0).restore_forwards);
    EXPECT_EQ(connection_set_restore_forwards(slot, "zz", true).error().message,
              "Connection not found: zz");
}

class Delete : public Commands {
protected:
    core::Runtime runtime{1, 1};
    std::vector<std::string> closed;

    // The default answer from the close step is "not found", which deletion must take as success
    // because a saved connection need not be open. An empty string stands for a close that worked,
    // and other text for a real failure.
    std::expected<nlohmann::ordered_json, core::ApiError> run(
        const std::string& id, std::string close_error = std::string(SSH_CONNECTION_NOT_FOUND)) {
        // A lambda coroutine reads its captures through the closure object, so that object has to
        // outlive the coroutine. block_on keeps this frame, and `close` with it, alive until the
        // deletion has finished.
        CloseConnection close =
            [this,
             close_error](std::string cid) -> asio::awaitable<std::expected<void, std::string>> {
            closed.push_back(cid);
            if (close_error.empty()) co_return std::expected<void, std::string>{};
            co_return std::unexpected(close_error);
        };
        return core::block_on(runtime.executor(), connection_delete(runtime, slot, close, id));
    }
};

TEST_F(Delete, RemovesProfileSessionsEntryAndEverySecret) {
    // Two hops with their own passwords and one connection password, so the deletion has to reach
    // both kinds of secret; c2 is the neighbour that must keep its own.
    save("c1", {hop("a", "pa"), hop("b", "pb")}, std::string("pw"));
    save("c2", {}, std::string("other"));
    // The list is deliberately mixed, and the typed read would treat it as empty. Deletion works
    // on the raw value: both "c1" strings go, while 1, "c2" and the object with a c1 key stay in
    // order.
    ASSERT_TRUE(set_setting(*store, "activeSessions",
                            nlohmann::json::parse(R"(["c1",1,"c2","c1",{"c1":1}])")));
    auto r = run("c1", "");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, true);
    EXPECT_EQ(closed, std::vector<std::string>{"c1"});
    auto left = saved_connections(*store);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->at(0).id, "c2");
    EXPECT_EQ(*setting_or_default(*store, "activeSessions", nullptr),
              nlohmann::json::parse(R"([1,"c2",{"c1":1}])"));
    EXPECT_FALSE(secret("nrv-quorl:connection:c1:password"));
    for (const char* h : {"a", "b"})
        EXPECT_FALSE(
            secret(jump_secret_name("c1", jump_hop_secret_id(h, "j", 22), SecretKind::password)));
    EXPECT_EQ(secret("nrv-quorl:connection:c2:password"), "other");
}

TEST_F(Delete, UnknownIdStillScrubsAndDeletesConnectionSecrets) {
    ASSERT_TRUE(set_setting(*store, "activeSessions", nlohmann::json::parse(R"(["ghost"])")));
    ASSERT_TRUE(set_connection_secret(store->secrets_dir(), "nrv-quorl:connection:ghost:passphrase",
                                      false, std::string("left")));
    auto r = run("ghost");
    ASSERT_TRUE(r);
    // False says that no profile had this id. The command still succeeds, and the clean-up checked
    // below has been done.
    EXPECT_EQ(*r, false);
    // The entry stays as an empty array; it is not removed from the settings.
    EXPECT_EQ(*setting_or_default(*store, "activeSessions", nullptr), nlohmann::json::array());
    EXPECT_FALSE(secret("nrv-quorl:connection:ghost:passphrase"));
}

TEST_F(Delete, SameHopTwiceIsDeletedOnceAndDuplicateProfilesAllGo) {
    // The first and third hops share host, user and port, so they have the same secret id and must
    // be handled as one.
    save("c1", {hop("a", "pa"), hop("b"), hop("a")});
    // A second profile with the same id, written by hand into the file.
    auto data = **lock_config_data(*store);
    // `data` is a copy of the configuration, so it can be changed freely and reaches the store
    // only through the write below.
    data.connections.push_back(data.connections[0]);
    // The duplicate gets a hop of its own so that its credential names can be told apart from
    // those of the first profile.
    data.connections.back().jump = {JumpHost{"other", 22, "j", "agent"}};
    ASSERT_TRUE(write_config_file(data, *store));
    std::vector<std::string> removed;
    // The fault hook serves as a recorder here: returning nullopt lets the operation go ahead. The
    // expected count is 3 + 2 * 3 = 9, for the connection and hops a and b; counting hop a twice
    // would give 12. Names with nothing stored are removed too, since only one password was saved.
    scope.backend().set_fault(
        [&](Op op, const platform::CredentialKey& k) -> std::optional<CredentialError> {
            if (op == Op::remove) removed.push_back(k.target);
            return std::nullopt;
        });
    auto r = run("c1");
    ASSERT_TRUE(r);
    EXPECT_TRUE(saved_connections(*store)->empty());
    // Three connection names, then three per distinct hop of the first profile only.
    EXPECT_EQ(removed.size(), 9u);
    // The id is a part of the full credential name, so a search for it finds any of the second
    // profile's hop secrets whatever their kind.
    const std::string other = jump_hop_secret_id("other", "j", 22);
    for (const auto& name : removed) EXPECT_EQ(name.find(other), std::string::npos);
}

TEST_F(Delete, FailedSecretDeletionRollsBack) {
    save("c1", {hop("a", "pa")}, std::string("pw"));
    const std::string hop_pw =
        jump_secret_name("c1", jump_hop_secret_id("a", "j", 22), SecretKind::password);
    // Only the removal of the hop password fails. Reads still work, so the old values can be noted
    // beforehand, and writes still work, so the roll-back can put them back.
    scope.backend().set_fault(
        [&](Op op, const platform::CredentialKey& k) -> std::optional<CredentialError> {
            if (op == Op::remove && k.target == hop_pw)
                return CredentialError{CredentialError::Kind::other, "locked"};
            return std::nullopt;
        });
    auto r = run("c1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Connection configuration was deleted, but credential deletion failed and was rolled "
              "back: Could not delete credential: locked");
    // The roll-back covers credentials only: the profile stays deleted, as the error text says.
    EXPECT_TRUE(saved_connections(*store)->empty());
    // The password deleted before the failure is back.
    EXPECT_EQ(secret("nrv-quorl:connection:c1:password"), "pw");
    // This one was refused at removal, so it must still hold its value after the roll-back.
    EXPECT_EQ(secret(hop_pw), "pa");
}

TEST_F(Delete, FailedRollBackSaysSo) {
    save("c1", {}, std::string("pw"));
    // Installed after the save, which needs a working write. Removing the passphrase starts the
    // roll-back, and the two faults then make each half of it fail: the password had a value and
    // needs a write, while the passphrase had none and is removed again.
    scope.backend().set_fault(
        [&](Op op, const platform::CredentialKey& k) -> std::optional<CredentialError> {
            if (op == Op::remove && k.target == "nrv-quorl:connection:c1:passphrase")
                return CredentialError{CredentialError::Kind::other, "locked"};
            if (op == Op::write) return CredentialError{CredentialError::Kind::other, "read-only"};
            return std::nullopt;
        });
    auto r = run("c1");
    ASSERT_FALSE(r);
    // The first bracket holds the original failure. The second lists each name that could not be
    // restored, joined by "; " in deletion order, so a user can find what may be left behind.
    EXPECT_EQ(r.error().message,
              "Connection configuration was deleted, but credential deletion failed (Could not "
              "delete credential: locked) and credential rollback failed "
              "(nrv-quorl:connection:c1:password: Could not save credential: read-only; "
              "nrv-quorl:connection:c1:passphrase: Could not delete credential: locked); orphaned "
              "credentials may remain");
}

TEST_F(Delete, EarlyFailuresChangeNothing) {
    save("c1", {}, std::string("pw"));
    const std::string before = test::read_file(dir / "config.json");

    // Unlike "not found", this close error ends the deletion with its own text, before the file or
    // the credentials are touched.
    auto close_failed = run("c1", "Transport owner thread is gone");
    EXPECT_EQ(close_failed.error().message, "Transport owner thread is gone");
    EXPECT_EQ(close_failed.error().code, "internal");

    // Deletion needs the old values for a roll-back, so it reads the stored secrets before
    // changing anything; if that read fails, it stops there.
    scope.backend().set_fault(
        [](Op op, const platform::CredentialKey&) -> std::optional<CredentialError> {
            if (op == Op::read) return CredentialError{CredentialError::Kind::other, "bus gone"};
            return std::nullopt;
        });
    EXPECT_EQ(run("c1").error().message, "Could not read credential: bus gone");
    scope.backend().set_fault(nullptr);

    {
        // The file write comes before the secrets are removed. The password checked below would
        // otherwise be gone while its profile was still on disk.
        nrv::testing::FailFileWrites writes_fail;
        EXPECT_EQ(run("c1").error().message.rfind("Could not write configuration: ", 0), 0u);
    }

    EXPECT_EQ(test::read_file(dir / "config.json"), before);
    EXPECT_EQ(secret("nrv-quorl:connection:c1:password"), "pw");

    StoreSlot empty;
    // This holds nothing to call, so the slot has to be checked before the close step is reached.
    CloseConnection none;
    auto uninit = core::block_on(runtime.executor(), connection_delete(runtime, empty, none, "c1"));
    EXPECT_EQ(uninit.error().message, "Configuration store is not initialized");
    EXPECT_EQ(uninit.error().code, "internal");
}

// Points the process at a session bus that does not exist, with the real Secret Service
// backend, for the scope; the environment and the backend are put back afterwards.
class NoSecretServiceScope {
public:
    // The old values are saved before the variables are overwritten, and the environment is
    // changed before the backend is made, so a backend that looks at it during construction
    // already gets the dead bus.
    NoSecretServiceScope() {
        save_env("DBUS_SESSION_BUS_ADDRESS", bus_);
        save_env("DISPLAY", display_);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nrv-no-bus", 1);
        ::unsetenv("DISPLAY");
        previous_ = platform::credential_backend();
        platform::set_credential_backend(platform::make_secret_service_backend());
    }
    // Runs when the test returns early as well, so a failed assertion can't leave later tests with
    // the dead bus or the wrong backend.
    ~NoSecretServiceScope() {
        platform::set_credential_backend(previous_);
        restore_env("DBUS_SESSION_BUS_ADDRESS", bus_);
        restore_env("DISPLAY", display_);
    }

private:
    // The text is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves the optional empty, which differs from one set to an empty string.
    static void save_env(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    // An empty optional means the variable was not set before, so it is unset again and not given
    // an empty value.
    static void restore_env(const char* name, const std::optional<std::string>& slot) {
        if (slot)
            ::setenv(name, slot->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::optional<std::string> bus_, display_;
    // Shared ownership keeps the earlier backend, and the secrets stored in it, alive while
    // another one is installed.
    std::shared_ptr<platform::CredentialBackend> previous_;
};

TEST_F(Delete, WithoutASecretServiceOnlyProfilesHoldingNoSecretAreDeleted) {
    // Built by hand because save() leaves the login type at "password"; here both the profile and
    // its hop use the agent and hold no secret.
    ConnectionInput keyless;
    keyless.id = "keyless";
    keyless.host = "h";
    keyless.username = "u";
    keyless.auth_type = "agent";
    keyless.jump = {hop("a")};
    ASSERT_TRUE(save_connection(*store, keyless));
    save("own-secret", {}, std::string("pw"));
    save("hop-secret", {hop("b", "pb")});
    ASSERT_TRUE(set_setting(*store, "activeSessions",
                            nlohmann::json::parse(R"(["keyless","own-secret"])")));

    // The saves above had to come first, while the memory backend could still store the passwords.
    // From here on, credential calls go to the unreachable service.
    NoSecretServiceScope no_service;
    auto r = run("keyless");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, true);
    EXPECT_EQ(*setting_or_default(*store, "activeSessions", nullptr),
              nlohmann::json::parse(R"(["own-secret"])"));

    // Where the flags say a secret is held, the snapshot cannot be taken and nothing changes.
    const std::string before = test::read_file(dir / "config.json");
    // One profile has its own password and the other only a hop password, so the flags of hops
    // have to be looked at as well as those of the connection.
    for (const char* id : {"own-secret", "hop-secret"}) {
        auto refused = run(id);
        ASSERT_FALSE(refused) << id;
        // Only the start of the message is compared, because the rest describes the bus failure
        // and may differ between systems.
        EXPECT_EQ(refused.error().message.rfind(
                      "Could not read credential: Secret Service unavailable: ", 0),
                  0u)
            << refused.error().message;
    }
    EXPECT_EQ(test::read_file(dir / "config.json"), before);
    EXPECT_EQ(saved_connections(*store)->size(), 2u);
}

TEST_F(Delete, IdThatAliasesAnotherConnectionsSecretsTouchesNone) {
    save("victim", {hop("a", "pa")});
    const std::string hop_id = jump_hop_secret_id("a", "j", 22);
    // Placed where a connection id goes, this text yields nrv-quorl:connection:victim:jump:<hop
    // id>:password, a name shaped like that of the victim's hop password. Removing secrets by
    // plain name for this id would therefore delete another connection's secret.
    const std::string crafted = "victim:jump:" + hop_id;
    auto r = run(crafted);
    ASSERT_TRUE(r);
    // The id is unknown, so the answer is false as for "ghost", but here the clean-up must leave
    // the matching names alone.
    EXPECT_EQ(*r, false);
    EXPECT_EQ(secret(jump_secret_name("victim", hop_id, SecretKind::password)), "pa");
}

}  // namespace
}  // namespace nrv::store
