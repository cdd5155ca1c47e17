// Host-key pins: the fingerprint against ssh-keygen for real generated keys, the pin host
// normalisation and the three policies, on a memory credential store.
#include <gtest/gtest.h>

#include <sstream>

#include "core/encoding.hpp"
#include "store/helpers.hpp"
#include "store/host_keys.hpp"
#include "store/secrets.hpp"

namespace nrv::store {
namespace {

using platform::CredentialError;
using platform::MemoryCredentialBackend;
using test::MemoryBackendScope;
using test::TempDir;

// Compares host_key_fingerprint with the output of ssh-keygen and takes verify_host_key through
// first contact, repeated contact and a changed key. PublicKey carries a generated key from
// generate_key to the comparison. The fixture HostKeys works with two made-up keys instead and
// looks straight into the credential store, so a test sees both the verdict and the pin it left.
// Pins are found by normalised host and port, which is why the same server is often spelled in
// different ways.
struct PublicKey {
    std::string type;
    std::string blob;
    std::string keygen_fingerprint;
};

// Generates a key with ssh-keygen and answers its wire blob and the fingerprint ssh-keygen
// prints for it.
PublicKey generate_key(const TempDir& dir, const std::string& type) {
    auto path = dir / ("key-" + type);
    int rc = -1;
    // The empty passphrase and the closed input keep ssh-keygen from waiting for an answer.
    test::run_capture("ssh-keygen -q -t " + type + " -N '' -f '" + path.string() + "' </dev/null",
                      &rc);
    EXPECT_EQ(rc, 0);
    std::istringstream pub(test::read_file(path.string() + ".pub"));
    PublicKey key;
    std::string b64;
    // A public key file holds the type, the base64 blob and a comment, separated by spaces; the
    // comment is left unread.
    pub >> key.type >> b64;
    key.blob = *core::base64_decode(b64);
    std::istringstream printed(
        test::run_capture("ssh-keygen -l -E sha256 -f '" + path.string() + ".pub'", &rc));
    EXPECT_EQ(rc, 0);
    std::string bits;
    // The listing begins with the key size, so the fingerprint is the second word.
    printed >> bits >> key.keygen_fingerprint;
    return key;
}

TEST(HostKeyFingerprint, EqualsSshKeygen) {
    TempDir dir;
    for (const char* type : {"ed25519", "rsa", "ecdsa"}) {
        PublicKey key = generate_key(dir, type);
        ASSERT_FALSE(key.keygen_fingerprint.empty()) << type;
        std::string fp = host_key_fingerprint(key.blob);
        EXPECT_EQ(fp, key.keygen_fingerprint) << type;
        // SHA256: is 7 characters, and 32 hash bytes make 43 base64 characters without padding,
        // which gives 50.
        EXPECT_EQ(fp.size(), 50u);
    }
}

TEST(HostKeyPins, PinHostNormalisation) {
    // Hosts are trimmed and lowercased and lose one trailing dot, so "example.com.." keeps a dot.
    // IPv6 addresses get their short form, but a bracketed one is left as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"Example.COM", "example.com"},    {" example.com. ", "example.com"},
        {"example.com..", "example.com."}, {"0:0:0:0:0:0:0:1", "::1"},
        {"2001:DB8::0:1", "2001:db8::1"},  {"[::1]", "[::1]"},
        {"192.168.0.1", "192.168.0.1"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(pin_host(in), out) << in;
        EXPECT_EQ(host_key_pin_name(in, 22),
                  std::string("nrv-quorl-internal:hostkey:v1:") + out + ":22");
    }
}

class HostKeys : public ::testing::Test {
protected:
    MemoryBackendScope scope;
    // The 19 bytes are a 4-byte length, the 11 letters of the type and another 4-byte length; 0x20
    // announces the 32 key bytes that follow. The explicit count is needed because the literal
    // starts with NULs.
    std::string key_a = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'a');
    std::string key_b = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'b');

    // Reads the entry directly from the backend, so the check does not depend on the verification
    // being tested.
    std::optional<std::string> pin(const std::string& host, std::uint16_t port) {
        return scope.backend().peek({std::string(HOST_KEY_SERVICE), std::string(HOST_KEY_USER),
                                     host_key_pin_name(host, port)});
    }
    std::expected<void, std::string> verify(const std::string& key, const std::string& host,
                                            std::uint16_t port, HostKeyPolicy policy) {
        return verify_host_key("ssh-ed25519", key, host, port, policy);
    }
};

TEST_F(HostKeys, StrictRefusesFirstContactWithoutWriting) {
    auto r = verify(key_a, "host", 22, HostKeyPolicy::strict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SSH host key is not pinned; strict policy rejected first contact");
    // Strict must refuse without pinning; otherwise a second attempt with the same key would be
    // accepted.
    EXPECT_EQ(scope.backend().size(), 0u);
    // A later tofu contact pins the key, after which strict accepts it.
    ASSERT_TRUE(verify(key_a, "host", 22, HostKeyPolicy::tofu));
    EXPECT_EQ(pin("host", 22), host_key_fingerprint(key_a));
    // "HOST." normalises to host and so meets the pin made one step earlier.
    EXPECT_TRUE(verify(key_a, "HOST.", 22, HostKeyPolicy::strict));
}

TEST_F(HostKeys, ChangedKeyIsRefusedAndTheOldPinKept) {
    // Even accept refuses a changed key: it is lenient on first contact only. The first pass
    // creates the pin and the later ones find it again.
    for (auto policy : {HostKeyPolicy::accept, HostKeyPolicy::tofu, HostKeyPolicy::strict}) {
        ASSERT_TRUE(verify(key_a, "h", 22, HostKeyPolicy::accept));
        auto r = verify(key_b, "h", 22, policy);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "SSH host key changed; connection rejected (stored credential was not replaced)");
        EXPECT_EQ(pin("h", 22), host_key_fingerprint(key_a));
    }
}

