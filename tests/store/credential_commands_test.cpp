// Named credentials on a memory credential store: the name check, and that no command answers
// or reaches a connection's secrets or a host-key pin.
#include <gtest/gtest.h>

#include "store/credential_commands.hpp"
#include "store/helpers.hpp"
#include "store/host_keys.hpp"

namespace nrv::store {
namespace {

using test::MemoryBackendScope;
using test::TempDir;

// Runs the name check alone and then the set, exists and delete commands that depend on it. A name
// is trimmed and checked first, so a refused name leaves the store as it was. The last test places
// a real host-key pin in the store and uses it as the witness that the refusals changed nothing.
TEST(CredentialName, Check) {
    // Prefixes are compared after trimming and without regard to case. The host-key message comes
    // before the general one: nrv-quorl-internal:hostkey: gets the first, nrv-quorl-internal:other
    // the second. The ideographic space U+3000 counts as blank too.
    const std::pair<const char*, const char*> refused[] = {
        {"", "Credential name must not be empty"},
        {" \t\u3000", "Credential name must not be empty"},
        {"nrv-quorl-internal:hostkey:v1:host:22",
         "Reserved host-key credential names cannot be accessed through secret commands"},
        {" NRV-QUORL-INTERNAL:HOSTKEY:V1:Host:22",
         "Reserved host-key credential names cannot be accessed through secret commands"},
        {"Nrv-Quorl-Poc:HostKey:x",
         "Reserved host-key credential names cannot be accessed through secret commands"},
        {"nrv-quorl:connection:c1:password",
         "Reserved internal credential names cannot be accessed through secret commands"},
        {"NRV-QUORL:anything",
         "Reserved internal credential names cannot be accessed through secret commands"},
        {"nrv-quorl-internal:other",
         "Reserved internal credential names cannot be accessed through secret commands"},
    };
    for (const auto& [name, text] : refused)
        EXPECT_EQ(check_credential_name(name).error(), text) << name;
    // The Secret Service takes names as C strings: a NUL would cut the name short, so that two
    // names share one entry. Every control character is refused, inside or at the end.
    for (const std::string& name :
         {std::string("shared\0a", 8), std::string("shared\0", 7), std::string("sha\x01red"),
          std::string("db\x7f"), std::string("d\u0085b"), std::string("d\u009fb")})
        EXPECT_EQ(check_credential_name(name).error(),
                  "Credential name must not contain control characters");
    EXPECT_EQ(*check_credential_name("  shared-db  "), "shared-db");
    // Starting like a reserved name is not enough; the reserved prefixes include their colon.
    EXPECT_EQ(*check_credential_name("nrv-quorl-user"), "nrv-quorl-user");
}

TEST(CredentialCommands, SetExistsDelete) {
    MemoryBackendScope scope;
    TempDir dir;
    // The scope leaves the secrets directory unset, and the long value below needs one.
    set_secret_store_dir(dir / "secrets");
    EXPECT_EQ(*credential_exists("db"), false);
    // An empty value is stored as an entry and does not delete, so exists answers true next.
    EXPECT_EQ(*credential_set(" db ", ""), nullptr);
    EXPECT_EQ(*credential_exists("db"), true);
    EXPECT_EQ(*credential_exists("DB"), false);
    EXPECT_EQ(scope.user_value("db"), "");
    // Only the name is trimmed; the spaces of the value belong to the secret.
    EXPECT_EQ(*credential_set("db", "  spaced  "), nullptr);
    EXPECT_EQ(scope.user_value("db"), "  spaced  ");
    EXPECT_EQ(*credential_delete("db"), nullptr);
    EXPECT_EQ(*credential_exists("db"), false);
    // Deleting a name that was never set is a success, not an error.
    EXPECT_EQ(*credential_delete("never-set"), nullptr);

    ASSERT_TRUE(credential_set("long", std::string(1281, 'x')));
    // A value this long is not found as a plain entry under its name, yet exists and delete must
    // still handle it.
    EXPECT_FALSE(scope.user_value("long"));
    EXPECT_EQ(*credential_exists("long"), true);
    EXPECT_TRUE(credential_delete("long"));
    EXPECT_EQ(*credential_exists("long"), false);
}

TEST(CredentialCommands, RefusalsTouchNothingAndCarryTheCredentialCode) {
    MemoryBackendScope scope;
    // A key blob starts with the length of its type name: 0x0b is 11, and 4 + 11 gives the 15
    // bytes taken from the literal.
    std::string key = std::string("\0\0\0\x0bssh-ed25519", 15).append(36, 'k');
    ASSERT_TRUE(verify_host_key("ssh-ed25519", key, "h", 22, HostKeyPolicy::tofu));
    // Counted after pinning, so a lost pin would show as well as an added entry.
    const std::size_t entries = scope.backend().size();
    const std::string pin = host_key_pin_name("h", 22);
    for (const std::string& name :
         {pin, std::string("  "), std::string("nrv-quorl:connection:c:password")}) {
        // All three commands run while the list is built, before the first result is looked at.
        for (auto r :
             {credential_set(name, "x"), credential_delete(name), credential_exists(name)}) {
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error().code, "credential");
        }
    }
    EXPECT_EQ(scope.backend().size(), entries);
    // Strict accepts only a key that is already pinned, so this proves the pin is intact and not
    // merely that the count is equal.
    EXPECT_TRUE(verify_host_key("ssh-ed25519", key, "h", 22, HostKeyPolicy::strict));
}

}  // namespace
}  // namespace nrv::store
