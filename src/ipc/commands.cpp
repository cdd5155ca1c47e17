// The command table: the contract's commands in its order, each with its domain, where it runs,
// its arguments in read order and its body. The rows stand in one function per run of a domain
// in the contract. A row names its arguments once; its body takes their values as parameters,
// after the pieces of the state that the owning subsystem's body takes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

// Serves bodies that can fail and whose value converts to ordered JSON. The error type has to be
// ApiError: an expected with a plain string error does not match this template.
template <class J>
Answer answer_of(std::expected<J, core::ApiError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return Reply(nlohmann::ordered_json(std::move(*r)));
}

// Being no template, this overload wins over the one above for JsonText, so the text reaches Reply
// as it is instead of being converted to an ordered_json first.
Answer answer_of(std::expected<core::JsonText, core::ApiError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return Reply(std::move(*r));
}

// Takes the bodies that cannot fail. Their plain results arrive here through the implicit
// conversion to ordered_json, so the answer always holds a reply.
Answer answer_of(nlohmann::ordered_json j) {
    return Reply(std::move(j));
}

// Shared by every ground that needs the session registry, so their commands all answer the same
// error when it is absent.
core::ApiError sessions_missing() {
    return core::make_api_error("internal", "SSH sessions are not initialized");
}

// A ground: what a body takes before its arguments, fetched from the context when the command
// runs, or the error the command answers instead. Its references point into the state.
template <class... P>
using Ground = std::expected<std::tuple<P...>, core::ApiError>;

// The empty tuple adds no leading parameters: the body of credential_set, for example, is called
// with the name and the value alone. Commands on this ground do not depend on the session registry
// being there.
Ground<> nothing(Context&) {
    return {};
}

// Cannot fail, and gives the body the whole context. The rows using it wrap their callee in a
// lambda that picks the parts it needs when the command runs, not when the table is built.
Ground<Context&> context(Context& c) {
    return std::tuple<Context&>(c);
}

Ground<core::Runtime&> runtime(Context& c) {
    return std::tuple<core::Runtime&>(*c.runtime);
}

// The session layer's registry. Set-up always places it; a hand-made state may lack it.
Ground<ssh::SshRegistry&> registry(Context& c) {
    if (!c.state->ssh) return std::unexpected(sessions_missing());
    return std::tuple<ssh::SshRegistry&>(*c.state->ssh);
}

// The registry and the store slot.
Ground<ssh::SshRegistry&, const store::StoreSlot&> sessions(Context& c) {
    // The order of the tuple is the order of the body's leading parameters: registry first, then
    // slot. A row can only use this ground with a body that takes them so.
    if (!c.state->ssh) return std::unexpected(sessions_missing());
    return std::tuple<ssh::SshRegistry&, const store::StoreSlot&>(*c.state->ssh, c.state->store);
}

// The sessions, with the forward registries beside.
Ground<ssh::SshRegistry&, const store::StoreSlot&, forward::Forwards> forwards(Context& c) {
    // The Forwards piece is a value made for this call, not a reference into the state. It lives
    // in the returned tuple, which therefore has to last as long as a body that refers to it.
    if (!c.state->ssh) return std::unexpected(sessions_missing());
    return std::tuple<ssh::SshRegistry&, const store::StoreSlot&, forward::Forwards>(
        *c.state->ssh, c.state->store,
        forward::Forwards{c.state->forwards, c.state->forward_errors});
}

// The remote file commands' ground: the sessions, the upload and download registries, the
// blocking pool.
Ground<remotefs::RemoteFs> remote_files(Context& c) {
    // Checked before anything is built, because the finder below is made from the dereferenced
    // registry.
    if (!c.state->ssh) return std::unexpected(sessions_missing());
    remotefs::RemoteFs fs;
    fs.find = remotefs::sessions_finder(*c.state->ssh);
    // A pointer into the runtime, which must outlive the command's work.
    fs.blocking = &c.runtime->blocking();
    fs.uploads = c.state->remote_uploads;
    fs.downloads = c.state->download_parts;
    return std::tuple<remotefs::RemoteFs>(std::move(fs));
}

Ground<asio::thread_pool&> local_files(Context& c) {
    return std::tuple<asio::thread_pool&>(c.runtime->blocking());
}

