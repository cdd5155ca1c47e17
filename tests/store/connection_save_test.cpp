// Saving connections: validation order, the profile built from the input, the secret phase on
// its snapshot and every row of the recovery after a failed secret write, on real files and a
// memory credential store with injected failures.
#include <gtest/gtest.h>

#include "fixtures/file_faults.hpp"
#include "store/config_store.hpp"
#include "store/connection_commands.hpp"
#include "store/connection_save.hpp"
#include "store/helpers.hpp"
#include "store/secrets.hpp"

namespace nrv::store {
namespace {

using platform::CredentialError;
using platform::MemoryCredentialBackend;
using Op = platform::MemoryCredentialBackend::Op;
using test::MemoryBackendScope;
using test::TempDir;

// Saves connections through save_connection and connection_save, then compares the answered
// profile, config.json as read back from disk, and the entries of the credential store. basic and
// hop_input build small inputs that pass validation by default, so a test sets just the fields it
// is about. The fixture Save gives each test its own directory, store and backend, and a fault set
// on the backend decides which credential operation fails. The recovery table sets up a new
// directory, store and backend for every row, because a row must not see the leftovers of the one
// before.
ConnectionInput basic(std::string id = "", std::string auth = "password") {
    ConnectionInput in;
    in.id = std::move(id);
    in.host = "host.example";
    in.username = "alice";
    in.auth_type = std::move(auth);
    return in;
}

// Agent authentication means the hop needs no secret unless a test adds one. An empty user is
// passed on unchanged, which the validation test uses to provoke the hop's own message.
JumpHostInput hop_input(std::string host, std::string user = "jump") {
    JumpHostInput h;
    h.host = std::move(host);
    h.username = std::move(user);
    h.auth_type = "agent";
    return h;
}

// Members are destroyed in reverse order: store and slot let go of the ConfigStore before dir
// deletes its files, and scope, which installed the credential backend, goes last.
class Save : public ::testing::Test {
protected:
    MemoryBackendScope scope;
    TempDir dir;
    StoreSlot slot;
    std::shared_ptr<ConfigStore> store;

    void SetUp() override {
        store = *ConfigStore::open(dir.path());
        // The slot shares the ConfigStore that tests use directly, so a save through the command
        // lands in the same config.json.
        slot.set(store);
    }

