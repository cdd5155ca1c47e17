// The login auto-start entry: its Exec= line read back by GLib's key-file and shell-quote
// parsers (the rules a desktop session applies) gives exactly the program path, and writing and
// removing the entry work on a private XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace nrv::platform {
namespace {

namespace fs = std::filesystem;

// What a session starts from the entry: key-file unescaping, %% to %, then the argument
// vector of the Exec line.
std::vector<std::string> exec_argv(const std::string& entry_text) {
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    EXPECT_TRUE(
        g_key_file_load_from_data(kf, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, &err))
        << (err ? err->message : "");
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
    EXPECT_NE(exec, nullptr) << (err ? err->message : "");
    std::string line = exec ? exec : "";
    g_free(exec);
    g_key_file_free(kf);
    std::string unpercent;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
        unpercent += line[i];
    }
    gint argc = 0;
    gchar** argv = nullptr;
    EXPECT_TRUE(g_shell_parse_argv(unpercent.c_str(), &argc, &argv, &err))
        << (err ? err->message : "");
    std::vector<std::string> out;
    for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    g_strfreev(argv);
    if (err) g_error_free(err);
    return out;
}

TEST(Autostart, ExecLineStartsExactlyTheProgram) {
    const std::vector<std::string> paths = {
        "/usr/bin/norvane",
        "/opt/My Apps/norvane",
        "/home/a\"b/nor`x`/$HOME/norvane",
        "/home/back\\slash/norvane",
        "/100%/dir %f %U/norvane",
        "/tmp/tab\there/new\nline/norvane",
        "/home/ünïcødé/日本/norvane",
        "/a'b/(c)|d;e&f<g>h*i?j#k~l/norvane",
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        auto text = autostart_entry_text(p);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(exec_argv(*text), std::vector<std::string>{p});
    }
}

TEST(Autostart, PathsThatCannotBeWrittenAreRefused) {
    EXPECT_FALSE(desktop_exec_value("/bad/\xff/norvane").has_value());
    EXPECT_FALSE(desktop_exec_value(std::string("/bad/\x01/norvane")).has_value());
    EXPECT_FALSE(desktop_exec_value("/bad/\x7f/norvane").has_value());
}

class AutostartFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("nrv-autostart-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const char* old = std::getenv("XDG_CONFIG_HOME");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::optional<std::string> saved_;
};

TEST_F(AutostartFiles, EntryPathFollowsTheBaseDirectoryRules) {
    EXPECT_EQ(*autostart_entry_path(), dir_ / "config" / "autostart" / "norvane.desktop");
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // invalid, so ignored
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(*autostart_entry_path(),
              fs::path(home) / ".config" / "autostart" / "norvane.desktop");
}

TEST_F(AutostartFiles, EnableWritesTheEntryForThisProgramAndDisableRemovesIt) {
    const fs::path entry = dir_ / "config" / "autostart" / "norvane.desktop";
    // Removing what is not there succeeds.
    ASSERT_TRUE(set_login_auto_start_entry(false).has_value());

    auto on = set_login_auto_start_entry(true);
    ASSERT_TRUE(on.has_value()) << on.error();
    std::ifstream in(entry);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(exec_argv(text),
              std::vector<std::string>{fs::read_symlink("/proc/self/exe").string()});
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    // Only the entry is left in its directory: no temporary of the write.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
              1);

    // Enabling again replaces the entry in place.
    ASSERT_TRUE(set_login_auto_start_entry(true).has_value());
    ASSERT_TRUE(set_login_auto_start_entry(false).has_value());
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(AutostartFiles, FailuresCarryTheSettingsWriteTexts) {
    // The autostart directory cannot be made: a file stands where it belongs.
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "autostart") << "x";
    auto on = set_login_auto_start_entry(true);
    ASSERT_FALSE(on.has_value());
    EXPECT_EQ(on.error().rfind("Could not update auto-start: ", 0), 0u) << on.error();
    // Nothing to remove below a file: the entry is absent.
    EXPECT_TRUE(set_login_auto_start_entry(false).has_value());

    // An entry that cannot be removed (a non-empty directory in its place) is still there.
    fs::remove(dir_ / "config" / "autostart");
    fs::create_directories(dir_ / "config" / "autostart" / "norvane.desktop" / "x");
    auto off = remove_autostart_entry(dir_ / "config" / "autostart" / "norvane.desktop");
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error(), "Could not remove the existing auto-start registry value");
}

}  // namespace
}  // namespace nrv::platform
