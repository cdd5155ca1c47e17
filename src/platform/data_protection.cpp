/*
 * Encrypts and decrypts byte strings with AES-256-GCM under a single key kept in the credential
 * store. The output is nonce, ciphertext and tag back to back. protect_data makes the key when
 * none exists yet, whereas unprotect_data only loads it, since a fresh key could not open older
 * data. The context is authenticated but not stored in the output, so the same context must be
 * given to both calls.
 */
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <memory>

#include "core/encoding.hpp"

namespace nrv::platform {

namespace {

// These sizes fix the layout of protected data; changing the nonce or tag size would make existing
// data unreadable. 12 bytes is OpenSSL's default nonce length for GCM, which is why no call sets
// it.
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

CredentialKey data_key_entry() {
    return {std::string(DATA_KEY_SERVICE), std::string(DATA_KEY_USER),
            std::string(DATA_KEY_TARGET)};
}

// The key is kept as Base64 text; a value that does not decode to 32 bytes is refused rather
// than used, so a damaged entry never encrypts anything.
std::expected<std::optional<std::string>, std::string> load_key(CredentialBackend& store) {
    auto stored = store.read(data_key_entry());
    if (!stored) {
        // Only a definite no_entry becomes an empty optional. Any other failure must stay an
        // error, or load_or_create_key would take an unreadable key for a missing one and
        // overwrite it.
        if (stored.error().kind == CredentialError::Kind::no_entry) return std::nullopt;
        return std::unexpected("the encryption key could not be read: " + stored.error().text);
    }
    auto key = core::base64_decode(*stored);
    if (!key || key->size() != KEY_BYTES)
        return std::unexpected(std::string("the stored encryption key is damaged"));
        // The key's length is known here to be 32, and g++ 12 still follows the move's branch for a
        // string held inside the object (taken only by one of at most 15 bytes), where 33 bytes
        // would overrun the object: it warns of a copy that never runs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
    return std::optional<std::string>(std::move(*key));
#pragma GCC diagnostic pop
}

// Holds an exclusive flock on a directory for as long as it lives.
class DirectoryLock {
public:
    static std::expected<DirectoryLock, std::string> take(const std::filesystem::path& dir) {
        // A read-only descriptor is enough for flock. O_CLOEXEC keeps a program started meanwhile
        // from inheriting the descriptor, which would hold the lock on after this object is gone.
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected("the encryption key's lock " + dir.string() +
                                   " could not be opened: " + std::strerror(errno));
        // Waits until the current holder lets go; a signal that interrupts the wait only starts it
        // again.
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            int err = errno;
            ::close(fd);
            return std::unexpected("the encryption key's lock " + dir.string() +
                                   " could not be taken: " + std::strerror(err));
        }
        return DirectoryLock(fd);
    }
    // The source is left with -1, so just one destructor closes the descriptor; a second owner
    // would drop the lock early.
    DirectoryLock(DirectoryLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    DirectoryLock& operator=(DirectoryLock&&) = delete;
    ~DirectoryLock() {
        if (fd_ >= 0) ::close(fd_);  // closing gives the lock up
    }

private:
    explicit DirectoryLock(int fd) : fd_(fd) {}
    int fd_;
};

// Made once; read back after writing. Two programs that create it at the same moment are
// serialised by the lock on the directory they share: the second finds the first one's key.
std::expected<std::string, std::string> load_or_create_key(
    CredentialBackend& store, const std::optional<std::filesystem::path>& lock_dir) {
    auto existing = load_key(store);
    if (!existing) return std::unexpected(existing.error());
    // Once a key exists, this first look settles the matter without taking the lock.
    if (*existing) return **existing;
    // Declared outside the block so that the lock lasts through the write and the read-back, until
    // the function returns.
    std::optional<DirectoryLock> held;
    if (lock_dir) {
        auto taken = DirectoryLock::take(*lock_dir);
        if (!taken) return std::unexpected(taken.error());
        held.emplace(std::move(*taken));
        // Another program may have saved its key between the first look and the lock. Writing
        // without looking again would replace that key and make whatever it had encrypted
        // unreadable.
        existing = load_key(store);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) return **existing;
    }
    std::string fresh(KEY_BYTES, '\0');
    if (auto r = core::random_bytes(reinterpret_cast<unsigned char*>(fresh.data()), fresh.size());
        !r)
        return std::unexpected("no random encryption key could be made: " + r.error());
    if (auto w = store.write(data_key_entry(), core::base64_encode(fresh)); !w)
        return std::unexpected("the encryption key could not be saved: " + w.error().text);
    // The key handed back is the one the store returns, not `fresh`, so nothing is encrypted under
    // a key that was not really kept.
    auto kept = load_key(store);
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) return std::unexpected(std::string("the encryption key vanished after saving"));
    return **kept;
}

}  // namespace

