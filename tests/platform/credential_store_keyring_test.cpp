// The Secret Service backend and the overflow encryption against a real Secret Service (run
// inside tests/fixtures/with-keyring).
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace nrv::platform {
namespace {

using Kind = CredentialError::Kind;

TEST(SecretServiceBackend, EntriesByServiceUserAndTarget) {
    auto store = make_secret_service_backend();
    const CredentialKey a{"nrv-test-service", "password", "target-a"};
    const CredentialKey same_target_other_service{"nrv-test-other", "password", "target-a"};
    const CredentialKey same_target_other_user{"nrv-test-service", "hostkey", "target-a"};

    auto missing = store->read(a);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::no_entry);

    const std::string value = std::string("p\0w \xc3\xa9 \xf0\x9f\x98\x80", 12);
    ASSERT_TRUE(store->write(a, value)) << store->write(a, value).error().text;
    EXPECT_EQ(*store->read(a), value);
    EXPECT_EQ(store->read(same_target_other_service).error().kind, Kind::no_entry);
    EXPECT_EQ(store->read(same_target_other_user).error().kind, Kind::no_entry);

    ASSERT_TRUE(store->write(a, ""));
    EXPECT_EQ(*store->read(a), "");
    ASSERT_TRUE(store->write(a, "second"));
    EXPECT_EQ(*store->read(a), "second");

    ASSERT_TRUE(store->remove(a));
    EXPECT_EQ(store->read(a).error().kind, Kind::no_entry);
    EXPECT_EQ(store->remove(a).error().kind, Kind::no_entry);
}

TEST(DataProtection, RoundTripUnderAKeyKeptInTheKeyring) {
    auto store = make_secret_service_backend();
    EXPECT_TRUE(encryption_available(*store));
    const std::string context = "nrv-quorl overflow secret v1";
    auto first = protect_data(*store, "first secret", context);
    ASSERT_TRUE(first) << first.error();
    auto key = store->read(
        {std::string(DATA_KEY_SERVICE), std::string(DATA_KEY_USER), std::string(DATA_KEY_TARGET)});
    ASSERT_TRUE(key);
    auto second = protect_data(*store, "second secret", context);
    ASSERT_TRUE(second);
    // One key serves every file: the first still opens after the second was made.
    EXPECT_EQ(*unprotect_data(*store, *first, context), "first secret");
    EXPECT_EQ(*unprotect_data(*store, *second, context), "second secret");
    EXPECT_EQ(*store->read({std::string(DATA_KEY_SERVICE), std::string(DATA_KEY_USER),
                            std::string(DATA_KEY_TARGET)}),
              *key);
    // A random nonce per file: the same plaintext never gives the same bytes.
    EXPECT_NE(*protect_data(*store, "same", context), *protect_data(*store, "same", context));
    // The context is bound: other authenticated data does not open the file.
    EXPECT_FALSE(unprotect_data(*store, *first, "another context text of 28 b"));
    EXPECT_FALSE(unprotect_data(*store, first->substr(0, 20), context));
}

}  // namespace
}  // namespace nrv::platform