// The registry is handed over as a shared_ptr, so a body can hold on to it by itself while its
// work is on the pool. Successive upload commands get the same registry, the one in the state.
Ground<asio::thread_pool&, std::shared_ptr<localfs::LocalUploads>> local_uploads(Context& c) {
    return std::tuple<asio::thread_pool&, std::shared_ptr<localfs::LocalUploads>>(
        c.runtime->blocking(), c.state->local_uploads);
}

// Passes the slot on without looking into it, so no error comes from this ground and the bodies
// deal with whatever the slot holds.
Ground<transfer::StationSlot&> station(Context& c) {
    return std::tuple<transfer::StationSlot&>(*c.state->transfer);
}

// Tells row which way a body runs, by its return type alone. The specialization below matches
// asio::awaitable with its default executor; an awaitable on another executor type would count as
// a plain result.
template <class R>
inline constexpr bool IS_AWAITABLE = false;
template <class R>
inline constexpr bool IS_AWAITABLE<asio::awaitable<R>> = true;

template <class Body, class Pieces, class... T>
struct BodyResult;
// Unpacks the ground's tuple to work out what the body returns. Pieces are passed as lvalues (P&
// leaves a reference piece as it is and makes a value piece a reference into the tuple), and
// argument values as temporaries. This must mirror the calls made in row, or the branch chosen
// there could rest on another overload of the body.
template <class Body, class... P, class... T>
struct BodyResult<Body, std::tuple<P...>, T...> {
    using type = std::invoke_result_t<const Body&, P&..., T...>;
};

// A row: the command's name, its domain, its ground, its body and its arguments in read order.
// The body takes the ground's pieces, then the arguments' values. A body that answers at once
// runs on the window thread; one that returns an awaitable runs as a task of the runtime, which
// keeps the state and the ground until it answers.
template <class Ground, class Body, class... T>
Command row(std::string_view name, std::string_view domain, Ground ground, Body body,
            Arg<T>... args) {
    using Pieces = typename std::invoke_result_t<Ground&, Context&>::value_type;
    using Result = typename BodyResult<Body, Pieces, T...>::type;
    // Each Arg<T> is copied as its ArgSpec base, which loses nothing since Arg adds no members.
    // The types live on in the pack T..., and because specs and T... come from the same
    // parameters, the index-th value read always has the index-th type.
    std::vector<ArgSpec> specs{args...};
    // Decided at compile time, so changing a body's return type to or from an awaitable moves its
    // command to the other thread without any edit to its row.
    if constexpr (IS_AWAITABLE<Result>) {
        // The arguments are taken by value because the coroutine outlives the call that starts it;
        // they stay in its frame. The captures ground and body do not: they remain in the closure,
        // so the stored TaskBody must last until the task ends. The context is a reference, and
        // its owner has to keep it for the same time.
        TaskBody run = [ground, body](Context& c, Args a) -> asio::awaitable<Answer> {
            // Looks unused, but this copy holds the state across the suspension below, where the
            // pieces still refer into it. It is declared before them so that it is destroyed after
            // them.
            auto state = c.state;
            auto pieces = ground(c);
            if (!pieces) co_return std::unexpected(std::move(pieces.error()));
            // Calling the body only makes its awaitable; the work happens at co_await. The values
            // are moved out of a during this call, so each can be taken just once. The pieces are
            // named variables in this frame and remain valid while the body is suspended.
            auto running = std::apply(
                [&](auto&... p) { return call_with_args<T...>(a, body, p...); }, *pieces);
            co_return answer_of(co_await std::move(running));
        };
        // Exactly one of the two bodies is filled in, and RunsOn says which; the other is left
        // empty and must not be called.
        return Command{name, domain, RunsOn::task, std::move(specs), {}, std::move(run)};
    } else {
        // Here the arguments and the context can be plain references and no copy of the state is
        // needed, since the body has answered before this function returns. It holds up the window
        // thread for as long as it runs.
        WindowBody run = [ground, body](Context& c, Args& a) -> Answer {
            auto pieces = ground(c);
            if (!pieces) return std::unexpected(std::move(pieces.error()));
            // For window_set_mini the pieces are one Context& and T... is bool, bool, so this
            // becomes body(c, take<bool>(0), take<bool>(1)), and its result goes through
            // answer_of.
            return std::apply(
                [&](auto&... p) { return answer_of(call_with_args<T...>(a, body, p...)); },
                *pieces);
        };
        return Command{name, domain, RunsOn::window, std::move(specs), std::move(run), {}};
    }
}

