// The dispatcher against the real command table, a real configuration store in a temporary data
// directory and a fake window shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "agent_service/agent_host.hpp"
#include "app/contract.hpp"
#include "app/identity.hpp"
#include "app/startup.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/helpers.hpp"
#include "store/config_store.hpp"

namespace nrv::ipc {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::FakeResponder;

// Each test gets a store of its own on disk and drives the dispatcher through invoke(), as the
// shell would. SetUp builds the context from what setup_app returns, and call() and answer() pass
// commands in as JSON text.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side apart. The
        // directory is removed first because a crashed run with the same id may have left a saved
        // configuration, which would upset the tests that expect defaults.
        dir_ = fs::temp_directory_path() /
               ("nrv-dispatch-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // Redirects the login entry that autoStart writes, so the tests never touch the real
        // autostart folder of whoever runs them.
        config_home_ = dir_ / "xdg-config";
        ::setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1);
        auto setup = app::setup_app(dir_ / "data", runtime_);
        // A failed assertion leaves SetUp here and gtest skips the test body, but TearDown still
        // runs. It therefore has to cope with a null dispatcher_, which reset() does.
        ASSERT_TRUE(setup.has_value()) << setup.error();
        context_ = std::make_shared<Context>();
        context_->state = setup->state;
        context_->runtime = &runtime_;
        context_->data_dir = setup->data_dir;
        context_->host = &host_;
        dispatcher_ = std::make_unique<Dispatcher>(context_);
    }
    void TearDown() override {
        // Set-up serves the agent bridge in this process, on this test's runtime.
        agent::stop_bridge_host();
        // The directory is deleted last, after the dispatcher is gone and the runtime is stopped,
        // because commands run by either work on files inside it.
        dispatcher_.reset();
        runtime_.stop();
        fs::remove_all(dir_);
    }

    // The responder is shared with the invocation, so a task command can still answer through it
    // after invoke() has returned.
    struct Call {
        bool handled;
        std::shared_ptr<FakeResponder> responder;
    };
    // Sends one command as if from the window labelled "main", the only label FakeHost knows. args
    // is raw JSON text, so tests can also send wrong types and odd number spellings.
    Call call(std::string command, std::string args = "{}") {
        auto responder = std::make_shared<FakeResponder>();
        bool handled = dispatcher_->invoke(
            shell::Invocation{std::move(command), std::move(args), "main", responder});
        return {handled, responder};
    }
    // The answer, waiting for a task command's.
    FakeResponder::Reply answer(std::string command, std::string args = "{}") {
        auto c = call(std::move(command), std::move(args));
        // Use answer() only for commands the dispatcher takes. This expectation does not stop the
        // test, and wait() has no timeout, so a command nobody answers would block on the next
        // line.
        EXPECT_TRUE(c.handled);
        return c.responder->wait();
    }

    fs::path dir_;
    fs::path config_home_;
    // The context holds plain pointers to runtime_ and host_. Both are declared before it and are
    // therefore destroyed after it.
    core::Runtime runtime_{2, 2};
    FakeHost host_;
    std::shared_ptr<Context> context_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

// Builds the error object to compare with a whole reply. Ordered JSON objects compare as
// sequences, so code must come before message, and a reply with a further member would not be
// equal.
nlohmann::ordered_json api_error(std::string code, std::string message) {
    nlohmann::ordered_json e;
    e["code"] = std::move(code);
    e["message"] = std::move(message);
    return e;
}

// Walks the table and the contract document by index, so a command that is added, renamed or moved
// in only one of them fails at its position.
TEST(CommandTable, EqualsTheContractsCommandsInOrderWithTheirDomains) {
    auto parsed = nlohmann::ordered_json::parse(app::contract_document_text());
    const auto& listed = parsed["commands"];
    const auto& table = command_table();
    // Fatal, because the loop uses one index for both lists and would run past the end of the
    // shorter one.
    ASSERT_EQ(table.size(), listed.size());
    std::set<std::string_view> unique;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, listed[i]["name"].get<std::string>()) << "at " << i;
        EXPECT_EQ(table[i].domain, listed[i]["domain"].get<std::string>()) << table[i].name;
        unique.insert(table[i].name);
    }
    // A name that occurred twice would shrink the set. The pairwise comparison alone would miss it
    // if the contract repeated the name as well.
    EXPECT_EQ(unique.size(), table.size());
}