    std::optional<std::string> secret(const std::string& name) { return scope.user_value(name); }
    // Parses the file anew on each call, so it shows what was really written and not what the
    // store holds in memory. Unreadable data records a test failure and answers an empty list, so
    // the caller's comparison still runs.
    std::vector<ConnectionProfile> on_disk() {
        auto data = parse_store_data(test::read_file(dir / "config.json"));
        EXPECT_TRUE(data);
        return data ? data->connections : std::vector<ConnectionProfile>{};
    }
    // Fails every write of the credential store whose target is `target`.
    void fail_write_of(const std::string& target, std::string text = "keyring locked") {
        scope.backend().set_fault(
            [target, text](Op op,
                           const platform::CredentialKey& k) -> std::optional<CredentialError> {
                if (op == Op::write && k.target == target)
                    return CredentialError{CredentialError::Kind::other, text};
                return std::nullopt;
            });
    }
};

TEST_F(Save, NewConnectionWithOnlyHostAndUser) {
    auto saved = save_connection(*store, basic());
    ASSERT_TRUE(saved) << saved.error();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(saved->id.rfind("conn-", 0), 0u);
    // No name was given, so it is built from user, host and port; the 22 shows the default port
    // too.
    EXPECT_EQ(saved->name, "alice@host.example:22");
    EXPECT_EQ(saved->auth_type, "password");
    EXPECT_EQ(saved->host_key_policy, "tofu");
    EXPECT_TRUE(saved->restore_forwards);
    EXPECT_TRUE(saved->forwards.empty());
    EXPECT_FALSE(saved->has_password || saved->has_passphrase || saved->has_private_key);
    // Without a secret in the input the save leaves no entry behind, not even an empty one.
    EXPECT_EQ(scope.backend().size(), 0u);
    EXPECT_EQ(on_disk(), std::vector<ConnectionProfile>{*saved});
}

TEST_F(Save, GeneratedIdsCountUpAlsoThroughFailedSaves) {
    // Takes the digits after the last dash, so the id may hold further dashed parts before its
    // counter.
    auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    auto first = save_connection(*store, basic());
    ConnectionInput bad = basic();
    bad.port = 0;
    ASSERT_FALSE(save_connection(*store, bad));
    auto third = save_connection(*store, basic());
    ASSERT_TRUE(first && third);
    // The refused save in the middle uses up a number: if the first id ends in 7, the refused one
    // took 8 and the third ends in 9. The id is therefore drawn before validation has passed.
    EXPECT_EQ(counter(third->id), counter(first->id) + 2);
}

TEST_F(Save, ValidationOrderAndTexts) {
    auto with = [](auto change) {
        ConnectionInput in = basic();
        change(in);
        return in;
    };
    // The first two rows break two rules at once, and the expected text tells which check comes
    // first. The later rows break one rule each. Type and policy are compared exactly, so "Key", "
    // key" and "TOFU" are refused rather than folded or trimmed. Strings with a NUL inside are
    // built with an explicit length (13 is 11 for example.org, 1 for the NUL, 1 for the a), since
    // a plain literal would end at the NUL and pass as a good host.
    const std::pair<ConnectionInput, std::string> cases[] = {
        {with([](auto& in) {
             // A lone space counts as empty, and this message wins over the one for port 0.
             in.host = " ";
             in.port = 0;
         }),
         "Host and username must not be empty"},
        {with([](auto& in) {
             // The port is checked before the authentication type, so "x" goes unmentioned.
             in.port = 0;
             in.auth_type = "x";
         }),
         "Port must be between 1 and 65535"},
        {with([](auto& in) { in.auth_type = "Key"; }),
         "Authentication type must be password, key, or agent"},
        {with([](auto& in) { in.auth_type = " key"; }),
         "Authentication type must be password, key, or agent"},
        {with([](auto& in) { in.host_key_policy = "TOFU"; }),
         "Host key policy must be tofu, strict, or accept"},
        {with([](auto& in) { in.private_key = std::string(1048577, 'k'); }),
         "Private key content exceeds the 1 MiB limit"},
        {with([](auto& in) { in.jump.assign(5, hop_input("j")); }),
         "ProxyJump chain must not exceed 4 hops"},
        {with([](auto& in) { in.jump = {hop_input("j", "")}; }),
         "Jump host 1: host and username must not be empty"},
        {with([](auto& in) {
             // The third field is the bind host; it is the empty one that the message is about.
             in.forwards = std::vector<ForwardDefinition>{{"f", "local", "", 1, "d", 2, ""}};
         }),
         "Forward bind host must not be empty"},
        {with([](auto& in) { in.auth_type = "key"; }),
         "Private key path or key content is required"},
        {with([](auto& in) { in.id = "other:jump:0123"; }),
         "Connection id must not contain ':' or control characters"},
        {with([](auto& in) { in.host = std::string("example.org\0a", 13); }),
         "Host and username must not contain control characters"},
        {with([](auto& in) { in.username = "al\x7fice"; }),
         "Host and username must not contain control characters"},
        {with([](auto& in) { in.jump = {hop_input(std::string("j\0k", 3))}; }),
         "Jump host 1: host and username must not contain control characters"},
    };
    for (const auto& [input, text] : cases) {
        auto r = save_connection(*store, input);
        // An input that is accepted by mistake turns into the word "saved", which gives a readable
        // mismatch and avoids asking a successful result for its error.
        EXPECT_EQ(r ? std::string("saved") : r.error(), text);
    }
    // No refusal reached the disk. It also shows that opening the store alone does not create the
    // file.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
    // Exactly 1 MiB of key text passes, whatever the authentication type.
    ConnectionInput big = basic();
    // 1048576 is 1024 * 1024 and is still allowed, while the table's 1048577 is one byte over. The
    // limit is inclusive.
    big.private_key = std::string(1048576, 'k');
    EXPECT_TRUE(save_connection(*store, big));
}

TEST_F(Save, KeyAuthenticationNeedsAKeySource) {
    ConnectionInput in = basic("c1", "key");
    // Key authentication accepts any one of three sources: text in the input, as here, a key
    // already stored for the same id, or a path.
    in.private_key = "-----KEY-----";
    auto first = save_connection(*store, in);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->has_private_key);
    EXPECT_EQ(secret("nrv-quorl:connection:c1:privateKey"), "-----KEY-----");