std::vector<Command> app_rows() {
    // A vector built from a braced list copies its elements, so whatever a row's lambda captures
    // has to be copyable.
    return {
        row("app_info", "app", nothing, app::app_info),
        row("contract_info", "app", nothing, app::contract_info),
    };
}

std::vector<Command> window_rows() {
    return {
        row("window_state", "window", context,
            [](Context& c) { return app::window_state(*c.state); }),
        row(
            "window_set_mini", "window", context,
            [](Context& c, bool mini, bool pinned) {
                // Both arguments are bool, so the compiler cannot notice a swap: the order of the
                // bool_arg entries must be kept equal to the order of the parameters by hand. The
                // same holds for every row with neighbouring arguments of one type.
                return app::window_set_mini(c.main_window(), *c.state, mini, pinned);
            },
            bool_arg("mini"), bool_arg("pinned")),
        row("window_minimize", "window", context,
            [](Context& c) { return app::window_minimize(c.main_window()); }),
        row("window_toggle_maximize", "window", context,
            [](Context& c) { return app::window_toggle_maximize(c.main_window()); }),
        row("window_close", "window", context,
            [](Context& c) { return app::window_close(c.main_window()); }),
    };
}

std::vector<Command> session_rows() {
    // The declared order also decides which refusal the page sees: an ssh_connect call lacking
    // both port and username is refused for port. A missing or null credentialName reaches the
    // body as nullopt, which differs from an empty string.
    return {
        row("ssh_connect", "session", sessions, ssh::ssh_connect, string_arg("host"),
            u16_arg("port"), string_arg("username"), string_arg("password"),
            optional(string_arg("credentialName"))),
        row("session_connect", "session", sessions, ssh::session_connect,
            record_arg("request", ssh::read_connect_request)),
        row("session_status", "session", sessions, ssh::session_status),
    };
}

std::vector<Command> connection_rows() {
    // Rows whose callee wants only part of the state, or a dereferenced part, use a lambda; a
    // function named directly must take exactly the ground's pieces followed by the values. It
    // must also not be overloaded, or its type cannot be deduced.
    return {
        row("connections_list", "connection", context,
            [](Context& c) { return store::connections_list(c.state->store); }),
        row(
            "connection_save", "connection", context,
            [](Context& c, store::ConnectionInput input) {
                // The reader has already turned the whole object into a ConnectionInput, so a
                // malformed input is refused under the key input and this line is not reached.
                return store::connection_save(c.state->store, input);
            },
            record_arg("input", store::read_connection_input)),
        row(
            "connection_delete", "connection", context,
            [](Context& c, std::string id) {
                // The closer is made from the state on each call and passed in beside the slot;
                // the id is moved since it is not needed here again.
                return store::connection_delete(*c.runtime, c.state->store,
                                                app::session_closer(c.state), std::move(id));
            },
            string_arg("id")),
        row(
            "connection_set_restore_forwards", "connection", context,
            [](Context& c, std::string id, bool enabled) {
                // The switch is a bool_arg and not a flag_arg, so a call that leaves out enabled
                // is refused instead of being taken as false.
                return store::connection_set_restore_forwards(c.state->store, id, enabled);
            },
            string_arg("id"), bool_arg("enabled")),
    };
}

std::vector<Command> forward_rows() {
    // The keys differ between these rows: the list and the save call the connection id, while
    // forward_start calls it connectionId. Sending connectionId to forwards_list is refused as a
    // missing id.
    return {
        row("forwards_list", "forward", forwards, forward::forwards_list, string_arg("id")),
        row(
            "forwards_save", "forward", context,
            [](Context& c, std::string id, std::vector<store::ForwardDefinition> forwards) {
                // The list is one record argument read as a whole, so a single bad element refuses
                // the call before anything is saved. The parameter type must be exactly what the
                // reader yields, because the value travels in a std::any and any_cast does not
                // convert.
                return store::forwards_save(c.state->store, id, std::move(forwards));
            },
            string_arg("id"), record_arg("forwards", store::read_forward_inputs)),
        row("forward_start", "forward", forwards, forward::forward_start,
            string_arg("connectionId"), string_arg("forwardId")),
    };
}