TEST(CommandTable, TwentyEightRunOnTheWindowThreadAndTheRestAsTasks) {
    const std::set<std::string_view> window_thread = {"app_info",
                                                      "contract_info",
                                                      "window_state",
                                                      "window_set_mini",
                                                      "window_minimize",
                                                      "window_toggle_maximize",
                                                      "window_close",
                                                      "connections_list",
                                                      "connection_save",
                                                      "connection_set_restore_forwards",
                                                      "forwards_save",
                                                      "settings_get",
                                                      "settings_set",
                                                      "ssh_config_preview",
                                                      "ssh_config_import",
                                                      "local_download_dir",
                                                      "transfer_snapshot",
                                                      "transfer_subscribe",
                                                      "transfer_settings_get",
                                                      "transfer_stage_local_begin",
                                                      "transfer_cancel_job",
                                                      "transfer_cancel_batch",
                                                      "credential_set",
                                                      "credential_delete",
                                                      "credential_exists",
                                                      "approvals_list",
                                                      "approvals_decide",
                                                      "agent_service_status"};
    // Checks the list above rather than the table: a name typed twice would collapse in the set
    // and leave 27.
    ASSERT_EQ(window_thread.size(), 28u);
    for (const Command& c : command_table()) {
        // One flag decides all three expectations: a command has exactly the body that matches the
        // thread it runs on, and the other one stays empty.
        bool w = window_thread.count(c.name) > 0;
        EXPECT_EQ(c.runs_on, w ? RunsOn::window : RunsOn::task) << c.name;
        EXPECT_EQ(static_cast<bool>(c.window_body), w) << c.name;
        EXPECT_EQ(static_cast<bool>(c.task_body), !w) << c.name;
    }
}

TEST_F(DispatcherTest, NamesMatchExactlyAndUnknownOnesAreLeftToTheShell) {
    // Near misses of real names: changed case, a space on either side, a lost underscore, extra
    // letters, nothing at all, and "maximise", which has the same length as the real name and
    // differs in one letter.
    for (const char* name : {"App_info", "app_info ", " app_info", "appinfo", "app_infos", "",
                             "APP_INFO", "window_toggle_maximise", "local_fs_upload_finished"}) {
        auto c = call(name);
        EXPECT_FALSE(c.handled) << '"' << name << '"';
        // Being unhandled also means the responder was left alone. An answer given here would come
        // on top of the shell's own.
        EXPECT_EQ(c.responder->answers(), 0) << '"' << name << '"';
    }

    // Two names of the same length each reach their own command.
    auto maximize = answer("window_toggle_maximize");
    EXPECT_TRUE(maximize.ok);
    // Both names are 22 characters long. The fake window starts out not maximized, so the toggle
    // turns it on and answers the new state, true.
    EXPECT_EQ(maximize.value, true);
    EXPECT_TRUE(host_.main.maximized);
    // No upload "u1" was ever begun, so the error comes from the body of the finish command, which
    // shows that the right one was reached.
    auto finish = answer("local_fs_upload_finish", R"({"uploadId":"u1"})");
    EXPECT_FALSE(finish.ok);
    EXPECT_EQ(finish.value, api_error("ENOENT", "Local upload session not found"));
}

