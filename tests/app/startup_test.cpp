// Start-up on real data directories: the data-directory rule, the configuration file's paths at
// start-up, the mini-window flags read from the settings, and the session restore's order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "agent_service/agent_host.hpp"
#include "app/startup.hpp"
#include "store/config_store.hpp"

namespace nrv::app {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory path of its own and a runtime to start the program's state on. The
// directory itself is not made, because some tests check that set-up creates it.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("nrv-startup-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    // The order matters: the bridge host runs on the runtime, so it stops first, and the files go
    // once nothing is left running that could use them.
    void TearDown() override {
        // Set-up serves the agent bridge in this process, on this test's runtime.
        agent::stop_bridge_host();
        runtime_.stop();
        fs::remove_all(dir_);
    }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Saves a setting through the real store before set-up reads it. The local variable called
    // store does not hide the namespace, because a name before :: is looked up among namespaces
    // and types. A failed ASSERT here leaves this helper, not the calling test.
    void store_setting(const fs::path& data, const char* key, nlohmann::json value) {
        auto store = store::ConfigStore::open(data);
        ASSERT_TRUE(store.has_value()) << store.error();
        ASSERT_TRUE(store::set_setting(**store, key, std::move(value)).has_value());
    }

    fs::path dir_;
    core::Runtime runtime_{1, 1};
};

TEST(DataDirOverride, NonBlankValidValueReplacesTheDefaultTrimmed) {
    const fs::path def = "/opt/norvane/startup-data";
    struct Case {
        // No value stands for an unset variable, which is distinct from an empty one although both
        // give the default.
        std::optional<std::string> env;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, def},
        {"", def},
        {"   \t\n", def},
        {"\xe3\x80\x80", def},  // an ideographic space is white space too
        {"  /srv/nrv data  ", "/srv/nrv data"},
        {"\t/srv/x\n", "/srv/x"},
        {"relative/dir", "relative/dir"},  // not made absolute
        {" ./d ", "./d"},
        {"/srv/\xff", def},  // not valid text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? "\"" + *c.env + "\"" : "unset");
        // The view points into the case's own string, which lives as long as the loop does.
        auto env = c.env ? std::optional<std::string_view>(*c.env) : std::nullopt;
        EXPECT_EQ(apply_data_dir_override(def, env), c.expected);
    }
}

TEST(DataDirOverride, DefaultIsStartupDataBesideTheExecutable) {
    auto d = default_data_dir();
    ASSERT_TRUE(d.has_value());
    // The link names the running test program, so the expected directory is beside that and does
    // not depend on the working directory.
    EXPECT_EQ(*d, fs::read_symlink("/proc/self/exe").parent_path() / "startup-data");
}

TEST_F(StartupTest, FirstStartCreatesTheDirectoryWithAnEmptyConfiguration) {
    // Three levels are missing, so set-up has to create the parents as well.
    const fs::path data = dir_ / "a" / "b" / "data";
    auto setup = setup_app(data, runtime_);
    ASSERT_TRUE(setup.has_value()) << setup.error();
    EXPECT_TRUE(fs::is_directory(data));
    // The mask keeps the permission bits and the set-id and sticky bits: the directory must be
    // open to its owner and to no one else.
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(data / "config.json"));  // not created until the first change
    EXPECT_FALSE(setup->state->mini);
    EXPECT_TRUE(setup->state->pinned);  // miniPinned defaults to true
    auto store = store::config_store(setup->state->store);
    ASSERT_TRUE(store.has_value()) << store.error();
}

TEST_F(StartupTest, MiniPinnedIsTakenOnlyWhenItIsABoolean) {
    const struct {
        nlohmann::json stored;
        // Number, text and null all leave the default of true. The text "false" is the telling
        // case, since it must not be read as the boolean.
        bool pinned;
    } cases[] = {{false, false}, {true, true}, {0, true}, {"false", true}, {nullptr, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        // The index of the case, found by pointer distance, names a fresh directory, so no case
        // sees the setting of the one before.
        const fs::path data = dir_ / ("d" + std::to_string(&c - cases));
        fs::create_directories(data);
        store_setting(data, "miniPinned", c.stored);
        auto setup = setup_app(data, runtime_);
        ASSERT_TRUE(setup.has_value()) << setup.error();
        EXPECT_EQ(setup->state->pinned, c.pinned);
    }
}

TEST_F(StartupTest, CorruptConfigurationIsMovedAsideAndStopsStartUpOnce) {
    const fs::path data = dir_ / "data";
    write(data / "config.json", "{");
    auto failed = setup_app(data, runtime_);
    ASSERT_FALSE(failed.has_value());

    std::vector<fs::path> moved;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().rfind("config.corrupt-", 0) == 0)
            moved.push_back(e.path());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(std::regex_match(moved[0].filename().string(),
                                 std::regex(R"(config\.corrupt-[0-9]+\.json)")));
    EXPECT_FALSE(fs::exists(data / "config.json"));
    std::ifstream in(moved[0]);
    // The bytes must survive the move unchanged, so the user can still repair them by hand.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{");

    const std::string& e = failed.error();
    EXPECT_EQ(e.rfind("Could not parse configuration: ", 0), 0u) << e;
    // The message ends with the full path of the moved file; the parser's own words in the middle
    // are not checked.
    const std::string tail = "; corrupt file preserved at " + moved[0].string();
    ASSERT_GE(e.size(), tail.size());
    EXPECT_EQ(e.substr(e.size() - tail.size()), tail) << e;

    // The next start finds no config.json and runs with an empty configuration.
    auto again = setup_app(data, runtime_);
    ASSERT_TRUE(again.has_value()) << again.error();
}