std::vector<Command> settings_rows() {
    // An any argument is required but may be null: settings_get without default is refused, while
    // a default of null is passed on as JSON null. The parameter is called fallback because
    // default is a C++ keyword.
    return {
        row(
            "settings_get", "settings", context,
            [](Context& c, std::string key, nlohmann::json fallback) {
                return app::settings_get(c.state->store, key, fallback);
            },
            string_arg("key"), any_arg("default")),
        row(
            "settings_set", "settings", context,
            [](Context& c, std::string key, nlohmann::json value) {
                // Receives the whole state, where settings_get needs only the store slot.
                return app::settings_set(*c.state, key, value);
            },
            string_arg("key"), any_arg("value")),
    };
}

// connection: the OpenSSH client configuration
std::vector<Command> ssh_config_rows() {
    // These rows share the connection domain with connection_rows but stay apart, because the
    // settings rows come between them in the table's order.
    return {
        row("ssh_config_preview", "connection", nothing,
            [] { return store::ssh_config_preview(); }),
        row(
            "ssh_config_import", "connection", context,
            [](Context& c, std::vector<std::string> names) {
                return store::ssh_config_import(c.state->store, names);
            },
            string_list_arg("names")),
    };
}

// session: execution and terminals
std::vector<Command> terminal_rows() {
    // ssh_disconnect is given the store slot as well as the registry, exec the registry alone.
    // Both limits of exec are optional u64 values, so the body can tell an absent limit from 0,
    // but a swap of the two would compile.
    return {
        row("ssh_disconnect", "session", sessions, ssh::ssh_disconnect, string_arg("connectionId")),
        row("exec", "session", registry, ssh::exec, string_arg("connectionId"),
            string_arg("command"), optional(u64_arg("timeoutMs")), optional(u64_arg("maxBytes"))),
        row(
            "terminal_open", "session", context,
            [](Context& c, std::string connection_id, std::uint32_t cols, std::uint32_t rows,
               shell::ChannelPtr on_data, shell::ChannelPtr on_control) {
                // Both channels are known to be non-null by now, as reading refuses a value that
                // resolves to none. They have the same type, so onData and onControl are told
                // apart by position only.
                return terminal::terminal_open(
                    c.state->remote_terminals, c.state->terminal_connections,
                    std::move(connection_id), cols, rows, terminal::channel_from_shell(on_data),
                    terminal::channel_from_shell(on_control));
            },
            string_arg("connectionId"), u32_arg("cols"), u32_arg("rows"), channel_arg("onData"),
            channel_arg("onControl")),
        row(
            "local_terminal_open", "session", context,
            [](Context& c, std::uint32_t cols, std::uint32_t rows, shell::ChannelPtr on_data,
               shell::ChannelPtr on_control) {
                // Takes the blocking pool and no connection id; otherwise its arguments follow the
                // order of terminal_open.
                return terminal::local_terminal_open(c.state->local_terminals,
                                                     c.runtime->blocking(), cols, rows,
                                                     terminal::channel_from_shell(on_data),
                                                     terminal::channel_from_shell(on_control));
            },
            u32_arg("cols"), u32_arg("rows"), channel_arg("onData"), channel_arg("onControl")),
        row(
            "terminal_write", "session", context,
            [](Context& c, std::string terminal_id, std::string data) {
                // The page sends only a terminal id, with nothing to say whether the terminal is
                // remote or local, so write, resize and close are all given both registries.
                return terminal::terminal_write(c.state->remote_terminals, c.state->local_terminals,
                                                c.runtime->blocking(), std::move(terminal_id),
                                                std::move(data));
            },
            string_arg("terminalId"), string_arg("data")),
        row(
            "terminal_resize", "session", context,
            [](Context& c, std::string terminal_id, std::uint32_t cols, std::uint32_t rows) {
                return terminal::terminal_resize(c.state->remote_terminals,
                                                 c.state->local_terminals, std::move(terminal_id),
                                                 cols, rows);
            },
            string_arg("terminalId"), u32_arg("cols"), u32_arg("rows")),
        row(
            "terminal_close", "session", context,
            [](Context& c, std::string terminal_id) {
                return terminal::terminal_close(c.state->remote_terminals, c.state->local_terminals,
                                                c.runtime->blocking(), std::move(terminal_id));
            },
            string_arg("terminalId")),
        row("terminal_close_all", "session", context,
            [](Context& c) {
                // Has no id to look up and covers both registries in one call.
                return terminal::terminal_close_all(
                    c.state->remote_terminals, c.state->local_terminals, c.runtime->blocking());
            }),
    };
}