TEST_F(DispatcherTest, ArgumentRefusalsArePlainStringsOnBothPaths) {
    // One row per refusal: the command, its raw arguments and the full text expected back.
    struct Case {
        const char* command;
        const char* args;
        const char* refusal;
    };
    // Only the first bad argument is named: with cols "80" and rows "x" the text speaks of cols
    // alone. A wrong kind of value is an "invalid type", and 8e1 counts as one because it parses
    // as the floating point 80.0. An integer outside the range is an "invalid value", such as -80
    // for u32, or 70000 for u16, which ends at 65535.
    const Case cases[] = {
        {"settings_get", R"({"key":"theme"})",
         "invalid args `default` for command `settings_get`: command settings_get missing required "
         "key default"},
        {"settings_set", R"({"key":7,"value":1})",
         "invalid args `key` for command `settings_set`: invalid type: integer `7`, expected a "
         "string"},
        {"window_set_mini", R"({"mini":true})",
         "invalid args `pinned` for command `window_set_mini`: command window_set_mini missing "
         "required key pinned"},
        // Task commands: the refusal comes from the task.
        {"terminal_open", R"({"connectionId":"c","cols":"80","rows":"x"})",
         "invalid args `cols` for command `terminal_open`: invalid type: string \"80\", expected "
         "u32"},
        {"terminal_open", R"({"connectionId":"c","cols":80.5,"rows":24})",
         "invalid args `cols` for command `terminal_open`: invalid type: floating point `80.5`, "
         "expected u32"},
        {"terminal_open", R"({"connectionId":"c","cols":8e1,"rows":24})",
         "invalid args `cols` for command `terminal_open`: invalid type: floating point `80.0`, "
         "expected u32"},
        {"terminal_open", R"({"connectionId":"c","cols":-80,"rows":24})",
         "invalid args `cols` for command `terminal_open`: invalid value: integer `-80`, expected "
         "u32"},
        {"terminal_open",
         R"({"connectionId":"c","cols":80,"rows":24,"onData":"__NRV_CHANNEL__:1"})",
         "invalid args `onControl` for command `terminal_open`: command terminal_open missing "
         "required key onControl"},
        {"sftp_mkdir", R"({"connectionId":"c","path":"/x","recursive":"yes"})",
         "invalid args `recursive` for command `sftp_mkdir`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"ssh_connect", R"({"host":"h","port":70000,"username":"u","password":"p"})",
         "invalid args `port` for command `ssh_connect`: invalid value: integer `70000`, expected "
         "u16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto reply = answer(c.command, c.args);
        EXPECT_FALSE(reply.ok);
        // Equal only if the reply is a JSON string. A refusal wrapped in a code and message
        // object, as command bodies produce, would fail here.
        EXPECT_EQ(reply.value, c.refusal);
    }
}

TEST_F(DispatcherTest, OptionalArgumentsLeftOutOrNullAndExtraMembersAreAccepted) {
    // These reach their bodies (no session of that id), so reading succeeded.
    for (const char* args :
         {R"({"connectionId":"c","command":"ls"})",
          R"({"connectionId":"c","command":"ls","timeoutMs":null,"maxBytes":null})"}) {
        auto reply = answer("exec", args);
        // Null counts as left out. If it were read as a number, the second row would answer with
        // an "invalid args" string instead of this object.
        EXPECT_EQ(reply.value, api_error("not_found", "SSH connection not found")) << args;
    }
    // The root directory exists on every Linux system, so the stat succeeds and only the
    // unexpected connectionId could cause a refusal.
    auto extra = answer("local_fs_stat", R"({"path":"/","connectionId":"c"})");
    EXPECT_TRUE(extra.ok);
    EXPECT_EQ(extra.value["isDir"], true);
}

TEST_F(DispatcherTest, AppInfoAnswersTheProgramsIdentityInOrder) {
    auto reply = answer("app_info");
    ASSERT_TRUE(reply.ok);
    // Whether secrets can be stored depends on the Secret Service this test runs beside.
    ASSERT_TRUE(reply.value["encryptionAvailable"].is_boolean());
    // Taken from the reply itself, so the comparison below can fix every other member without
    // depending on the machine.
    std::string flag = reply.value["encryptionAvailable"].get<bool>() ? "true" : "false";
    // Compared as text because dump() writes the members in their stored order, so a changed order
    // fails as well as a changed value.
    EXPECT_EQ(reply.value.dump(),
              R"({"productName":"Norvane","identifier":"org.norvane.Norvane","version":"0.5.2",)"
              R"("platform":"linux","arch":")" +
                  std::string(app::APP_ARCH) + R"(","encryptionAvailable":)" + flag + "}");
}