TEST_F(StartupTest, UnreadableConfigurationStopsStartUpAndMovesNothing) {
    const fs::path data = dir_ / "data";
    // A directory in the file's place makes the read fail for root too, whom permission bits would
    // not stop.
    fs::create_directories(data / "config.json");
    auto failed = setup_app(data, runtime_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(fs::is_directory(data / "config.json"));
    for (const auto& e : fs::directory_iterator(data))
        EXPECT_EQ(e.path().filename().string().rfind("config.corrupt-", 0), std::string::npos);
}

// A configuration that is not UTF-8 text is a failed read of the start-up read: set-up stops
// with the read text and the file stays where it is, so nothing the user saved is set aside.
TEST_F(StartupTest, ConfigurationThatIsNotUtf8StopsStartUpAndStaysInPlace) {
    const fs::path data = dir_ / "data";
    // The braces and quotes are well-formed JSON; the one fault is the byte 0xFF, which cannot
    // occur in UTF-8.
    const std::string bytes = "{\"connections\":[],\"settings\":{\"theme\":\"\xff\"}}";
    write(data / "config.json", bytes);
    auto failed = setup_app(data, runtime_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Could not read configuration: stream did not contain valid UTF-8");
    std::ifstream in(data / "config.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    for (const auto& e : fs::directory_iterator(data))
        EXPECT_EQ(e.path().filename().string().rfind("config.corrupt-", 0), std::string::npos);
}

TEST_F(StartupTest, DataDirectoryThatCannotBeCreated) {
    // A regular file stands where a parent directory is needed, so creation fails with the
    // system's "Not a directory".
    write(dir_ / "file", "x");
    auto failed = setup_app(dir_ / "file" / "data", runtime_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Could not create data directory: Not a directory");
}

TEST_F(StartupTest, RestoreReconnectsEachIdInOrderAndSkipsFailures) {
    const fs::path data = dir_ / "data";
    fs::create_directories(data);
    store_setting(data, "activeSessions", {"conn-a", "conn-gone", "conn-c"});

    // The restore runs on the runtime's thread while the test waits on its own, so the list is
    // read and written under this lock.
    std::mutex mu;
    std::vector<std::string> seen;
    std::promise<void> finished;
    // Replaces the real reconnect. Each id is noted before anything can fail, so the failing one
    // still shows in the list. The promise is kept at conn-c, which is reached only if the
    // exception from conn-gone did not end the loop. The locals are held by reference and must
    // outlive the restore.
    RestoreOne restore_one = [&](std::shared_ptr<AppState>,
                                 std::string id) -> asio::awaitable<void> {
        {
            std::lock_guard l(mu);
            seen.push_back(id);
        }
        if (id == "conn-gone") throw std::runtime_error("Connection not found: conn-gone");
        if (id == "conn-c") finished.set_value();
        co_return;
    };
    auto setup = setup_app(data, runtime_, SetupOptions{restore_one});
    ASSERT_TRUE(setup.has_value()) << setup.error();
    // Set-up can return before the restore has finished, so the test waits for the last id before
    // it looks at the list.
    finished.get_future().wait();
    std::lock_guard l(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"conn-a", "conn-gone", "conn-c"}));
}

TEST_F(StartupTest, RestoreReadsNothingButTextLists) {
    const fs::path data = dir_ / "data";
    fs::create_directories(data);
    // The braces make the JSON array ["conn-a",5]. One element that is not text spoils the whole
    // list: conn-a is not restored either.
    store_setting(data, "activeSessions", {"conn-a", 5});
    auto setup = setup_app(data, runtime_);
    ASSERT_TRUE(setup.has_value());
    int calls = 0;
    // block_on returns when the restore has ended, so the counter is final when it is checked.
    core::block_on(
        runtime_.executor(),
        restore_active_sessions(
            setup->state, [&](std::shared_ptr<AppState>, std::string) -> asio::awaitable<void> {
                ++calls;
                co_return;
            }));
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace nrv::app
