// The secret paths end to end against a real Secret Service (run inside
// tests/fixtures/with-keyring): placement at the threshold, pins, named credentials, and a
// saved connection's secrets from save to deletion.
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"
#include "store/config_store.hpp"
#include "store/connection_commands.hpp"
#include "store/connection_save.hpp"
#include "store/credential_commands.hpp"
#include "store/helpers.hpp"
#include "store/host_keys.hpp"
#include "store/secrets.hpp"

namespace nrv::store {
namespace {

using test::TempDir;

// Asks a freshly made backend for the entry, going round the store code under test. A failed read
// and an absent entry both come back as nullopt, so a missing entry here means "could not be read
// back" and not strictly "does not exist".
std::optional<std::string> in_keyring(const std::string& service, const std::string& user,
                                      const std::string& target) {
    auto r = platform::make_secret_service_backend()->read({service, user, target});
    if (!r) return std::nullopt;
    return *r;
}
// The shorthand for the service and user under which connection secrets and named credentials are
// kept; host key pins live under a different pair and need in_keyring directly.
std::optional<std::string> user_entry(const std::string& target) {
    return in_keyring(std::string(USER_SECRET_SERVICE), std::string(USER_SECRET_USER), target);
}

TEST(KeyringSecrets, PlacementAndSupersedingOnTheRealService) {
    TempDir dir;
    const auto secrets = dir / "secrets";
    struct Case {
        std::string value;
        bool overflow;
    };
    std::string astral;
    // U+1F510 takes two UTF-16 units and four UTF-8 bytes, so 640 of them make 1280 units but 2560
    // bytes. That this value still fits shows the limit is counted in UTF-16 units and not in
    // bytes.
    for (int i = 0; i < 640; ++i) astral += "\U0001F510";
    // The pairs sit on both sides of the limit: 1280 units stay in the keyring, 1281 go to an
    // encrypted file, for ASCII and for astral text alike.
    const Case cases[] = {{std::string(1280, 'a'), false},
                          {std::string(1281, 'a'), true},
                          {astral, false},
                          {astral + "a", true}};
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "nrv-quorl:connection:k" + std::to_string(i++) + ":password";
        auto entry = *user_secret_entry(secrets, name);
        ASSERT_TRUE(store_secret(entry, c.value)) << name;
        // A value must be in exactly one of the two places, so the keyring check and the file
        // check have opposite expectations.
        EXPECT_EQ(user_entry(name).has_value(), !c.overflow) << name;
        EXPECT_EQ(std::filesystem::exists(*overflow_secret_path(entry)), c.overflow) << name;
        // The outer dereference takes the successful result, the inner one the value in it: a read
        // can fail, succeed with nothing, or succeed with a secret.
        EXPECT_EQ(**read_secret(entry), c.value);
    }
    // Two of the cases above were written to overflow files, so by now the key that protects those
    // files must itself be an entry in the keyring.
    EXPECT_TRUE(in_keyring(std::string(platform::DATA_KEY_SERVICE),
                           std::string(platform::DATA_KEY_USER),
                           std::string(platform::DATA_KEY_TARGET)));