// filesystem: remote
std::vector<Command> remote_file_rows() {
    // Each row gets a RemoteFs made for that one call. The flags truncate, recursive and overwrite
    // read as false when absent, so a page has to ask for them explicitly. The base64 of
    // sftp_write is a plain string argument: if it comes as bytes beside the text, it is encoded
    // back to Base64 before the body sees it, unlike an upload chunk.
    return {
        row("sftp_list", "filesystem", remote_files, remotefs::sftp_list,
            string_arg("connectionId"), string_arg("path")),
        row("sftp_realpath", "filesystem", remote_files, remotefs::sftp_realpath,
            string_arg("connectionId"), string_arg("path")),
        row("sftp_stat", "filesystem", remote_files, remotefs::sftp_stat,
            string_arg("connectionId"), string_arg("path")),
        row("sftp_read", "filesystem", remote_files, remotefs::sftp_read,
            string_arg("connectionId"), string_arg("path"), optional(u64_arg("maxBytes")),
            flag_arg("truncate")),
        row("sftp_write", "filesystem", remote_files, remotefs::sftp_write,
            string_arg("connectionId"), string_arg("path"), string_arg("base64"),
            optional(u64_arg("expectedMtime")), optional(u32_arg("mode"))),
        row("sftp_mkdir", "filesystem", remote_files, remotefs::sftp_mkdir,
            string_arg("connectionId"), string_arg("path"), flag_arg("recursive")),
        row("sftp_rename", "filesystem", remote_files, remotefs::sftp_rename,
            string_arg("connectionId"), string_arg("oldPath"), string_arg("newPath"),
            flag_arg("overwrite")),
        row("sftp_remove", "filesystem", remote_files, remotefs::sftp_remove,
            string_arg("connectionId"), string_arg("path"), flag_arg("recursive")),
    };
}

// filesystem: local
std::vector<Command> local_file_rows() {
    // Most of these need only the blocking pool, so they work without a session registry. The four
    // upload rows use the ground that adds the shared registry, since an upload spans several
    // commands and the later ones identify it by uploadId alone.
    return {
        row("local_fs_home", "filesystem", local_files, localfs::local_fs_home),
        row("local_fs_list", "filesystem", local_files, localfs::local_fs_list, string_arg("path")),
        row("local_fs_stat", "filesystem", local_files, localfs::local_fs_stat, string_arg("path")),
        row("local_fs_realpath", "filesystem", local_files, localfs::local_fs_realpath,
            string_arg("path")),
        row("local_fs_read", "filesystem", local_files, localfs::local_fs_read, string_arg("path"),
            optional(u64_arg("maxBytes")), flag_arg("truncate")),
        row("local_fs_write", "filesystem", local_files, localfs::local_fs_write,
            string_arg("path"), string_arg("base64"), optional(u64_arg("expectedMtime")),
            optional(u32_arg("mode"))),
        row("local_fs_mkdir", "filesystem", local_files, localfs::local_fs_mkdir,
            string_arg("path"), flag_arg("recursive")),
        row("local_fs_rename", "filesystem", local_files, localfs::local_fs_rename,
            string_arg("oldPath"), string_arg("newPath"), flag_arg("overwrite")),
        row(
            "local_fs_remove", "filesystem", local_files,
            [](asio::thread_pool& pool, std::string path, bool recursive) {
                // The lambda spells out the call with pool, path and recursive, and a call that
                // leaves out the flag arrives here as false.
                return localfs::local_fs_remove(pool, std::move(path), recursive);
            },
            string_arg("path"), flag_arg("recursive")),
        row("local_fs_upload_begin", "filesystem", local_uploads, localfs::local_fs_upload_begin,
            string_arg("path"), u64_arg("size"), flag_arg("overwrite")),
        row("local_fs_upload_chunk", "filesystem", local_uploads, localfs::local_fs_upload_chunk,
            string_arg("uploadId"), base64_arg("base64")),
        row("local_fs_upload_finish", "filesystem", local_uploads, localfs::local_fs_upload_finish,
            string_arg("uploadId")),
        row("local_fs_upload_abort", "filesystem", local_uploads, localfs::local_fs_upload_abort,
            string_arg("uploadId")),
        row("local_fs_download", "filesystem", local_files, localfs::local_fs_download,
            string_arg("path"), string_arg("fileName"), flag_arg("overwrite")),
    };
}