TEST_F(DispatcherTest, ContractInfoAnswersTheCompiledDocument) {
    auto reply = answer("contract_info");
    ASSERT_TRUE(reply.ok);
    const auto& v = reply.value;
    EXPECT_EQ(v["schemaVersion"], 1);
    EXPECT_EQ(v["app"].dump(), R"({"productName":"Norvane","identifier":"org.norvane.Norvane"})");
    // Here commands are bare names, unlike the contract document, where each is an object with a
    // name and a domain. The size check is fatal because it guards the indexing below.
    ASSERT_EQ(v["commands"].size(), command_table().size());
    for (std::size_t i = 0; i < command_table().size(); ++i)
        EXPECT_EQ(v["commands"][i], command_table()[i].name) << "at " << i;
    ASSERT_EQ(v["events"].size(), 11u);
    EXPECT_EQ(v["events"][0].dump(), R"({"name":"session:state","status":"reserved"})");
    ASSERT_EQ(v["errorCodes"].size(), 28u);
    EXPECT_EQ(v["errorCodes"].back(), "agent");
    // The bound of 28 is covered by the fatal size check above. The codes must match the core list
    // in order, not just as a set.
    for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(v["errorCodes"][i], core::API_ERROR_CODES[i]);
}

TEST_F(DispatcherTest, SettingsReadDefaultsStoreAnyValueAndRefuseOtherKeys) {
    // Nothing is saved yet, so the caller's default comes back unchanged, whether it is null or a
    // nested array.
    EXPECT_EQ(answer("settings_get", R"({"key":"theme","default":null})").value, nullptr);
    EXPECT_EQ(answer("settings_get", R"({"key":"recentFiles","default":[1,{"b":2}]})").value,
              nlohmann::ordered_json::parse(R"([1,{"b":2}])"));

    auto set = answer("settings_set", R"({"key":"theme","value":42})");
    EXPECT_TRUE(set.ok);
    // A successful settings_set answers the value it stored. The number 42 for theme shows that
    // this key's value is not checked for type.
    EXPECT_EQ(set.value, 42);
    EXPECT_EQ(answer("settings_get", R"({"key":"theme","default":"dark"})").value, 42);

    // A key saved as null answers null, not the default.
    EXPECT_EQ(answer("settings_set", R"({"key":"layout","value":null})").value, nullptr);
    EXPECT_EQ(answer("settings_get", R"({"key":"layout","default":"x"})").value, nullptr);

    // An unknown name, a wrong capital in autoStart and a trailing space: keys are matched
    // exactly, as command names are.
    for (const char* key : {"colour", "AutoStart", "theme "}) {
        // dump() adds the quotes and any escapes, so the key can be spliced into the argument text
        // as a JSON string.
        std::string k = nlohmann::json(key).dump();
        auto get = answer("settings_get", R"({"key":)" + k + R"(,"default":1})");
        // Reading is refused too. The default of 1 does not stand in for a key that is not
        // allowed.
        EXPECT_EQ(get.value, api_error("internal", std::string("Setting is not allowed: ") + key));
        auto put = answer("settings_set", R"({"key":)" + k + R"(,"value":true})");
        EXPECT_EQ(put.value, api_error("internal", std::string("Setting is not allowed: ") + key));
    }
    // The refused AutoStart wrote no login entry.
    EXPECT_FALSE(fs::exists(config_home_ / "autostart" / "norvane.desktop"));
}

