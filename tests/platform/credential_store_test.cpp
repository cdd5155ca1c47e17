// Without any Secret Service the credential store says so, and encryption is reported as not
// available rather than assumed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace nrv::platform {
namespace {

TEST(NoSecretService, EveryOperationFailsWithAClearText) {
    // A bus that does not exist, and no display to autolaunch one on.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nrv-no-bus", 1);
    ::unsetenv("DISPLAY");
    auto store = make_secret_service_backend();
    const CredentialKey key{"nrv-test", "password", "t"};
    auto r = store->read(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialError::Kind::other);
    EXPECT_EQ(r.error().text.rfind("Secret Service unavailable: ", 0), 0u) << r.error().text;
    EXPECT_FALSE(store->write(key, "v"));
    EXPECT_EQ(store->remove(key).error().kind, CredentialError::Kind::other);
    EXPECT_FALSE(encryption_available(*store));
    auto sealed = protect_data(*store, "x", "ctx");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().find("x\""), std::string::npos);
}

TEST(MemoryBackend, FaultsAreInjectedPerOperation) {
    MemoryCredentialBackend store;
    const CredentialKey key{"s", "u", "t"};
    EXPECT_EQ(store.read(key).error().kind, CredentialError::Kind::no_entry);
    ASSERT_TRUE(store.write(key, "v"));
    store.set_fault(
        [](MemoryCredentialBackend::Op op, const CredentialKey&) -> std::optional<CredentialError> {
            if (op == MemoryCredentialBackend::Op::remove)
                return CredentialError{CredentialError::Kind::other, "injected"};
            return std::nullopt;
        });
    EXPECT_EQ(store.remove(key).error().text, "injected");
    EXPECT_EQ(*store.read(key), "v");
    EXPECT_EQ(store.peek(key), "v");
}

}  // namespace
}  // namespace nrv::platform