// filesystem: remote uploads and downloads
std::vector<Command> upload_rows() {
    // Chunks are declared with base64_arg, so bytes that came beside the text are kept as they are
    // and moved to the body without a round trip through Base64. The connection id is asked for at
    // every step, not just at the start. local_download_dir sits among these rows on the empty
    // ground, so it does not answer the missing-sessions error.
    return {
        row("sftp_upload_begin", "filesystem", remote_files, remotefs::sftp_upload_begin,
            string_arg("connectionId"), string_arg("path"), u64_arg("size"), flag_arg("overwrite")),
        row("sftp_upload_chunk", "filesystem", remote_files, remotefs::sftp_upload_chunk,
            string_arg("connectionId"), string_arg("uploadId"), base64_arg("base64")),
        row("sftp_upload_finish", "filesystem", remote_files, remotefs::sftp_upload_finish,
            string_arg("connectionId"), string_arg("uploadId")),
        row("sftp_upload_abort", "filesystem", remote_files, remotefs::sftp_upload_abort,
            string_arg("connectionId"), string_arg("uploadId")),
        row("local_download_dir", "filesystem", nothing, files::local_download_dir),
        row("sftp_download", "filesystem", remote_files, remotefs::sftp_download,
            string_arg("connectionId"), string_arg("remotePath"), string_arg("fileName"),
            flag_arg("overwrite")),
    };
}

std::vector<Command> transfer_rows() {
    // In transfer_settings_set each field is optional by itself: sending only quotaBytes gives the
    // body nullopt for stationDir. Staging follows the pattern of the uploads, with later steps
    // naming the stagingId and chunks kept as bytes. transfer_execute_send refers to a plan by
    // planId and brings the decisions as one record. transfer_clear requires cancelRunning, so
    // leaving it out is refused and not read as false.
    return {
        row("transfer_snapshot", "transfer", station, transfer::transfer_snapshot),
        row("transfer_subscribe", "transfer", station, transfer::transfer_subscribe,
            channel_arg("channel")),
        row("transfer_settings_get", "transfer", station, transfer::transfer_settings_get),
        row("transfer_settings_set", "transfer", station, transfer::transfer_settings_set,
            optional(string_arg("stationDir")), optional(u64_arg("quotaBytes"))),
        row("transfer_add_remote", "transfer", station, transfer::transfer_add_remote,
            string_arg("connectionId"), string_list_arg("paths")),
        row(
            "transfer_add_local_native", "transfer", station,
            [](transfer::StationSlot& slot, std::vector<std::string> paths) {
                // The two local rows take the same arguments and call the same function; only this
                // last flag separates them, true here and false in the virtual row.
                return transfer::transfer_add_local(slot, std::move(paths), true);
            },
            string_list_arg("paths")),
        row(
            "transfer_add_local_virtual", "transfer", station,
            [](transfer::StationSlot& slot, std::vector<std::string> paths) {
                return transfer::transfer_add_local(slot, std::move(paths), false);
            },
            string_list_arg("paths")),
        row("transfer_stage_local_begin", "transfer", station, transfer::transfer_stage_local_begin,
            string_arg("name"), u64_arg("size")),
        row("transfer_stage_local_chunk", "transfer", station, transfer::transfer_stage_local_chunk,
            string_arg("stagingId"), base64_arg("base64")),
        row("transfer_stage_local_finish", "transfer", station,
            transfer::transfer_stage_local_finish, string_arg("stagingId")),
        row("transfer_stage_local_abort", "transfer", station, transfer::transfer_stage_local_abort,
            string_arg("stagingId")),
        row("transfer_plan_send", "transfer", station, transfer::transfer_plan_send,
            string_arg("connectionId"), string_arg("targetDir"), string_list_arg("entryIds")),
        row("transfer_execute_send", "transfer", station, transfer::transfer_execute_send,
            string_arg("planId"), record_arg("decisions", transfer::read_send_decisions)),
        row("transfer_cancel_job", "transfer", station, transfer::transfer_cancel_job,
            string_arg("jobId")),
        row("transfer_cancel_batch", "transfer", station, transfer::transfer_cancel_batch,
            string_arg("batchId")),
        row("transfer_retry_fetch", "transfer", station, transfer::transfer_retry_fetch,
            string_arg("entryId")),
        row("transfer_remove_entry", "transfer", station, transfer::transfer_remove_entry,
            string_arg("entryId")),
        row("transfer_clear", "transfer", station, transfer::transfer_clear,
            bool_arg("cancelRunning")),
    };
}