TEST_F(DispatcherTest, AutoStartMustBeABooleanAndDrivesTheLoginEntry) {
    const fs::path entry = config_home_ / "autostart" / "norvane.desktop";
    // The string "true" is not converted to a boolean. The checks that follow show that the
    // refusal left neither a login entry nor a stored value.
    auto text = answer("settings_set", R"({"key":"autoStart","value":"true"})");
    EXPECT_EQ(text.value, api_error("internal", "autoStart must be a boolean"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(answer("settings_get", R"({"key":"autoStart","default":"unset"})").value, "unset");

    // Removing an entry that does not exist succeeds and stores false.
    EXPECT_EQ(answer("settings_set", R"({"key":"autoStart","value":false})").value, false);
    // The default is null here, so false can only have come from the store.
    EXPECT_EQ(answer("settings_get", R"({"key":"autoStart","default":null})").value, false);

    EXPECT_EQ(answer("settings_set", R"({"key":"autoStart","value":true})").value, true);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(answer("settings_set", R"({"key":"autoStart","value":false})").value, false);
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(DispatcherTest, SettingsSeeAnotherWritersChange) {
    ASSERT_TRUE(answer("settings_set", R"({"key":"theme","value":"light"})").ok);
    const fs::path config = dir_ / "data" / "config.json";
    std::string text;
    {
        std::ifstream in(config);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The value is searched for with its quotes, which leaves the spacing and layout of the saved
    // file open.
    auto at = text.find("\"light\"");
    ASSERT_NE(at, std::string::npos);
    // Seven characters are the five of light and its two quotes. The new text is one shorter, so
    // the file must be truncated when it is written back.
    text.replace(at, 7, "\"dark\"");
    {
        std::ofstream out(config, std::ios::trunc);
        out << text;
    }
    // Both streams are closed by their blocks before this read. Answering "dark" means the command
    // noticed the change on disk instead of repeating the "light" it saved itself.
    EXPECT_EQ(answer("settings_get", R"({"key":"theme","default":null})").value, "dark");
}

TEST_F(DispatcherTest, WindowCommandsWithoutAMainWindow) {
    // From here the fake host answers a null window even for "main".
    host_.has_main = false;
    for (const char* command : {"window_minimize", "window_toggle_maximize", "window_close"})
        EXPECT_EQ(answer(command).value, api_error("internal", "Main window is unavailable"))
            << command;
    // Both arguments are valid, so the refusal comes from the body that looks for the window, not
    // from argument reading.
    EXPECT_EQ(answer("window_set_mini", R"({"mini":true,"pinned":true})").value,
              api_error("internal", "Main window is unavailable"));
    // Reading the state needs no window. mini is still false although the failed call asked for
    // true.
    auto state = answer("window_state");
    EXPECT_TRUE(state.ok);
    EXPECT_EQ(state.value.dump(), R"({"mini":false,"pinned":true})");
}

}  // namespace
}  // namespace nrv::ipc

namespace nrv::ipc {
namespace {

// Builds the context by hand instead of through setup_app, so the state is a bare AppState with no
// store opened.
TEST(DispatcherWithoutStore, CommandsNeedingTheStoreSayItIsNotInitialized) {
    core::Runtime runtime(1, 1);
    testing::FakeHost host;
    auto context = std::make_shared<Context>();
    context->state = std::make_shared<app::AppState>();
    context->runtime = &runtime;
    context->host = &host;
    Dispatcher dispatcher(context);
    // Does the work of the fixture's answer(). The commands still count as handled: a missing
    // store is reported in the reply, not by declining the invocation.
    auto call = [&](std::string command, std::string args) {
        auto responder = std::make_shared<testing::FakeResponder>();
        EXPECT_TRUE(dispatcher.invoke(
            shell::Invocation{std::move(command), std::move(args), "main", responder}));
        return responder->wait();
    };
    nlohmann::ordered_json expected;
    expected["code"] = "internal";
    expected["message"] = "Configuration store is not initialized";
    // The key is allowed and a default is given, yet the missing store is reported rather than
    // hidden behind that default.
    EXPECT_EQ(call("settings_get", R"({"key":"theme","default":null})").value, expected);
    EXPECT_EQ(call("settings_set", R"({"key":"theme","value":"x"})").value, expected);
    EXPECT_EQ(call("connections_list", "{}").value, expected);
    // window_state works from memory alone, so it succeeds without a store.
    auto state = call("window_state", "{}");
    EXPECT_TRUE(state.ok);
    EXPECT_EQ(state.value.dump(), R"({"mini":false,"pinned":false})");
    // Stopped while the dispatcher, context and host still exist, since tasks may use all three.
    runtime.stop();
}

}  // namespace
}  // namespace nrv::ipc
