// Two processes that seal their first overflow secret at the same moment (the window and nrvd
// share a data directory and a keyring): both must end with the one key the keyring keeps, so
// that each one's file still opens afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/data_protection.hpp"

namespace fs = std::filesystem;
using namespace nrv::platform;

namespace {

// A keyring that two processes share: one file per entry. A read that finds nothing takes its
// time, which is the moment a second creator slips in when nothing orders them.
class SharedFileBackend : public CredentialBackend {
public:
    explicit SharedFileBackend(fs::path dir) : dir_(std::move(dir)) {}
    std::expected<std::string, CredentialError> read(const CredentialKey& key) override {
        std::ifstream in(file(key), std::ios::binary);
        if (!in) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return std::unexpected(CredentialError{CredentialError::Kind::no_entry, "no entry"});
        }
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::expected<void, CredentialError> write(const CredentialKey& key,
                                               std::string_view value) override {
        fs::path tmp = file(key).string() + "." + std::to_string(::getpid());
        std::ofstream(tmp, std::ios::binary) << value;
        fs::rename(tmp, file(key));
        return {};
    }
    std::expected<void, CredentialError> remove(const CredentialKey& key) override {
        fs::remove(file(key));
        return {};
    }

private:
    fs::path file(const CredentialKey& k) const { return dir_ / (k.service + "-" + k.user); }
    fs::path dir_;
};

class DataProtectionRace : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("nrv-dp-race-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "keyring");
        fs::create_directories(dir_ / "secrets");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Two children seal their own text together; each leaves its sealed bytes in a file.
    void race(bool locked) {
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t kids[2];
        for (int i = 0; i < 2; ++i) {
            kids[i] = ::fork();
            ASSERT_GE(kids[i], 0);
            if (kids[i] == 0) {
                ::close(gate[1]);
                char c;
                (void)::read(gate[0], &c, 1);  // both start when the gate closes
                SharedFileBackend keyring(dir_ / "keyring");
                std::optional<fs::path> lock;
                if (locked) lock = dir_ / "secrets";
                auto sealed = protect_data(keyring, "secret " + std::to_string(i), "ctx", lock);
                if (!sealed) ::_exit(2);
                std::ofstream(dir_ / ("sealed-" + std::to_string(i)), std::ios::binary) << *sealed;
                ::_exit(0);
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t k : kids) {
            int status = 0;
            ASSERT_EQ(::waitpid(k, &status, 0), k);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    // How many of the two sealed texts open under the key the keyring kept.
    int opened() {
        SharedFileBackend keyring(dir_ / "keyring");
        int n = 0;
        for (int i = 0; i < 2; ++i) {
            std::ifstream in(dir_ / ("sealed-" + std::to_string(i)), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            auto plain = unprotect_data(keyring, s.str(), "ctx");
            if (plain && *plain == "secret " + std::to_string(i)) ++n;
        }
        return n;
    }

    fs::path dir_;
};

TEST_F(DataProtectionRace, TwoProcessesCreatingTheKeyTogetherEndWithOneKey) {
    race(true);
    EXPECT_EQ(opened(), 2);
}

// The same race without the directory's lock loses one of the two files: the fault the lock
// mends, shown so that this test keeps proving the race is real.
TEST_F(DataProtectionRace, WithoutTheLockOneOfTheTwoFilesIsLost) {
    race(false);
    EXPECT_EQ(opened(), 1);
}

}  // namespace