TEST_F(HostKeys, OnePinPerPinHostAndPort) {
    ASSERT_TRUE(verify(key_a, "Server.Example", 22, HostKeyPolicy::tofu));
    // Another spelling of the pinned server, so a different key is a changed key and not a first
    // contact.
    EXPECT_FALSE(verify(key_b, "server.example.", 22, HostKeyPolicy::tofu));
    ASSERT_TRUE(verify(key_b, "server.example", 2222, HostKeyPolicy::tofu));
    ASSERT_TRUE(verify(key_a, "::1", 22, HostKeyPolicy::tofu));
    EXPECT_TRUE(verify(key_a, "0:0:0:0:0:0:0:1", 22, HostKeyPolicy::strict));
    // Brackets are kept, so the bracketed form is another pin.
    EXPECT_FALSE(verify(key_a, "[::1]", 22, HostKeyPolicy::strict));
    // The three pins are server.example on 22, server.example on 2222 and ::1 on 22; the refused
    // calls added none.
    EXPECT_EQ(scope.backend().size(), 3u);
}

TEST_F(HostKeys, RefusalsBeforeAnyLookup) {
    // A lone dot is empty once normalised. The row with an empty host and port 0 shows that the
    // port is checked first.
    const std::tuple<std::string, std::uint16_t, std::string> cases[] = {
        {"  ", 22, "Host must not be empty"},
        {".", 22, "Host must not be empty"},
        {" . ", 22, "Host must not be empty"},
        {"", 0, "Port must be between 1 and 65535"},
        // A NUL would cut the pin's name short: example.org\0a:22 and example.org\0b:2222
        // must not share a pin with each other or with example.org.
        {std::string("example.org\0a", 13), 22, "Host must not contain control characters"},
        {std::string("example.org\0b", 13), 2222, "Host must not contain control characters"},
        {"exa\x1bmple.org", 22, "Host must not contain control characters"},
        {"example.org\u009b", 22, "Host must not contain control characters"},
    };
    for (const auto& [host, port, text] : cases)
        EXPECT_EQ(verify(key_a, host, port, HostKeyPolicy::tofu).error(), text) << host;
    EXPECT_EQ(verify("", "h", 22, HostKeyPolicy::tofu).error(),
              "SSH host key fingerprint must not be empty");
    // The blob names ssh-ed25519 inside, so claiming ssh-rsa for it is refused.
    EXPECT_FALSE(verify_host_key("ssh-rsa", key_a, "h", 22, HostKeyPolicy::tofu));
    EXPECT_EQ(scope.backend().size(), 0u);
}

TEST_F(HostKeys, StoreFailuresAreTheResult) {
    scope.backend().set_fault([](MemoryCredentialBackend::Op op,
                                 const platform::CredentialKey&) -> std::optional<CredentialError> {
        // The lookup still works and finds no pin, so verification gets as far as the write that
        // fails.
        if (op == MemoryCredentialBackend::Op::write)
            return CredentialError{CredentialError::Kind::other, "keyring locked"};
        return std::nullopt;
    });
    EXPECT_EQ(verify(key_a, "h", 22, HostKeyPolicy::tofu).error(),
              "Could not save credential: keyring locked");
    // A store that answers something else than what was written.
    scope.backend().set_fault(nullptr);
    // Reports no entry until something is written and afterwards answers a fixed text, whatever
    // the written value was.
    struct Liar : platform::CredentialBackend {
        std::expected<std::string, CredentialError> read(
            const platform::CredentialKey& k) override {
            // Without this the first lookup would already return a wrong pin, and the result would
            // be a changed key instead of a failed write check.
            if (!wrote)
                return std::unexpected(CredentialError{CredentialError::Kind::no_entry, "none"});
            (void)k;
            return std::string(answer);
        }
        std::expected<void, CredentialError> write(const platform::CredentialKey&,
                                                   std::string_view) override {
            wrote = true;
            return {};
        }
        std::expected<void, CredentialError> remove(const platform::CredentialKey&) override {
            return {};
        }
        bool wrote = false;
        std::string answer;
    };
    auto liar = std::make_shared<Liar>();
    platform::set_credential_backend(liar);
    liar->answer = "SHA256:somethingelse";
    // A write that reports success is not enough: the pin is read back and must equal the
    // fingerprint.
    EXPECT_EQ(verify(key_a, "h", 22, HostKeyPolicy::tofu).error(),
              "SSH host key TOFU write verification failed");
}

TEST(HostKeyPolicyText, RoundTrip) {
    for (auto p : {HostKeyPolicy::tofu, HostKeyPolicy::strict, HostKeyPolicy::accept})
        EXPECT_EQ(host_key_policy_from_text(host_key_policy_text(p)), p);
    // The text is matched with its case, so only the lowercase spelling is a policy.
    EXPECT_FALSE(host_key_policy_from_text("Strict"));
}

}  // namespace
}  // namespace nrv::store
