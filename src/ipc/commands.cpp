// The command table: the 89 commands of the contract in its order, each with its domain, where
// it runs, its arguments in read order and its body. A body hands the arguments it read to the
// owning subsystem's body with the pieces of the state that one takes.
#include <string>

#include "agent_records/bridge_records.hpp"
#include "app/agent_commands.hpp"
#include "app/contract.hpp"
#include "app/identity.hpp"
#include "app/sessions.hpp"
#include "app/settings_commands.hpp"
#include "app/window_commands.hpp"
#include "files/download_dir.hpp"
#include "forward/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "localfs/commands.hpp"
#include "remotefs/commands.hpp"
#include "ssh/commands.hpp"
#include "store/connection_commands.hpp"
#include "store/connection_input.hpp"
#include "store/connection_save.hpp"
#include "store/credential_commands.hpp"
#include "store/ssh_import.hpp"
#include "terminal/commands.hpp"
#include "transfer/commands.hpp"

namespace nrv::ipc {

namespace {

template <class J>
Answer lift(std::expected<J, core::ApiError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return nlohmann::ordered_json(std::move(*r));
}

Command window_command(std::string_view name, std::string_view domain, std::vector<ArgSpec> args,
                       WindowBody body) {
    return Command{name, domain, RunsOn::window, std::move(args), std::move(body), {}};
}

Command task_command(std::string_view name, std::string_view domain, std::vector<ArgSpec> args,
                     TaskBody body) {
    return Command{name, domain, RunsOn::task, std::move(args), {}, std::move(body)};
}

// The session layer's registry; set-up always places it, a hand-made state may lack it.
std::shared_ptr<ssh::SshRegistry> sessions_of(const Context& c) { return c.state->ssh; }

core::ApiError sessions_missing() { return core::make_api_error("internal", "SSH sessions are not initialized"); }

// A session command: runs `body` with the registry and the store slot, the state kept alive
// for as long as it runs.
template <class Body>
TaskBody session_task(Body body) {
    return [body](Context& c, Args a) -> asio::awaitable<Answer> {
        auto state = c.state;
        auto reg = sessions_of(c);
        if (!reg) co_return std::unexpected(sessions_missing());
        auto running = body(*reg, state->store, std::move(a));
        co_return co_await std::move(running);
    };
}

// A remote file command: its body gets the remote file commands' ground (the sessions, the
// upload and download registries, the blocking pool), the state kept alive for as long as it runs.
template <class Body>
Command remote_command(std::string_view name, std::vector<ArgSpec> args, Body body) {
    return task_command(name, "filesystem", std::move(args),
                        [body](Context& c, Args a) -> asio::awaitable<Answer> {
                            auto state = c.state;
                            if (!state->ssh) co_return std::unexpected(sessions_missing());
                            remotefs::RemoteFs fs;
                            fs.find = remotefs::sessions_finder(*state->ssh);
                            fs.blocking = &c.runtime->blocking();
                            fs.uploads = state->remote_uploads;
                            fs.downloads = state->download_parts;
                            auto running = body(fs, std::move(a));
                            co_return lift(co_await std::move(running));
                        });
}

// A forward command: like a session command, with the forward registries beside.
template <class Body>
TaskBody forward_task(Body body) {
    return [body](Context& c, Args a) -> asio::awaitable<Answer> {
        auto state = c.state;
        auto reg = sessions_of(c);
        if (!reg) co_return std::unexpected(sessions_missing());
        auto running =
            body(*reg, state->store, forward::Forwards{state->forwards, state->forward_errors},
                 std::move(a));
        co_return co_await std::move(running);
    };
}

using LocalUploadsPtr = std::shared_ptr<localfs::LocalUploads>;

// A local file command: its body gets the blocking pool and the local uploads, the state kept
// alive for as long as it runs.
template <class Body>
Command local_command(std::string_view name, std::vector<ArgSpec> args, Body body) {
    return task_command(name, "filesystem", std::move(args), [body](Context& c, Args a) -> asio::awaitable<Answer> {
        auto state = c.state;
        auto running = body(c.runtime->blocking(), state->local_uploads, std::move(a));
        co_return lift(co_await std::move(running));
    });
}

// A transfer station command: its body gets the station's slot, the state kept alive for as
// long as it runs.
template <class Body>
Command transfer_command(std::string_view name, std::vector<ArgSpec> args, Body body) {
    return task_command(name, "transfer", std::move(args),
                        [body](Context& c, Args a) -> asio::awaitable<Answer> {
                            auto state = c.state;
                            auto slot = state->transfer;
                            auto running = body(*slot, std::move(a));
                            co_return lift(co_await std::move(running));
                        });
}

std::vector<Command> build_table() {
    std::vector<Command> t;
    t.reserve(89);

    // app
    t.push_back(window_command("app_info", "app", {}, [](Context&, const Args&) -> Answer {
        return app::app_info();
    }));
    t.push_back(window_command("contract_info", "app", {}, [](Context&, const Args&) -> Answer {
        return app::contract_info();
    }));

    // window
    t.push_back(window_command("window_state", "window", {}, [](Context& c, const Args&) -> Answer {
        return app::window_state(*c.state);
    }));
    t.push_back(window_command("window_set_mini", "window", {bool_arg("mini"), bool_arg("pinned")},
                               [](Context& c, const Args& a) -> Answer {
                                   return app::window_set_mini(c.main_window(), *c.state,
                                                               a.boolean("mini"), a.boolean("pinned"));
                               }));
    t.push_back(window_command("window_minimize", "window", {}, [](Context& c, const Args&) -> Answer {
        return app::window_minimize(c.main_window());
    }));
    t.push_back(window_command("window_toggle_maximize", "window", {},
                               [](Context& c, const Args&) -> Answer {
                                   return app::window_toggle_maximize(c.main_window());
                               }));
    t.push_back(window_command("window_close", "window", {}, [](Context& c, const Args&) -> Answer {
        return app::window_close(c.main_window());
    }));

    // session
    t.push_back(task_command("ssh_connect", "session",
                             {string_arg("host"), u16_arg("port"), string_arg("username"),
                              string_arg("password"), optional(string_arg("credentialName"))},
                             session_task([](ssh::SshRegistry& reg, const store::StoreSlot& slot, Args a) {
                                 return ssh::ssh_connect(reg, slot, a.string("host"), a.u16("port"),
                                                         a.string("username"), a.string("password"),
                                                         a.opt_string("credentialName"));
                             })));
    t.push_back(task_command("session_connect", "session",
                             {record_arg("request", record_reader(ssh::read_connect_request))},
                             session_task([](ssh::SshRegistry& reg, const store::StoreSlot& slot, Args a) {
                                 return ssh::session_connect(reg, slot, a.record<ssh::ConnectRequest>("request"));
                             })));
    t.push_back(task_command("session_status", "session", {},
                             session_task([](ssh::SshRegistry& reg, const store::StoreSlot& slot, Args) {
                                 return ssh::session_status(reg, slot);
                             })));

    // connection
    t.push_back(window_command("connections_list", "connection", {}, [](Context& c, const Args&) -> Answer {
        return lift(store::connections_list(c.state->store));
    }));
    t.push_back(window_command(
        "connection_save", "connection",
        {record_arg("input", record_reader(store::read_connection_input))},
        [](Context& c, const Args& a) -> Answer {
            return lift(store::connection_save(c.state->store, a.record<store::ConnectionInput>("input")));
        }));
    t.push_back(task_command("connection_delete", "connection", {string_arg("id")},
                             [](Context& c, Args a) -> asio::awaitable<Answer> {
                                 auto state = c.state;
                                 auto deleting = store::connection_delete(*c.runtime, state->store,
                                                                          app::session_closer(state), a.string("id"));
                                 co_return lift(co_await std::move(deleting));
                             }));
    t.push_back(window_command("connection_set_restore_forwards", "connection",
                               {string_arg("id"), bool_arg("enabled")},
                               [](Context& c, const Args& a) -> Answer {
                                   return lift(store::connection_set_restore_forwards(
                                       c.state->store, a.string("id"), a.boolean("enabled")));
                               }));

    // forward
    t.push_back(task_command("forwards_list", "forward", {string_arg("id")},
                             forward_task([](auto& reg, auto& slot, auto fwd, Args a) {
                                 return forward::forwards_list(reg, slot, fwd, a.string("id"));
                             })));
    t.push_back(window_command(
        "forwards_save", "forward",
        {string_arg("id"), record_arg("forwards", record_reader(store::read_forward_inputs))},
        [](Context& c, const Args& a) -> Answer {
            return lift(store::forwards_save(
                c.state->store, a.string("id"),
                a.record<std::vector<store::ForwardDefinition>>("forwards")));
        }));
    t.push_back(task_command(
        "forward_start", "forward", {string_arg("connectionId"), string_arg("forwardId")},
        forward_task([](auto& reg, auto& slot, auto fwd, Args a) {
            return forward::forward_start(reg, slot, fwd, a.string("connectionId"),
                                          a.string("forwardId"));
        })));

    // settings
    t.push_back(window_command("settings_get", "settings", {string_arg("key"), any_arg("default")},
                               [](Context& c, const Args& a) -> Answer {
                                   return lift(app::settings_get(c.state->store, a.string("key"),
                                                                 a.any("default")));
                               }));
    t.push_back(window_command("settings_set", "settings", {string_arg("key"), any_arg("value")},
                               [](Context& c, const Args& a) -> Answer {
                                   return lift(app::settings_set(*c.state, a.string("key"), a.any("value")));
                               }));

    // connection: OpenSSH client configuration
    t.push_back(window_command("ssh_config_preview", "connection", {}, [](Context&, const Args&) -> Answer {
        return store::ssh_config_preview();
    }));
    t.push_back(window_command("ssh_config_import", "connection", {string_list_arg("names")},
                               [](Context& c, const Args& a) -> Answer {
                                   return lift(store::ssh_config_import(c.state->store, a.string_list("names")));
                               }));

    // session: execution and terminals
    t.push_back(task_command("ssh_disconnect", "session", {string_arg("connectionId")},
                             session_task([](ssh::SshRegistry& reg, const store::StoreSlot& slot, Args a) {
                                 return ssh::ssh_disconnect(reg, slot, a.string("connectionId"));
                             })));
    t.push_back(task_command("exec", "session",
                             {string_arg("connectionId"), string_arg("command"),
                              optional(u64_arg("timeoutMs")), optional(u64_arg("maxBytes"))},
                             session_task([](ssh::SshRegistry& reg, const store::StoreSlot&, Args a) {
                                 return ssh::exec(reg, a.string("connectionId"), a.string("command"),
                                                  a.opt_u64("timeoutMs"), a.opt_u64("maxBytes"));
                             })));
    t.push_back(task_command(
        "terminal_open", "session",
        {string_arg("connectionId"), u32_arg("cols"), u32_arg("rows"), channel_arg("onData"), channel_arg("onControl")},
        [](Context& c, Args a) -> asio::awaitable<Answer> {
            auto state = c.state;
            auto r = co_await terminal::terminal_open(
                state->remote_terminals, state->terminal_connections, a.string("connectionId"), a.u32("cols"),
                a.u32("rows"), terminal::channel_from_shell(a.channel("onData")),
                terminal::channel_from_shell(a.channel("onControl")));
            co_return lift(std::move(r));
        }));
    t.push_back(task_command(
        "local_terminal_open", "session",
        {u32_arg("cols"), u32_arg("rows"), channel_arg("onData"), channel_arg("onControl")},
        [](Context& c, Args a) -> asio::awaitable<Answer> {
            auto state = c.state;
            auto r = co_await terminal::local_terminal_open(
                state->local_terminals, c.runtime->blocking(), a.u32("cols"), a.u32("rows"),
                terminal::channel_from_shell(a.channel("onData")), terminal::channel_from_shell(a.channel("onControl")));
            co_return lift(std::move(r));
        }));
    t.push_back(task_command("terminal_write", "session", {string_arg("terminalId"), string_arg("data")},
                             [](Context& c, Args a) -> asio::awaitable<Answer> {
                                 auto state = c.state;
                                 auto r = co_await terminal::terminal_write(state->remote_terminals,
                                                                            state->local_terminals, c.runtime->blocking(),
                                                                            a.string("terminalId"), a.string("data"));
                                 co_return lift(std::move(r));
                             }));
    t.push_back(task_command("terminal_resize", "session", {string_arg("terminalId"), u32_arg("cols"), u32_arg("rows")},
                             [](Context& c, Args a) -> asio::awaitable<Answer> {
                                 auto state = c.state;
                                 auto r = co_await terminal::terminal_resize(state->remote_terminals,
                                                                             state->local_terminals, a.string("terminalId"),
                                                                             a.u32("cols"), a.u32("rows"));
                                 co_return lift(std::move(r));
                             }));
    t.push_back(task_command("terminal_close", "session", {string_arg("terminalId")},
                             [](Context& c, Args a) -> asio::awaitable<Answer> {
                                 auto state = c.state;
                                 auto r = co_await terminal::terminal_close(state->remote_terminals,
                                                                            state->local_terminals, c.runtime->blocking(),
                                                                            a.string("terminalId"));
                                 co_return lift(std::move(r));
                             }));
    t.push_back(task_command("terminal_close_all", "session", {}, [](Context& c, Args) -> asio::awaitable<Answer> {
        auto state = c.state;
        auto r = co_await terminal::terminal_close_all(state->remote_terminals, state->local_terminals,
                                                       c.runtime->blocking());
        co_return lift(std::move(r));
    }));

    // filesystem: remote
    t.push_back(remote_command("sftp_list", {string_arg("connectionId"), string_arg("path")},
                               [](const remotefs::RemoteFs& fs, Args a) {
                                   return remotefs::sftp_list(fs, a.string("connectionId"),
                                                              a.string("path"));
                               }));
    t.push_back(remote_command("sftp_realpath", {string_arg("connectionId"), string_arg("path")},
                               [](const remotefs::RemoteFs& fs, Args a) {
                                   return remotefs::sftp_realpath(fs, a.string("connectionId"),
                                                                  a.string("path"));
                               }));
    t.push_back(remote_command("sftp_stat", {string_arg("connectionId"), string_arg("path")},
                               [](const remotefs::RemoteFs& fs, Args a) {
                                   return remotefs::sftp_stat(fs, a.string("connectionId"),
                                                              a.string("path"));
                               }));
    t.push_back(remote_command("sftp_read",
                               {string_arg("connectionId"), string_arg("path"),
                                optional(u64_arg("maxBytes")), optional(bool_arg("truncate"))},
                               [](const remotefs::RemoteFs& fs, Args a) {
                                   return remotefs::sftp_read(
                                       fs, a.string("connectionId"), a.string("path"),
                                       a.opt_u64("maxBytes"),
                                       a.opt_bool("truncate").value_or(false));
                               }));
    t.push_back(remote_command(
        "sftp_write",
        {string_arg("connectionId"), string_arg("path"), string_arg("base64"),
         optional(u64_arg("expectedMtime")), optional(u32_arg("mode"))},
        [](const remotefs::RemoteFs& fs, Args a) {
            return remotefs::sftp_write(fs, a.string("connectionId"), a.string("path"),
                                        a.string("base64"), a.opt_u64("expectedMtime"),
                                        a.opt_u32("mode"));
        }));
    t.push_back(remote_command(
        "sftp_mkdir",
        {string_arg("connectionId"), string_arg("path"), optional(bool_arg("recursive"))},
        [](const remotefs::RemoteFs& fs, Args a) {
            return remotefs::sftp_mkdir(fs, a.string("connectionId"), a.string("path"),
                                        a.opt_bool("recursive").value_or(false));
        }));
    t.push_back(remote_command("sftp_rename",
                               {string_arg("connectionId"), string_arg("oldPath"),
                                string_arg("newPath"), optional(bool_arg("overwrite"))},
                               [](const remotefs::RemoteFs& fs, Args a) {
                                   return remotefs::sftp_rename(
                                       fs, a.string("connectionId"), a.string("oldPath"),
                                       a.string("newPath"),
                                       a.opt_bool("overwrite").value_or(false));
                               }));
    t.push_back(remote_command(
        "sftp_remove",
        {string_arg("connectionId"), string_arg("path"), optional(bool_arg("recursive"))},
        [](const remotefs::RemoteFs& fs, Args a) {
            return remotefs::sftp_remove(fs, a.string("connectionId"), a.string("path"),
                                         a.opt_bool("recursive").value_or(false));
        }));

    // filesystem: local
    t.push_back(local_command("local_fs_home", {}, [](asio::thread_pool& pool, LocalUploadsPtr, Args) {
        return localfs::local_fs_home(pool);
    }));
    t.push_back(local_command("local_fs_list", {string_arg("path")}, [](asio::thread_pool& pool, LocalUploadsPtr, Args a) {
        return localfs::local_fs_list(pool, a.string("path"));
    }));
    t.push_back(local_command("local_fs_stat", {string_arg("path")}, [](asio::thread_pool& pool, LocalUploadsPtr, Args a) {
        return localfs::local_fs_stat(pool, a.string("path"));
    }));
    t.push_back(local_command("local_fs_realpath", {string_arg("path")},
                              [](asio::thread_pool& pool, LocalUploadsPtr, Args a) {
                                  return localfs::local_fs_realpath(pool, a.string("path"));
                              }));
    t.push_back(local_command("local_fs_read",
                              {string_arg("path"), optional(u64_arg("maxBytes")), optional(bool_arg("truncate"))},
                              [](asio::thread_pool& pool, LocalUploadsPtr, Args a) {
                                  return localfs::local_fs_read(pool, a.string("path"), a.opt_u64("maxBytes"),
                                                                a.opt_bool("truncate").value_or(false));
                              }));
    t.push_back(local_command("local_fs_write",
                              {string_arg("path"), string_arg("base64"), optional(u64_arg("expectedMtime")),
                               optional(u32_arg("mode"))},
                              [](asio::thread_pool& pool, LocalUploadsPtr, Args a) {
                                  return localfs::local_fs_write(pool, a.string("path"), a.string("base64"),
                                                                 a.opt_u64("expectedMtime"), a.opt_u32("mode"));
                              }));
    t.push_back(local_command("local_fs_mkdir", {string_arg("path"), optional(bool_arg("recursive"))},
                              [](asio::thread_pool& pool, LocalUploadsPtr, Args a) {
                                  return localfs::local_fs_mkdir(pool, a.string("path"),
                                                                 a.opt_bool("recursive").value_or(false));
                              }));
    t.push_back(local_command("local_fs_rename",
                              {string_arg("oldPath"), string_arg("newPath"), optional(bool_arg("overwrite"))},
                              [](asio::thread_pool& pool, LocalUploadsPtr, Args a) {
                                  return localfs::local_fs_rename(pool, a.string("oldPath"), a.string("newPath"),
                                                                  a.opt_bool("overwrite").value_or(false));
                              }));
    t.push_back(local_command("local_fs_remove", {string_arg("path"), optional(bool_arg("recursive"))},
                              [](asio::thread_pool& pool, LocalUploadsPtr, Args a) {
                                  return localfs::local_fs_remove(pool, a.string("path"),
                                                                  a.opt_bool("recursive").value_or(false));
                              }));
    t.push_back(local_command("local_fs_upload_begin",
                              {string_arg("path"), u64_arg("size"), optional(bool_arg("overwrite"))},
                              [](asio::thread_pool& pool, LocalUploadsPtr uploads, Args a) {
                                  return localfs::local_fs_upload_begin(pool, uploads, a.string("path"), a.u64("size"),
                                                                        a.opt_bool("overwrite").value_or(false));
                              }));
    t.push_back(local_command("local_fs_upload_chunk",
                              {string_arg("uploadId"), base64_arg("base64")},
                              [](asio::thread_pool& pool, LocalUploadsPtr uploads, Args a) {
                                  return localfs::local_fs_upload_chunk(
                                      pool, uploads, a.string("uploadId"), a.take_base64("base64"));
                              }));
    t.push_back(local_command("local_fs_upload_finish", {string_arg("uploadId")},
                              [](asio::thread_pool& pool, LocalUploadsPtr uploads, Args a) {
                                  return localfs::local_fs_upload_finish(pool, uploads, a.string("uploadId"));
                              }));
    t.push_back(local_command("local_fs_upload_abort", {string_arg("uploadId")},
                              [](asio::thread_pool& pool, LocalUploadsPtr uploads, Args a) {
                                  return localfs::local_fs_upload_abort(pool, uploads, a.string("uploadId"));
                              }));
    t.push_back(local_command("local_fs_download",
                              {string_arg("path"), string_arg("fileName"), optional(bool_arg("overwrite"))},
                              [](asio::thread_pool& pool, LocalUploadsPtr, Args a) {
                                  return localfs::local_fs_download(pool, a.string("path"), a.string("fileName"),
                                                                    a.opt_bool("overwrite").value_or(false));
                              }));

    // filesystem: remote uploads and downloads
    t.push_back(remote_command("sftp_upload_begin",
                               {string_arg("connectionId"), string_arg("path"), u64_arg("size"),
                                optional(bool_arg("overwrite"))},
                               [](const remotefs::RemoteFs& fs, Args a) {
                                   return remotefs::sftp_upload_begin(
                                       fs, a.string("connectionId"), a.string("path"),
                                       a.u64("size"), a.opt_bool("overwrite").value_or(false));
                               }));
    t.push_back(remote_command(
        "sftp_upload_chunk",
        {string_arg("connectionId"), string_arg("uploadId"), base64_arg("base64")},
        [](const remotefs::RemoteFs& fs, Args a) {
            return remotefs::sftp_upload_chunk(fs, a.string("connectionId"), a.string("uploadId"),
                                               a.take_base64("base64"));
        }));
    t.push_back(remote_command(
        "sftp_upload_finish", {string_arg("connectionId"), string_arg("uploadId")},
        [](const remotefs::RemoteFs& fs, Args a) {
            return remotefs::sftp_upload_finish(fs, a.string("connectionId"), a.string("uploadId"));
        }));
    t.push_back(remote_command(
        "sftp_upload_abort", {string_arg("connectionId"), string_arg("uploadId")},
        [](const remotefs::RemoteFs& fs, Args a) {
            return remotefs::sftp_upload_abort(fs, a.string("connectionId"), a.string("uploadId"));
        }));
    t.push_back(window_command("local_download_dir", "filesystem", {}, [](Context&, const Args&) -> Answer {
        return files::local_download_dir();
    }));
    t.push_back(remote_command("sftp_download",
                               {string_arg("connectionId"), string_arg("remotePath"),
                                string_arg("fileName"), optional(bool_arg("overwrite"))},
                               [](const remotefs::RemoteFs& fs, Args a) {
                                   return remotefs::sftp_download(
                                       fs, a.string("connectionId"), a.string("remotePath"),
                                       a.string("fileName"),
                                       a.opt_bool("overwrite").value_or(false));
                               }));

    // transfer
    t.push_back(
        window_command("transfer_snapshot", "transfer", {}, [](Context& c, const Args&) -> Answer {
            return lift(transfer::transfer_snapshot(*c.state->transfer));
        }));
    t.push_back(window_command("transfer_subscribe", "transfer", {channel_arg("channel")},
                               [](Context& c, const Args& a) -> Answer {
                                   return lift(transfer::transfer_subscribe(*c.state->transfer,
                                                                            a.channel("channel")));
                               }));
    t.push_back(window_command("transfer_settings_get", "transfer", {},
                               [](Context& c, const Args&) -> Answer {
                                   return lift(transfer::transfer_settings_get(*c.state->transfer));
                               }));
    t.push_back(
        transfer_command("transfer_settings_set",
                         {optional(string_arg("stationDir")), optional(u64_arg("quotaBytes"))},
                         [](transfer::StationSlot& slot, Args a) {
                             return transfer::transfer_settings_set(
                                 slot, a.opt_string("stationDir"), a.opt_u64("quotaBytes"));
                         }));
    t.push_back(transfer_command("transfer_add_remote",
                                 {string_arg("connectionId"), string_list_arg("paths")},
                                 [](transfer::StationSlot& slot, Args a) {
                                     return transfer::transfer_add_remote(
                                         slot, a.string("connectionId"), a.string_list("paths"));
                                 }));
    t.push_back(transfer_command("transfer_add_local_native", {string_list_arg("paths")},
                                 [](transfer::StationSlot& slot, Args a) {
                                     return transfer::transfer_add_local(
                                         slot, a.string_list("paths"), true);
                                 }));
    t.push_back(transfer_command("transfer_add_local_virtual", {string_list_arg("paths")},
                                 [](transfer::StationSlot& slot, Args a) {
                                     return transfer::transfer_add_local(
                                         slot, a.string_list("paths"), false);
                                 }));
    t.push_back(window_command("transfer_stage_local_begin", "transfer",
                               {string_arg("name"), u64_arg("size")},
                               [](Context& c, const Args& a) -> Answer {
                                   return lift(transfer::transfer_stage_local_begin(
                                       *c.state->transfer, a.string("name"), a.u64("size")));
                               }));
    t.push_back(transfer_command("transfer_stage_local_chunk",
                                 {string_arg("stagingId"), base64_arg("base64")},
                                 [](transfer::StationSlot& slot, Args a) {
                                     return transfer::transfer_stage_local_chunk(
                                         slot, a.string("stagingId"), a.take_base64("base64"));
                                 }));
    t.push_back(transfer_command("transfer_stage_local_finish", {string_arg("stagingId")},
                                 [](transfer::StationSlot& slot, Args a) {
                                     return transfer::transfer_stage_local_finish(
                                         slot, a.string("stagingId"));
                                 }));
    t.push_back(transfer_command("transfer_stage_local_abort", {string_arg("stagingId")},
                                 [](transfer::StationSlot& slot, Args a) {
                                     return transfer::transfer_stage_local_abort(
                                         slot, a.string("stagingId"));
                                 }));
    t.push_back(transfer_command(
        "transfer_plan_send",
        {string_arg("connectionId"), string_arg("targetDir"), string_list_arg("entryIds")},
        [](transfer::StationSlot& slot, Args a) {
            return transfer::transfer_plan_send(slot, a.string("connectionId"),
                                                a.string("targetDir"), a.string_list("entryIds"));
        }));
    t.push_back(
        transfer_command("transfer_execute_send",
                         {string_arg("planId"),
                          record_arg("decisions", record_reader(transfer::read_send_decisions))},
                         [](transfer::StationSlot& slot, Args a) {
                             return transfer::transfer_execute_send(
                                 slot, a.string("planId"),
                                 a.record<std::vector<transfer::SendDecision>>("decisions"));
                         }));
    t.push_back(window_command("transfer_cancel_job", "transfer", {string_arg("jobId")},
                               [](Context& c, const Args& a) -> Answer {
                                   return lift(transfer::transfer_cancel_job(*c.state->transfer,
                                                                             a.string("jobId")));
                               }));
    t.push_back(window_command("transfer_cancel_batch", "transfer", {string_arg("batchId")},
                               [](Context& c, const Args& a) -> Answer {
                                   return lift(transfer::transfer_cancel_batch(
                                       *c.state->transfer, a.string("batchId")));
                               }));
    t.push_back(transfer_command(
        "transfer_retry_fetch", {string_arg("entryId")}, [](transfer::StationSlot& slot, Args a) {
            return transfer::transfer_retry_fetch(slot, a.string("entryId"));
        }));
    t.push_back(transfer_command(
        "transfer_remove_entry", {string_arg("entryId")}, [](transfer::StationSlot& slot, Args a) {
            return transfer::transfer_remove_entry(slot, a.string("entryId"));
        }));
    t.push_back(transfer_command(
        "transfer_clear", {bool_arg("cancelRunning")}, [](transfer::StationSlot& slot, Args a) {
            return transfer::transfer_clear(slot, a.boolean("cancelRunning"));
        }));

    // forward: tunnels
    t.push_back(task_command("tunnel_start", "forward",
                             {string_arg("connectionId"), u16_arg("localPort"), string_arg("remoteHost"),
                              u16_arg("remotePort"), optional(string_arg("forwardId"))},
                             session_task([](ssh::SshRegistry& reg, const store::StoreSlot& slot, Args a) {
                                 return ssh::tunnel_start(reg, slot, a.string("connectionId"), a.u16("localPort"),
                                                          a.string("remoteHost"), a.u16("remotePort"),
                                                          a.opt_string("forwardId"));
                             })));
    t.push_back(task_command("tunnel_stop", "forward", {string_arg("tunnelId")},
                             session_task([](ssh::SshRegistry& reg, const store::StoreSlot&, Args a) {
                                 return ssh::tunnel_stop(reg, a.string("tunnelId"));
                             })));

    // credential
    t.push_back(window_command("credential_set", "credential", {string_arg("name"), string_arg("value")},
                               [](Context&, const Args& a) -> Answer {
                                   return lift(store::credential_set(a.string("name"), a.string("value")));
                               }));
    t.push_back(window_command("credential_delete", "credential", {string_arg("name")},
                               [](Context&, const Args& a) -> Answer {
                                   return lift(store::credential_delete(a.string("name")));
                               }));
    t.push_back(window_command("credential_exists", "credential", {string_arg("name")},
                               [](Context&, const Args& a) -> Answer {
                                   return lift(store::credential_exists(a.string("name")));
                               }));

    // agent
    t.push_back(window_command("approvals_list", "agent", {}, [](Context&, const Args&) -> Answer {
        return app::approvals_list();
    }));
    t.push_back(
        window_command("approvals_decide", "agent",
                       {string_arg("id"), bool_arg("allow"), optional(string_arg("reason"))},
                       [](Context&, const Args& a) -> Answer {
                           return app::approvals_decide(a.string("id"), a.boolean("allow"),
                                                        a.opt_string("reason"));
                       }));
    t.push_back(task_command("agent_start", "agent",
                             {record_arg("request", record_reader(agent::read_agent_run_params))},
                             [](Context& c, Args a) -> asio::awaitable<Answer> {
                                 auto running = app::agent_start(
                                     *c.runtime, a.record<agent::AgentRunParams>("request"));
                                 co_return co_await std::move(running);
                             }));
    t.push_back(window_command(
        "agent_service_status", "agent", {},
        [](Context& c, const Args&) -> Answer { return app::agent_service_status(c.state); }));
    t.push_back(task_command("agent_service_start", "agent", {},
                             [](Context& c, Args) -> asio::awaitable<Answer> {
                                 auto running = app::agent_service_start(c.state, *c.runtime);
                                 co_return co_await std::move(running);
                             }));
    t.push_back(task_command("agent_service_stop", "agent", {},
                             [](Context& c, Args) -> asio::awaitable<Answer> {
                                 auto running = app::agent_service_stop(c.state, *c.runtime);
                                 co_return co_await std::move(running);
                             }));
    t.push_back(task_command("agent_tasks_list", "agent", {optional(u64_arg("limit"))},
                             [](Context& c, Args a) -> asio::awaitable<Answer> {
                                 auto running =
                                     app::agent_tasks_list(*c.runtime, a.opt_u64("limit"));
                                 co_return co_await std::move(running);
                             }));
    t.push_back(task_command(
        "agent_task_log", "agent", {string_arg("taskId"), optional(u64_arg("maxBytes"))},
        [](Context& c, Args a) -> asio::awaitable<Answer> {
            auto running =
                app::agent_task_log(*c.runtime, a.string("taskId"), a.opt_u64("maxBytes"));
            co_return co_await std::move(running);
        }));
    t.push_back(task_command("agent_task_cancel", "agent", {string_arg("taskId")},
                             [](Context& c, Args a) -> asio::awaitable<Answer> {
                                 auto running =
                                     app::agent_task_cancel(*c.runtime, a.string("taskId"));
                                 co_return co_await std::move(running);
                             }));

    return t;
}

}  // namespace

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = build_table();
    return table;
}

}  // namespace nrv::ipc