    // One name is moved from file to keyring and back. Whichever copy the new value replaces has
    // to go, or a later read could return the old secret.
    const std::string name = "nrv-quorl:connection:flip:password";
    auto entry = *user_secret_entry(secrets, name);
    ASSERT_TRUE(store_secret(entry, std::string(4000, 'L')));
    ASSERT_TRUE(store_secret(entry, "short"));
    EXPECT_FALSE(std::filesystem::exists(*overflow_secret_path(entry)));
    EXPECT_EQ(user_entry(name), "short");
    // 4000 units are over the limit again, so this write must also take "short" out of the
    // keyring.
    ASSERT_TRUE(store_secret(entry, std::string(4000, 'M')));
    EXPECT_FALSE(user_entry(name));
    EXPECT_EQ(**read_secret(entry), std::string(4000, 'M'));
    ASSERT_TRUE(delete_secret(entry));
    // After deletion the read still succeeds, but with no value in it: absence is not an error.
    EXPECT_FALSE(*read_secret(entry));
    EXPECT_FALSE(std::filesystem::exists(*overflow_secret_path(entry)));
    EXPECT_TRUE(secret_encryption_available());
}

TEST(KeyringSecrets, HostKeyPinsOnTheRealService) {
    // The key blob in SSH wire form: a four-byte length 11, the eleven letters of the type, a
    // four-byte length 32, then the 32 key bytes. The prefix is 4 + 11 + 4 = 19 bytes, and that
    // count has to be passed because the literal contains NULs and would otherwise end at the
    // first one.
    const std::string key_a =
        std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'A');
    const std::string key_b =
        std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'B');
    // Under the strict policy an unknown host is refused, and the next check makes sure the
    // refusal left no pin behind.
    EXPECT_EQ(
        verify_host_key("ssh-ed25519", key_a, "pinned.example", 22, HostKeyPolicy::strict).error(),
        "SSH host key is not pinned; strict policy rejected first contact");
    EXPECT_FALSE(in_keyring(std::string(HOST_KEY_SERVICE), std::string(HOST_KEY_USER),
                            host_key_pin_name("pinned.example", 22)));
    // First contact under tofu records the pin. The host is written with capitals and a trailing
    // dot on purpose: the pin must land under "pinned.example", so the strict lookup further down
    // finds it.
    ASSERT_TRUE(verify_host_key("ssh-ed25519", key_a, "Pinned.Example.", 22, HostKeyPolicy::tofu));
    // What is stored is the fingerprint of the key, not the key blob.
    EXPECT_EQ(in_keyring(std::string(HOST_KEY_SERVICE), std::string(HOST_KEY_USER),
                         "nrv-quorl-internal:hostkey:v1:pinned.example:22"),
              host_key_fingerprint(key_a));
    EXPECT_TRUE(verify_host_key("ssh-ed25519", key_a, "pinned.example", 22, HostKeyPolicy::strict));
    // Even the accept policy does not let a different key replace an existing pin.
    EXPECT_EQ(
        verify_host_key("ssh-ed25519", key_b, "pinned.example", 22, HostKeyPolicy::accept).error(),
        "SSH host key changed; connection rejected (stored credential was not replaced)");
    // The pin cannot be reached through the credential commands.
    EXPECT_FALSE(credential_delete("nrv-quorl-internal:hostkey:v1:pinned.example:22"));
    // The first key still passes under strict, which proves that neither the changed key nor the
    // refused deletion altered the pin.
    EXPECT_TRUE(verify_host_key("ssh-ed25519", key_a, "pinned.example", 22, HostKeyPolicy::strict));
}

TEST(KeyringSecrets, NamesHoldingNulNeverReachTheService) {
    // The service's attributes are C strings: these would all land on "shared" or on the pin of
    // example.org:22 if they got through.
    EXPECT_EQ(credential_set(std::string("shared\0a", 8), "1").error().message,
              "Credential name must not contain control characters");
    EXPECT_EQ(credential_set(std::string("shared\0b", 8), "2").error().message,
              "Credential name must not contain control characters");
    // A name cut at its NUL would have created this entry.
    EXPECT_FALSE(user_entry("shared"));
    // The lower-level entry constructor refuses NUL by itself, with its own message, so callers
    // that skip credential_set are covered too.
    EXPECT_EQ(credential_entry(USER_SECRET_SERVICE, USER_SECRET_USER, std::string("shared\0c", 8))
                  .error(),
              "Could not open credential: the name must not contain a NUL character");
    const std::string key =
        std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'N');
    // The port follows the host in a pin name, so a name cut at the NUL would lose it and both
    // ports would share one pin. The final check looks for exactly that cut name, which has no
    // port.
    for (std::uint16_t port : {22, 2222})
        EXPECT_EQ(verify_host_key("ssh-ed25519", key, std::string("example.org\0a", 13), port,
                                  HostKeyPolicy::tofu)
                      .error(),
                  "Host must not contain control characters");
    EXPECT_FALSE(in_keyring(std::string(HOST_KEY_SERVICE), std::string(HOST_KEY_USER),
                            "nrv-quorl-internal:hostkey:v1:example.org"));
}

