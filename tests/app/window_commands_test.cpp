// Mini mode, maximize and the other window commands on a window that keeps its geometry like a
// real one (never below its minimum), with a real configuration store behind miniPinned.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "agent_service/agent_host.hpp"
#include "app/startup.hpp"
#include "app/window_commands.hpp"
#include "fixtures/file_faults.hpp"
#include "ipc/helpers.hpp"
#include "store/config_store.hpp"

namespace nrv::app {
namespace {

namespace fs = std::filesystem;

// Joins a fake window to the state of a real set-up, so the commands change a window that can be
// inspected while miniPinned goes to a configuration file on disk.
class WindowCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("nrv-window-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        auto setup = setup_app(dir_, runtime_);
        ASSERT_TRUE(setup.has_value()) << setup.error();
        state_ = setup->state;
    }
    // The bridge host stops before the runtime it runs on, and the directory goes last.
    void TearDown() override {
        // Set-up serves the agent bridge in this process, on this test's runtime.
        agent::stop_bridge_host();
        runtime_.stop();
        fs::remove_all(dir_);
    }
    // The word "unset" comes back when nothing has been stored yet, which sets that case apart
    // from a stored true or false.
    nlohmann::json stored_mini_pinned() {
        auto store = store::config_store(state_->store);
        EXPECT_TRUE(store.has_value());
        return *store::setting_or_default(**store, "miniPinned", "unset");
    }

    fs::path dir_;
    core::Runtime runtime_{1, 1};
    std::shared_ptr<AppState> state_;
    testing::FakeWindow window_;
};

TEST_F(WindowCommandsTest, MiniModeTwiceThenBackRestoresTheSizeBeforeTheFirst) {
    window_.scale = 2;
    window_.width = 1000;
    window_.height = 700;
    auto first = window_set_mini(&window_, *state_, true, true);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->dump(), R"({"mini":true,"pinned":true})");
    // 360 by 540 physical pixels at scale 2.
    EXPECT_EQ(window_.inner_size_physical(), std::make_pair(360u, 540u));
    EXPECT_TRUE(window_.on_top);

    // Entering again while already mini must not take the mini size as the size to return to; the
    // 1000 by 700 checked below would then be lost.
    ASSERT_TRUE(window_set_mini(&window_, *state_, true, true).has_value());
    EXPECT_EQ(window_.inner_size_physical(), std::make_pair(360u, 540u));

    auto back = window_set_mini(&window_, *state_, false, true);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->dump(), R"({"mini":false,"pinned":true})");
    EXPECT_EQ(window_.width, 1000);
    EXPECT_EQ(window_.height, 700);
    // Mini mode needs a smaller minimum than the normal window, so leaving it has to put 720 by
    // 480 back.
    EXPECT_EQ(window_.min_width, 720);
    EXPECT_EQ(window_.min_height, 480);
    EXPECT_FALSE(window_.on_top);
    // Each of the three calls centres the window once, the repeated one included.
    EXPECT_EQ(window_.centred, 3);
    EXPECT_EQ(window_state(*state_)->dump(), R"({"mini":false,"pinned":true})");
}

TEST_F(WindowCommandsTest, LeavingMiniModeThatNeverStartedKeepsTheSize) {
    window_.width = 900;
    window_.height = 600;
    // Set by hand, to show that leaving clears it even though mini mode was not entered before.
    window_.on_top = true;
    ASSERT_TRUE(window_set_mini(&window_, *state_, false, false).has_value());
    EXPECT_EQ(window_.width, 900);
    EXPECT_EQ(window_.height, 600);
    EXPECT_FALSE(window_.on_top);
    // With no earlier size to go back to, the window is still centred.
    EXPECT_EQ(window_.centred, 1);
}

TEST_F(WindowCommandsTest, UnpinnedMiniWindowIsNotOnTopAndTheChoiceIsStored) {
    EXPECT_EQ(stored_mini_pinned(), "unset");
    auto r = window_set_mini(&window_, *state_, true, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->dump(), R"({"mini":true,"pinned":false})");
    EXPECT_FALSE(window_.on_top);
    // The stored value is the boolean itself, the one kind of value set-up accepts for miniPinned.
    EXPECT_EQ(stored_mini_pinned(), false);
    EXPECT_EQ(window_state(*state_)->dump(), R"({"mini":true,"pinned":false})");
}

TEST_F(WindowCommandsTest, AFailedMiniPinnedWriteLeavesTheWindowOutOfMiniMode) {
    window_.width = 1000;
    window_.height = 700;
    // Every file write fails meanwhile (root ignores permissions).
    std::optional<nrv::testing::FailFileWrites> writes_fail(std::in_place);
    // The command has to report the failed write and leave size, minimum, on-top flag and state as
    // they were. A window already shrunk would disagree with the error the page receives.
    auto r = window_set_mini(&window_, *state_, true, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "internal");
    // The page takes the failure as "not mini": the window agrees with it.
    EXPECT_EQ(window_.width, 1000);
    EXPECT_EQ(window_.height, 700);
    EXPECT_EQ(window_.min_width, 720);
    EXPECT_FALSE(window_.on_top);
    EXPECT_FALSE(state_->mini);
    EXPECT_EQ(window_state(*state_)->dump(), R"({"mini":false,"pinned":true})");

    // Once the file can be written again, mini mode works from the same normal size.
    writes_fail.reset();
    // Going in and out once more shows that the failed try left no wrong size behind: the window
    // returns to 1000 by 700.
    ASSERT_TRUE(window_set_mini(&window_, *state_, true, true).has_value());
    ASSERT_TRUE(window_set_mini(&window_, *state_, false, true).has_value());
    EXPECT_EQ(window_.width, 1000);
    EXPECT_EQ(window_.height, 700);
}

TEST_F(WindowCommandsTest, ToggleMaximizeAnswersTheNewState) {
    // The answer is the state after the toggle, so a normal window gives true first and false on
    // the second call.
    EXPECT_EQ(*window_toggle_maximize(&window_), true);
    EXPECT_TRUE(window_.maximized);
    EXPECT_EQ(*window_toggle_maximize(&window_), false);
    EXPECT_FALSE(window_.maximized);
    // Minimize and close have nothing to tell and answer JSON null; the effect is seen on the
    // window.
    EXPECT_EQ(*window_minimize(&window_), nullptr);
    EXPECT_TRUE(window_.minimized);
    EXPECT_EQ(*window_close(&window_), nullptr);
    EXPECT_TRUE(window_.closed);
}

}  // namespace
}  // namespace nrv::app