    ConnectionInput again = basic("c1", "key");  // no path, no key text: the stored key counts
    EXPECT_TRUE(save_connection(*store, again));
    // Clearing takes the stored key away as a source, and this input brings no other, so the save
    // is refused although the key is still stored at that moment.
    again.clear_private_key = true;
    EXPECT_EQ(save_connection(*store, again).error(),
              "Private key path or key content is required");
    // The empty id makes this a new connection, so the key stored for c1 cannot help and the path
    // alone must satisfy the check.
    ConnectionInput with_path = basic("", "key");
    with_path.private_key_path = " ~/.ssh/id ";
    auto saved = save_connection(*store, with_path);
    ASSERT_TRUE(saved);
    // The path is trimmed, but the tilde is saved as typed and not expanded.
    EXPECT_EQ(saved->private_key_path, "~/.ssh/id");
}

// A field the input leaves unset keeps its saved value, whereas a field that is set replaces it,
// even when it is set to something empty.
TEST_F(Save, UpdateMergesWithTheSavedProfile) {
    ConnectionInput in = basic("c1");
    in.name = " Mine ";
    in.password = "pw";
    in.restore_forwards = false;
    in.forwards =
        std::vector<ForwardDefinition>{{"fwd-1", "dynamic", "127.0.0.1", 1080, "", 0, "g"}};
    ASSERT_TRUE(save_connection(*store, in));

    ConnectionInput rename = basic(" c1 ");  // trimmed id: the same connection
    rename.name = "Renamed";
    auto r = save_connection(*store, rename);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, "c1");
    EXPECT_EQ(r->name, "Renamed");
    // The rename did not mention restore_forwards, so the saved false must survive instead of
    // going back to the true that a new connection gets.
    EXPECT_FALSE(r->restore_forwards);
    EXPECT_EQ(r->forwards.size(), 1u);
    EXPECT_TRUE(r->has_password);
    EXPECT_EQ(secret("nrv-quorl:connection:c1:password"), "pw");
    // The trimmed id matched, so the entry was replaced and no second one was added.
    EXPECT_EQ(on_disk().size(), 1u);

    ConnectionInput empty_forwards = basic("c1");
    // An empty list that is set differs from an unset one: it removes the saved forwards, while
    // the rename above kept them.
    empty_forwards.forwards = std::vector<ForwardDefinition>{};
    // An empty password likewise deletes the stored secret and its flag, where an unset one would
    // leave both alone.
    empty_forwards.password = "";
    r = save_connection(*store, empty_forwards);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->forwards.empty());
    EXPECT_FALSE(r->has_password);
    EXPECT_FALSE(secret("nrv-quorl:connection:c1:password"));

    ConnectionInput clear_wins = basic("c1");
    clear_wins.passphrase = "pp";
    // Text and clear flag contradict each other here; the flag wins and the new text is not
    // stored.
    clear_wins.clear_passphrase = true;
    r = save_connection(*store, clear_wins);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_passphrase);
    EXPECT_FALSE(secret("nrv-quorl:connection:c1:passphrase"));
}

TEST_F(Save, RemovedOrChangedHopLosesItsSecrets) {
    ConnectionInput in = basic("c1");
    auto a = hop_input("a.example");
    a.password = "pa";
    auto b = hop_input("b.example");
    b.passphrase = "pb";
    b.private_key = "kb";
    in.jump = {a, b};
    auto saved = save_connection(*store, in);
    ASSERT_TRUE(saved) << saved.error();
    // A hop's secrets are filed under an id made from host, user and port, not under its position
    // in the chain. That lets a hop keep its secrets when its neighbours change, and it is why the
    // test computes the ids itself.
    const std::string id_a = jump_hop_secret_id("a.example", "jump", 22);
    const std::string id_b = jump_hop_secret_id("b.example", "jump", 22);
    EXPECT_TRUE(saved->jump[0].has_password);
    EXPECT_TRUE(saved->jump[1].has_passphrase && saved->jump[1].has_private_key);
    EXPECT_EQ(secret(jump_secret_name("c1", id_b, SecretKind::private_key)), "kb");

    // Hop a stays (its identity written differently), hop b is dropped.
    ConnectionInput next = basic("c1");
    // Spaces and letter case do not count for the identity, so this is still a.example, jump, 22
    // and finds the password stored before.
    next.jump = {hop_input(" A.EXAMPLE ", " Jump ")};
    auto r = save_connection(*store, next);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->jump[0].has_password);
    // The profile keeps the spelling of the input apart from the trimming; only the identity
    // ignores case.
    EXPECT_EQ(r->jump[0].host, "A.EXAMPLE");
    EXPECT_EQ(secret(jump_secret_name("c1", id_a, SecretKind::password)), "pa");
    // Every kind is checked, including the password that hop b never had.
    for (auto kind : SECRET_KINDS) EXPECT_FALSE(secret(jump_secret_name("c1", id_b, kind)));

    // Another port is another hop: old secrets deleted, flags start false.
    ConnectionInput moved = basic("c1");
    moved.jump = {hop_input("a.example")};
    // The port is part of the identity, so 22 to 2222 is enough to make this a different hop.
    moved.jump[0].port = 2222;
    r = save_connection(*store, moved);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->jump[0].has_password);
    EXPECT_FALSE(secret(jump_secret_name("c1", id_a, SecretKind::password)));
    // Hop a's password was the last entry left, and the connection had no secret of its own, so
    // the store must now be empty.
    EXPECT_EQ(scope.backend().size(), 0u);
}