TEST(KeyringSecrets, NamedCredentials) {
    TempDir dir;
    // Named credentials take no directory argument, so the long value below depends on this
    // process-wide setting.
    set_secret_store_dir(dir / "secrets");
    // The blanks around the name are trimmed before it is used, so the entry is found as "shared".
    ASSERT_TRUE(credential_set(" shared ", "value"));
    EXPECT_EQ(user_entry("shared"), "value");
    EXPECT_EQ(*credential_exists("shared"), true);
    // 2000 units are over the limit, so the value moves to a file and the keyring entry
    // disappears. The existence check has to look in both places to still answer true.
    ASSERT_TRUE(credential_set("shared", std::string(2000, 'v')));
    EXPECT_FALSE(user_entry("shared"));
    EXPECT_EQ(*credential_exists("shared"), true);
    ASSERT_TRUE(credential_delete("shared"));
    EXPECT_EQ(*credential_exists("shared"), false);
}

TEST(KeyringSecrets, ConnectionSecretsFromSaveToDeletion) {
    TempDir dir;
    StoreSlot slot;
    slot.set(*ConfigStore::open(dir.path()));
    ConnectionInput in;
    in.id = "kc1";
    in.host = "target.example";
    in.username = "alice";
    in.password = "pw";
    // The 5000 characters exceed the limit of 1280 units, so this save covers both places at once:
    // the passwords in the keyring and the key in a file.
    in.private_key = std::string(5000, 'K');  // overflow
    JumpHostInput hop;
    hop.host = "gw.example";
    hop.username = "ops";
    hop.auth_type = "password";
    hop.password = "hop-pw";
    in.jump = {hop};
    auto saved = connection_save(slot, in);
    ASSERT_TRUE(saved) << saved.error().message;
    // The hop input sets no port, and its secret is found under the id computed with port 22.
    const std::string hop_id = jump_hop_secret_id("gw.example", "ops", 22);
    EXPECT_EQ(user_entry("nrv-quorl:connection:kc1:password"), "pw");
    EXPECT_EQ(**read_connection_secret(*slot.peek(), "kc1", SecretKind::private_key),
              std::string(5000, 'K'));
    // The hop is looked up by its id; the host, the port and the zero-based index 0 describe it in
    // error messages.
    EXPECT_EQ(**read_jump_hop_secret(*slot.peek(), "kc1", hop_id, "gw.example", 22, 0,
                                     SecretKind::password),
              "hop-pw");
    // The saved configuration must hold neither the hop password nor a run of the private key in
    // plain text.
    const std::string config = test::read_file(dir / "config.json");
    EXPECT_EQ(config.find("hop-pw"), std::string::npos);
    EXPECT_EQ(config.find("KKKK"), std::string::npos);

    core::Runtime runtime(1, 1);
    // Stands in for closing a live connection and reports that there is none. Deletion must take
    // that answer as nothing to close and carry on, not as a failure.
    CloseConnection none = [](std::string) -> asio::awaitable<std::expected<void, std::string>> {
        co_return std::unexpected(std::string(SSH_CONNECTION_NOT_FOUND));
    };
    // The deletion is a coroutine, so the test blocks here until it has finished before looking at
    // what remains.
    auto deleted =
        core::block_on(runtime.executor(), connection_delete(runtime, slot, none, "kc1"));
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, true);
    EXPECT_FALSE(user_entry("nrv-quorl:connection:kc1:password"));
    EXPECT_FALSE(user_entry(jump_secret_name("kc1", hop_id, SecretKind::password)));
    EXPECT_FALSE(*read_connection_secret(*slot.peek(), "kc1", SecretKind::private_key));
    // The private key was the one secret in a file; listing the directory also catches leftovers
    // under names the test does not know, such as temporaries.
    for (const auto& e : std::filesystem::directory_iterator(dir / "secrets"))
        ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace nrv::store