std::expected<std::string, std::string> protect_data(
    CredentialBackend& store, std::string_view plaintext, std::string_view context,
    const std::optional<std::filesystem::path>& key_lock_dir) {
    auto key = load_or_create_key(store, key_lock_dir);
    if (!key) return std::unexpected(key.error());
    // Five bytes of plaintext give 33 bytes: the nonce at 0 to 11, the ciphertext at 12 to 16 and
    // the tag at 17 to 32.
    std::string out(NONCE_BYTES + plaintext.size() + TAG_BYTES, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // Each call draws a new nonce, because GCM loses its protection when one repeats under the
    // same key. Equal plaintexts therefore normally give different outputs.
    if (auto r = core::random_bytes(nonce, NONCE_BYTES); !r)
        return std::unexpected("no random nonce could be made: " + r.error());
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    auto* body = nonce + NONCE_BYTES;
    // The order is fixed: key and nonce, then the context (a null output marks it as authenticated
    // only), then the plaintext, and the tag last, since it exists only after the final step. The
    // chain stops at the first failure.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key->data()), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, body + plaintext.size()) !=
            1)
        return std::unexpected(std::string("AES-256-GCM encryption failed"));
    return out;
}

std::expected<std::string, std::string> unprotect_data(CredentialBackend& store,
                                                       std::string_view protected_bytes,
                                                       std::string_view context) {
    // The subtraction for body_len relies on this check, as a shorter input would wrap around.
    // Exactly 28 bytes is allowed and stands for an empty plaintext.
    if (protected_bytes.size() < NONCE_BYTES + TAG_BYTES)
        return std::unexpected(std::string("the encrypted data is truncated"));
    auto key = load_key(store);
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(std::string("no encryption key is stored"));
    const auto* nonce = reinterpret_cast<const unsigned char*>(protected_bytes.data());
    const auto* body = nonce + NONCE_BYTES;
    std::size_t body_len = protected_bytes.size() - NONCE_BYTES - TAG_BYTES;
    // Copied because the OpenSSL call takes a non-const pointer.
    std::string tag(protected_bytes.substr(NONCE_BYTES + body_len));
    std::string out(body_len, '\0');
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    auto* plain = reinterpret_cast<unsigned char*>(out.data());
    // The plaintext is written to `out` before it is verified; the final step compares the tag. On
    // a mismatch `out` is dropped and only the error returned, so unverified bytes do not reach
    // the caller. A different context fails in the same way as altered data.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>((*key)->data()), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain, &len, body, static_cast<int>(body_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1)
        return std::unexpected(
            std::string("the data was altered or was encrypted under another key"));
    return out;
}

// A missing key counts as available, since protect_data would make one. This only probes the
// store: it creates nothing and does not check that a stored value decodes to a usable key.
bool encryption_available(CredentialBackend& store) {
    auto r = store.read(data_key_entry());
    return r || r.error().kind == CredentialError::Kind::no_entry;
}

}  // namespace nrv::platform
