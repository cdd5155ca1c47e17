// Secret placement between the credential store and the encrypted overflow files, on a memory
// credential store (the keyring suite runs the same paths against the real Secret Service).
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "store/helpers.hpp"
#include "store/secrets.hpp"

namespace nrv::store {
namespace {

using platform::CredentialError;
using platform::MemoryCredentialBackend;
using test::MemoryBackendScope;
using test::TempDir;

// U+1F600 is four UTF-8 bytes and two UTF-16 units, so astral(640) is 1280 units long, exactly at
// the limit.
std::string astral(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\U0001F600";
    return s;
}

// Gives each test its own memory credential store and its own directory. The directory member must
// stay declared before the secrets path, which is built from it, as members are initialised in
// order of declaration. The secrets directory itself is not created here; the first overflow write
// has to do that.
class Secrets : public ::testing::Test {
protected:
    MemoryBackendScope scope;
    TempDir dir;
    std::filesystem::path secrets = dir / "secrets";

    SecretEntry entry(const std::string& name) { return *user_secret_entry(secrets, name); }
    bool in_store(const std::string& name) { return scope.user_value(name).has_value(); }
    // Looks only for the file and does not decrypt it, so it also holds for damaged files.
    bool in_file(const std::string& name) {
        return std::filesystem::exists(*overflow_secret_path(entry(name)));
    }
};

TEST_F(Secrets, PlacementAtTheThreshold) {
    struct Case {
        std::string value;
        bool overflow;
    };
    // The limit is 1280 UTF-16 units: 1280 letters fit and one more does not, and 640 astral
    // characters fit although they are 2560 bytes. The empty value is a real value that goes to
    // the store and must read back as empty, not as absent.
    const Case cases[] = {
        {std::string(1280, 'a'), false},
        {std::string(1281, 'a'), true},
        {astral(640), false},
        {astral(640) + "a", true},
        {std::string(1280, 'a').replace(0, 2, "\u00e9"), false},  // 2 bytes, 1 unit
        {"", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "nrv-quorl:connection:t" + std::to_string(i++) + ":password";
        auto e = entry(name);
        ASSERT_TRUE(store_secret(e, c.value)) << name;
        EXPECT_EQ(in_store(name), !c.overflow) << name;
        EXPECT_EQ(in_file(name), c.overflow) << name;
        auto back = read_secret(e);
        // Both levels are checked, since a read that succeeds without a value would otherwise be
        // dereferenced below.
        ASSERT_TRUE(back && *back) << name;
        EXPECT_EQ(**back, c.value);
    }
}

TEST_F(Secrets, OverflowFileIsNamedByServiceAndTargetAndHoldsNoPlaintext) {
    const std::string name = "nrv-quorl:connection:c:privateKey";
    const std::string value = std::string(3000, 'k') + "secret-marker";
    ASSERT_TRUE(store_secret(entry(name), value));
    // The file name is the hash of service, a 0x1f separator and target, so connection names do
    // not show in the directory. Changing this recipe would orphan the files already written.
    auto path = secrets / (core::sha256_hex(std::string("nrv-quorl-user\x1f") + name) + ".secret");
    ASSERT_TRUE(std::filesystem::exists(path));
    // The mask leaves just the permission bits, and the result must be 0700: no access for group
    // or others.
    EXPECT_EQ(std::filesystem::status(secrets).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The marker at the end and the run of k's check that neither the tail nor the body of the
    // value is readable in the file.
    const std::string bytes = test::read_file(path);
    EXPECT_EQ(bytes.find("secret-marker"), std::string::npos);
    EXPECT_EQ(bytes.find("kkkk"), std::string::npos);
    // A completed write leaves no temporary file next to the secret.
    EXPECT_TRUE(test::temporaries_in(secrets).empty());
}

TEST_F(Secrets, DeletionAlsoRemovesTemporariesThatNoWriterOwns) {
    const std::string name = "nrv-quorl:connection:c:privateKey";
    ASSERT_TRUE(store_secret(entry(name), std::string(3000, 'k')));
    const auto path = *overflow_secret_path(entry(name));
    // What a crashed write of this process, or of a process that is gone, left behind.
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // _exit skips destructors and exit handlers; a normal exit could run the parent's cleanup from
    // the child.
    if (gone == 0) ::_exit(0);
    // The child has to be reaped, because until then its id still belongs to a zombie and looks
    // alive.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // The names carry the owner's process id between the secret's path and the random part. One id
    // is this live process, which has no write under way, the other is the dead child; deletion
    // must clear both.
    for (pid_t pid : {::getpid(), gone})
        test::write_file(path.string() + "." + std::to_string(pid) + ".0a1b2c.tmp", "sealed");
    // Makes sure the helper recognises both planted files; otherwise the empty list at the end
    // would prove nothing.
    ASSERT_EQ(test::temporaries_in(secrets).size(), 2u);
    ASSERT_TRUE(delete_secret(entry(name)));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(test::temporaries_in(secrets).empty());
}

TEST_F(Secrets, ShortOverLongAndLongOverShort) {
    const std::string name = "nrv-quorl:connection:c:password";
    auto e = entry(name);
    ASSERT_TRUE(store_secret(e, std::string(2000, 'x')));
    ASSERT_TRUE(in_file(name));
    // Storing the short value has to remove the file as well, and the long one below has to remove
    // the store entry, so that one copy exists at a time.
    ASSERT_TRUE(store_secret(e, "short"));
    EXPECT_FALSE(in_file(name));
    EXPECT_EQ(scope.user_value(name), "short");
    ASSERT_TRUE(store_secret(e, std::string(2000, 'y')));
    EXPECT_FALSE(in_store(name));
    EXPECT_TRUE(in_file(name));
    EXPECT_EQ(**read_secret(e), std::string(2000, 'y'));
}

TEST_F(Secrets, StoreRefusingAsTooLongGoesToTheFile) {
    const std::string name = "nrv-quorl:connection:c:passphrase";
    // The hook returns the error to inject, or nullopt to let the call through. It is limited to
    // the user service because the data protection key lives in the same backend: if that write
    // failed too, the overflow file could not be encrypted.
    scope.backend().set_fault(
        [](MemoryCredentialBackend::Op op,
           const platform::CredentialKey& k) -> std::optional<CredentialError> {
            if (op == MemoryCredentialBackend::Op::write && k.service == USER_SECRET_SERVICE)
                return CredentialError{CredentialError::Kind::too_long, "value too long"};
            return std::nullopt;
        });
    // At 17 characters the value is far below the limit, so it is the store's refusal, not the
    // length, that sends it to the file.
    ASSERT_TRUE(store_secret(entry(name), "short but refused"));
    EXPECT_TRUE(in_file(name));
    EXPECT_EQ(**read_secret(entry(name)), "short but refused");
}

TEST_F(Secrets, UndecryptableFileIsAnErrorNotAbsent) {
    const std::string name = "nrv-quorl:connection:c:password";
    ASSERT_TRUE(store_secret(entry(name), std::string(1500, 'z')));
    auto path = *overflow_secret_path(entry(name));
    std::string bytes = test::read_file(path);
    // Flipping a single bit in the middle is enough: the read must notice the change and report it
    // instead of returning altered text.
    bytes[bytes.size() / 2] ^= 0x01;
    test::write_file(path, bytes);
    auto r = read_secret(entry(name));
    ASSERT_FALSE(r);
    // rfind with position 0 is a prefix test; the wording after the colon comes from the
    // decryption layer and is left open.
    EXPECT_EQ(r.error().rfind("Data protection decryption failed: ", 0), 0u) << r.error();

    // A file made under another key (another keyring) does not decrypt either.
    ASSERT_TRUE(store_secret(entry(name), std::string(1500, 'z')));
    // The new backend is empty and so lacks the key that encrypted the file.
    platform::set_credential_backend(std::make_shared<MemoryCredentialBackend>());
    auto other = read_secret(*user_secret_entry(secrets, name));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().rfind("Data protection decryption failed: ", 0), 0u);
}

TEST_F(Secrets, AbsentEverywhereAndWithoutDirectory) {
    // Reading or deleting a name that was never stored succeeds, and neither of them creates the
    // secrets directory as a side effect.
    EXPECT_FALSE(*read_secret(entry("nrv-quorl:connection:none:password")));
    EXPECT_TRUE(delete_secret(entry("nrv-quorl:connection:none:password")));
    EXPECT_FALSE(std::filesystem::exists(secrets));

    // An entry built this way carries no directory of its own. With none set for the process
    // either, it has no overflow path, yet short values, reads and deletion must keep working.
    auto no_dir = *credential_entry(USER_SECRET_SERVICE, USER_SECRET_USER, "named");
    EXPECT_FALSE(overflow_secret_path(no_dir));
    EXPECT_FALSE(*read_secret(no_dir));
    EXPECT_TRUE(delete_secret(no_dir));
    EXPECT_TRUE(store_secret(no_dir, "fits"));
    // One unit over the limit needs a file, and without a directory that has to be an error, not a
    // silent loss.
    auto long_write = store_secret(no_dir, std::string(1281, 'a'));
    ASSERT_FALSE(long_write);
    EXPECT_EQ(long_write.error(), "The encrypted secret store is not configured");
    // The process-wide directory, once set, serves entries without one of their own.
    set_secret_store_dir(secrets);
    // The same entry object now works, so the process-wide directory is looked up when the secret
    // is stored and not when the entry is made. The checks above need it unset, which is why it is
    // set last.
    EXPECT_TRUE(store_secret(no_dir, std::string(1281, 'a')));
    EXPECT_EQ(**read_secret(no_dir), std::string(1281, 'a'));
}

TEST_F(Secrets, StoreFailuresKeepTheirTexts) {
    const std::string name = "nrv-quorl:connection:c:password";
    ASSERT_TRUE(store_secret(entry(name), "old"));
    scope.backend().set_fault(
        [](MemoryCredentialBackend::Op op,
           const platform::CredentialKey& k) -> std::optional<CredentialError> {
            // Other services pass through, so the data protection key stays usable and the long
            // write below gets as far as its file.
            if (k.service != USER_SECRET_SERVICE) return std::nullopt;
            return CredentialError{
                CredentialError::Kind::other,
                op == MemoryCredentialBackend::Op::read ? "read broke" : "store broke"};
        });
    EXPECT_EQ(read_secret(entry(name)).error(), "Could not read credential: read broke");
    EXPECT_EQ(store_secret(entry(name), "new").error(), "Could not save credential: store broke");
    EXPECT_EQ(delete_secret(entry(name)).error(), "Could not delete credential: store broke");
    // A long value is written to the file, but the old store entry cannot be removed.
    auto r = store_secret(entry(name), std::string(1300, 'n'));
    // The call fails although the new value is already in the file, because two differing copies
    // now exist; the message tells the user which half succeeded.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Secret was saved to the encrypted overflow store, but the superseded keyring "
              "credential could not be removed: store broke");
    scope.backend().set_fault(nullptr);
    // With the fault lifted, the original value shows that none of the failed calls changed the
    // store.
    EXPECT_EQ(scope.user_value(name), "old");
}

TEST_F(Secrets, SetAndRestoreConnectionSecrets) {
    const std::string a = "nrv-quorl:connection:c:password";
    const std::string b = "nrv-quorl:connection:c:passphrase";
    // The four calls on the two names fix the meaning of the arguments: a value is stored, nullopt
    // leaves the stored secret alone, the flag deletes even when a value is given, and an empty
    // string deletes as well. The last differs from store_secret, which keeps an empty value.
    ASSERT_TRUE(set_connection_secret(secrets, a, false, std::string("pw")));
    ASSERT_TRUE(set_connection_secret(secrets, a, false, std::nullopt));
    EXPECT_EQ(scope.user_value(a), "pw");
    ASSERT_TRUE(set_connection_secret(secrets, a, true, std::string("ignored")));
    EXPECT_FALSE(scope.user_value(a));
    ASSERT_TRUE(set_connection_secret(secrets, b, false, std::string("pp")));
    ASSERT_TRUE(set_connection_secret(secrets, b, false, std::string("")));
    EXPECT_FALSE(scope.user_value(b));

    // The second secret must exist before the restore, or its deletion could not be seen.
    ASSERT_TRUE(set_connection_secret(secrets, b, false, std::string("now")));
    // A snapshot entry with a value is written back; one with nullopt means the secret did not
    // exist before and is deleted.
    ASSERT_TRUE(restore_connection_secrets(secrets, {{a, std::string("back")}, {b, std::nullopt}}));
    EXPECT_EQ(scope.user_value(a), "back");
    EXPECT_FALSE(scope.user_value(b));

    scope.backend().set_fault([](MemoryCredentialBackend::Op op,
                                 const platform::CredentialKey&) -> std::optional<CredentialError> {
        if (op == MemoryCredentialBackend::Op::write)
            return CredentialError{CredentialError::Kind::other, "locked"};
        return std::nullopt;
    });
    // One failure does not stop the restore: both names are tried, and the errors are joined with
    // "; ", each led by its name.
    auto r = restore_connection_secrets(secrets, {{a, std::string("x")}, {b, std::string("y")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), a + ": Could not save credential: locked; " + b +
                             ": Could not save credential: locked");
}

TEST(SecretNames, HopIdentity) {
    // The reference id. Stored hop secrets are found by it, so a change in how it is computed
    // would make existing ones unreachable.
    const std::string base = jump_hop_secret_id("::1", "admin", 22);
    EXPECT_EQ(base.size(), 32u);
    // The id is the first 16 bytes of the SHA-256 of user@host:port in lower-case hex, hence 32
    // characters. The IPv6 host goes in without brackets.
    const auto digest = core::sha256("admin@::1:22");
    EXPECT_EQ(base, core::hex_lower(std::string(reinterpret_cast<const char*>(digest.data()), 16)));
    // Different spellings of one hop: brackets, a written-out IPv6 address, blanks and capitals in
    // the user name, and port 0 standing for 22.
    const std::tuple<const char*, const char*, std::uint16_t> same[] = {
        {"[::1]", "admin", 22},
        {"0:0:0:0:0:0:0:1", " Admin ", 0},
        {"[0:0::1]", "ADMIN", 22},
    };
    for (const auto& [host, user, port] : same)
        EXPECT_EQ(jump_hop_secret_id(host, user, port), base) << host << " " << user;
    // Host names ignore case too, while a different port makes a different hop.
    EXPECT_EQ(jump_hop_secret_id("Bastion", "u", 22), jump_hop_secret_id("bastion", "u", 22));
    EXPECT_NE(jump_hop_secret_id("bastion", "u", 2222), jump_hop_secret_id("bastion", "u", 22));
    EXPECT_EQ(connection_secret_name("c1", SecretKind::private_key),
              "nrv-quorl:connection:c1:privateKey");
    // A hop name extends the connection's own prefix with ":jump:" and the id, which is why a
    // connection id may not contain a colon.
    EXPECT_EQ(jump_secret_name("c1", base, SecretKind::passphrase),
              "nrv-quorl:connection:c1:jump:" + base + ":passphrase");
}

TEST(SecretNames, ConnectionIdsThatCouldAliasOtherNamesAreRefused) {
    // Blanks and letters outside ASCII are allowed in ids.
    for (const char* id : {"conn-1", "my server", "é"}) EXPECT_TRUE(check_connection_id(id)) << id;
    // The id "x:jump:abc" would produce names shaped like those of hop "abc" of connection "x".
    // The last sample ends in U+0085, a control character that is two bytes in UTF-8, so a check
    // of single bytes below 0x20 would not find it.
    for (const char* id : {"x:jump:abc", "a\nb", "a\x7f", "tab\there", "c1\u0085"})
        EXPECT_EQ(check_connection_id(id).error(),
                  "Connection id must not contain ':' or control characters")
            << id;
}

TEST_F(Secrets, JumpHopReadErrorNamesTheHop) {
    scope.backend().set_fault([](MemoryCredentialBackend::Op,
                                 const platform::CredentialKey&) -> std::optional<CredentialError> {
        return CredentialError{CredentialError::Kind::other, "bus down"};
    });
    // The index is zero-based, so 1 appears in the message as "Jump host 2".
    auto r = read_jump_hop_secret(secrets, "c1", jump_hop_secret_id("j", "u", 22), "j", 22, 1,
                                  SecretKind::private_key);
    ASSERT_FALSE(r);
    // The message names the kind of secret and the hop first, then passes on the unchanged text of
    // the failed read.
    EXPECT_EQ(r.error(),
              "Could not read the private key of Jump host 2 (j:22): Could not read "
              "credential: bus down");
}

}  // namespace
}  // namespace nrv::store