// forward: tunnels
std::vector<Command> tunnel_rows() {
    // Starting takes the store slot beside the registry, stopping the registry alone. A port is
    // read as u16, and a missing or null forwardId gives the body nullopt. The rows belong to the
    // forward domain but keep their own place in the table, away from forward_rows.
    return {
        row("tunnel_start", "forward", sessions, ssh::tunnel_start, string_arg("connectionId"),
            u16_arg("localPort"), string_arg("remoteHost"), u16_arg("remotePort"),
            optional(string_arg("forwardId"))),
        row("tunnel_stop", "forward", registry, ssh::tunnel_stop, string_arg("tunnelId")),
    };
}

std::vector<Command> credential_rows() {
    // No state is involved: the bodies receive just the strings. In credential_set both are
    // strings, so name must stay before value.
    return {
        row("credential_set", "credential", nothing, store::credential_set, string_arg("name"),
            string_arg("value")),
        row("credential_delete", "credential", nothing, store::credential_delete,
            string_arg("name")),
        row("credential_exists", "credential", nothing, store::credential_exists,
            string_arg("name")),
    };
}

std::vector<Command> agent_rows() {
    // The allow argument of approvals_decide is required, so a decision without it is refused
    // instead of counting as a denial; only the reason may be left out. The service rows pass
    // c.state itself and not a reference to what it points to, while the task rows need just the
    // runtime.
    return {
        row("approvals_list", "agent", nothing, app::approvals_list),
        row("approvals_decide", "agent", nothing, app::approvals_decide, string_arg("id"),
            bool_arg("allow"), optional(string_arg("reason"))),
        row("agent_start", "agent", runtime, app::agent_start,
            record_arg("request", agent::read_agent_run_params)),
        row("agent_service_status", "agent", context,
            [](Context& c) { return app::agent_service_status(c.state); }),
        row("agent_service_start", "agent", context,
            [](Context& c) { return app::agent_service_start(c.state, *c.runtime); }),
        row("agent_service_stop", "agent", context,
            [](Context& c) { return app::agent_service_stop(c.state, *c.runtime); }),
        row("agent_tasks_list", "agent", runtime, app::agent_tasks_list,
            optional(u64_arg("limit"))),
        row("agent_task_log", "agent", runtime, app::agent_task_log, string_arg("taskId"),
            optional(u64_arg("maxBytes"))),
        row("agent_task_cancel", "agent", runtime, app::agent_task_cancel, string_arg("taskId")),
    };
}

// Joins the groups in the order they are listed, which is the table's order, so moving a function
// or a row here changes that order. A new group has to be added to this list, or its commands
// never reach the table. Names are not compared, so two rows with one name would both be kept.
std::vector<Command> build_table() {
    std::vector<Command> table;
    // The listed functions must all have the same signature for the loop to deduce one type. Each
    // call's vector lives until its inner loop ends, so its commands can be moved out.
    for (auto rows :
         {app_rows, window_rows, session_rows, connection_rows, forward_rows, settings_rows,
          ssh_config_rows, terminal_rows, remote_file_rows, local_file_rows, upload_rows,
          transfer_rows, tunnel_rows, credential_rows, agent_rows})
        for (Command& c : rows()) table.push_back(std::move(c));
    return table;
}

}  // namespace

const std::vector<Command>& command_table() {
    // Built on the first call, once even if several threads arrive together, and constant from
    // then on. Its life until program exit matters: callers may keep the reference, and running
    // tasks still use the ground and body held in its closures.
    static const std::vector<Command> table = build_table();
    return table;
}

}  // namespace nrv::ipc