// The recovery after a failed secret write: one table row per case of the matrix.
TEST_F(Save, RecoveryMatrix) {
    struct Case {
        const char* what;
        bool update;               // a saved profile with this id exists, with a password
        std::string auth;          // of the input
        bool restore_fails;        // the roll-back of the secrets fails too
        bool resave_fails;         // the corrective config write fails
        std::string text;          // the answer, with {pp} for the passphrase's secret name
        bool listed;               // the profile is in config.json afterwards
        bool listed_has_password;  // and its password flag
    };
    // Only the passphrase is named, because the password is written successfully before it.
    const std::string F =
        "credential update failed (passphrase: Could not save credential: keyring locked)";
    // The roll-back of a new connection deletes both names, the password that was written and the
    // passphrase whose write failed, so a broken delete is reported for each.
    const std::string R_names =
        ", and restoring the previous credentials also failed (nrv-quorl:connection:c1:password: "
        "Could not delete credential: remove broke; nrv-quorl:connection:c1:passphrase: Could not "
        "delete credential: remove broke)";
    // The flag column follows from how far the recovery got. A new agent profile ends with
    // has_password false once its flags are corrected, but stays true if the password could not be
    // deleted or the corrected flags could not be written. A new password profile is removed
    // altogether, unless that removal cannot be written. An updated profile keeps true, since it
    // had a password before.
    const Case cases[] = {
        {"update", true, "password", false, false,
         "Configuration was saved, but the " + F +
             "; the profile keeps its previous credential flags — re-enter its credentials if they "
             "no longer work",
         true, true},
        {"update, resave fails", true, "password", false, true,
         "Configuration was saved, but the " + F +
             ", and re-saving the previous credential flags failed (Could not write "
             "configuration: ",
         true, true},
        {"new agent", false, "agent", false, false,
         "Configuration was saved, but the " + F +
             "; this profile authenticates without the stored secret, so it remains available",
         true, false},
        {"new agent, restore fails", false, "agent", true, false,
         "Configuration was saved, but the " + F + R_names +
             "; this profile authenticates without the stored secret, so it remains available",
         true, true},
        {"new agent, resave fails", false, "agent", false, true,
         "Configuration was saved, but the " + F +
             ", and re-saving the corrected credential flags failed (Could not write "
             "configuration: ",
         true, true},
        {"new password", false, "password", false, false,
         "Could not store the credentials of the new connection: " + F +
             "; the connection was not saved",
         false, false},
        {"new password, revert fails", false, "password", false, true,
         "Could not store the credentials of the new connection (" + F +
             "), and removing the partially saved configuration failed (Could not write "
             "configuration: ",
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir fresh;
        auto s = *ConfigStore::open(fresh.path());
        // Replaces the backend the fixture installed, so entries and faults of an earlier row
        // cannot reach this one.
        platform::set_credential_backend(std::make_shared<MemoryCredentialBackend>());
        auto backend =
            std::static_pointer_cast<MemoryCredentialBackend>(platform::credential_backend());
        // Done before any fault is set, so the old password is stored and can be put back later.
        if (c.update) {
            ConnectionInput first = basic("c1");
            first.password = "old-pw";
            ASSERT_TRUE(save_connection(*s, first));
        }
        const std::string pp = "nrv-quorl:connection:c1:passphrase";
        // Root ignores permissions: file writes fail from the failing credential write on.
        std::optional<nrv::testing::FailFileWrites> writes_fail;
        backend->set_fault(
            [&, pp](Op op, const platform::CredentialKey& k) -> std::optional<CredentialError> {
                // Entries of other services pass untouched; the faults concern user secrets only.
                if (k.service != USER_SECRET_SERVICE) return std::nullopt;
                if (op == Op::write && k.target == pp) {
                    // Switched on from inside the credential write, which is the one point between
                    // the two configuration writes.
                    if (c.resave_fails) writes_fail.emplace();
                    return CredentialError{CredentialError::Kind::other, "keyring locked"};
                }
                // Deletes are how a new connection's secrets are rolled back, so failing them
                // breaks the restore without disturbing the save before it.
                if (op == Op::remove && c.restore_fails)
                    return CredentialError{CredentialError::Kind::other, "remove broke"};
                return std::nullopt;
            });
        ConnectionInput in = basic("c1", c.auth);
        if (!c.update) in.id = "c1";
        // Two secrets are needed: the password goes through and gives the roll-back something to
        // undo, then the passphrase fails.
        in.password = "new-pw";
        in.passphrase = "new-pp";
        auto r = save_connection(*s, in);
        ASSERT_FALSE(r);
        // Where the corrective write fails, the expected text stops before the system's own
        // reason, so only the prefix can be compared. The other rows must match in full.
        EXPECT_EQ(r.error().substr(0, c.text.size()), c.text);
        if (!c.resave_fails) {
            EXPECT_EQ(r.error(), c.text);
        }
        // The handler refers to this row's locals, while the backend stays installed after the row
        // ends, so the handler has to go first.
        backend->set_fault(nullptr);
        writes_fail.reset();

        auto data = parse_store_data(test::read_file(fresh / "config.json"));
        ASSERT_TRUE(data);
        ASSERT_EQ(data->connections.size(), c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_EQ(data->connections[0].has_password, c.listed_has_password);
        }
        // The secret written before the failure is put back (unless the roll-back failed).
        if (!c.restore_fails) {
            auto pw =
                backend->peek({"nrv-quorl-user", "password", "nrv-quorl:connection:c1:password"});
            // Rolling back means the earlier value for an update and no entry at all for a new
            // connection.
            if (c.update) {
                EXPECT_EQ(pw, "old-pw");
            } else {
                EXPECT_FALSE(pw);
            }
        }
    }
}

TEST_F(Save, SnapshotFailureChangesNoSecret) {
    ConnectionInput first = basic("c1");
    first.password = "old";
    ASSERT_TRUE(save_connection(*store, first));
    scope.backend().set_fault(
        [](Op op, const platform::CredentialKey&) -> std::optional<CredentialError> {
            // Only reads fail; writes would still succeed. The old password at the end therefore
            // shows that no write was tried after the snapshot failed.
            if (op == Op::read) return CredentialError{CredentialError::Kind::other, "bus gone"};
            return std::nullopt;
        });
    ConnectionInput in = basic("c1");
    in.password = "new";
    auto r = save_connection(*store, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Configuration was saved, but the credential snapshot failed (Could not read "
              "credential: bus gone); no credential was changed; the profile keeps its previous "
              "credential flags — re-enter its credentials if they no longer work");
    scope.backend().set_fault(nullptr);
    EXPECT_EQ(secret("nrv-quorl:connection:c1:password"), "old");
}

TEST_F(Save, CommandAnswersTheListingFormAndClassifiesErrors) {
    ConnectionInput in = basic();
    in.password = "hunter2";
    auto ok = connection_save(slot, in);
    ASSERT_TRUE(ok);
    // The password must not come back in the answer, nor below in config.json; only the flag tells
    // that it exists.
    EXPECT_EQ(ok->dump().find("hunter2"), std::string::npos);
    EXPECT_EQ((*ok)["hasPassword"], true);
    // The answer keeps its keys in listing order. Sorted by name, hasPassword would stand before
    // id.
    EXPECT_EQ(ok->begin().key(), "id");
    EXPECT_EQ(test::read_file(dir / "config.json").find("hunter2"), std::string::npos);

    // Each change breaks one rule and names the code expected for it. The oversized key has no
    // class of its own and comes out as internal.
    const std::pair<std::function<void(ConnectionInput&)>, const char*> codes[] = {
        {[](auto& i) { i.port = 0; }, "validation"},
        {[](auto& i) { i.auth_type = "Key"; }, "authentication"},
        {[](auto& i) { i.host_key_policy = "x"; }, "host_key"},
        {[](auto& i) { i.private_key = std::string(1048577, 'x'); }, "internal"},
    };
    for (const auto& [change, code] : codes) {
        ConnectionInput bad = basic();
        change(bad);
        auto r = connection_save(slot, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, code);
    }
    // A slot that was never given a store answers an error instead of using a missing one.
    StoreSlot empty;
    EXPECT_EQ(connection_save(empty, basic()).error().message,
              "Configuration store is not initialized");
}

}  // namespace
}  // namespace nrv::store
