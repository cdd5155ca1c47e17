/*
 * Takes the messages the page posts, turns them into invocations, channel calls or window moves,
 * and settles their replies through Replies. on_message checks the sender, holds the reply under
 * an id and branches on `op`; an invocation gets a responder that carries this id and may answer
 * later, from another thread. A long argument travels in a user message of its own, as a memory
 * file, and LongArguments pairs it with its invocation by number, whichever of the two comes
 * first. page_gone() refuses the invocations still waiting for their other half.
 */
#include "shell/bridge.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>

#include <gio/gunixfdlist.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "shell/channels.hpp"
#include "shell/document_start.hpp"
#include "shell/memory_file.hpp"
#include "shell/navigation.hpp"
#include "shell/outbox.hpp"
#include "shell/replies.hpp"
#include "shell/shell.hpp"

namespace nrv::shell {

std::string command_not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

namespace {

// Goes through the whole text even after a mismatch, so that the time taken does not depend on
// where the first difference is; only a differing length returns at once.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A whole number in 0..2^53 from the page, or nothing.
std::optional<std::uint64_t> js_count(JSCValue* object, const char* name) {
    JsValueRef v(jsc_value_object_get_property(object, name));
    if (!v || !jsc_value_is_number(v.get())) return std::nullopt;
    double d = jsc_value_to_double(v.get());
    // Up to 2^53 a double holds each whole number exactly. The range is tested before the cast,
    // which is undefined for a value that does not fit; NaN fails the first comparison, and 1.5
    // fails the floor test.
    if (d >= 0 && d <= 9007199254740992.0 && std::floor(d) == d)
        return static_cast<std::uint64_t>(d);
    return std::nullopt;
}

std::optional<std::string> js_text(JSCValue* object, const char* name) {
    JsValueRef v(jsc_value_object_get_property(object, name));
    if (!v || !jsc_value_is_string(v.get())) return std::nullopt;
    TextRef s(jsc_value_to_string(v.get()));
    return std::string(s.get());
}

// A missing property and one that is not a string both read as "", so a message without `op` ends
// in the refused branch of on_message. Where absence has a meaning of its own, js_text is used
// instead.
std::string js_property(JSCValue* object, const char* name) {
    return js_text(object, name).value_or(std::string());
}

// `bytes_member`: the member of a successful answer's value, Base64 text, that the page takes as
// the bytes themselves (see replies.hpp); empty when none.
class ResponderImpl final : public Responder {
public:
    ResponderImpl(std::weak_ptr<Replies> replies, std::uint64_t reply_id, std::string command,
                  std::string bytes_member)
        : replies_(std::move(replies)),
          reply_id_(reply_id),
          command_(std::move(command)),
          bytes_member_(std::move(bytes_member)) {}
    // A promise that is never settled would hang the page's caller for good.
    ~ResponderImpl() override {
        // Reached when the last owner lets the responder go. After an answer `done_` is set and
        // the error text is not even built.
        if (!done_.load())
            finish(false,
                   nlohmann::ordered_json("Command " + command_ + " ended without an answer"));
    }
    void resolve(nlohmann::ordered_json value) override { finish(true, std::move(value)); }
    void resolve_text(std::string json_text, std::vector<std::size_t> pieces) override {
        if (done_.exchange(true)) return;
        auto replies = replies_.lock();
        if (!replies) return;
        constexpr std::string_view PREFIX = R"({"ok":true,"value":)";
        // In place where the text has room: a listing's text is not copied again.
        json_text.insert(0, PREFIX);
        json_text += '}';
        // The offsets were counted in the caller's text, which now starts 19 characters later: a
        // piece at 100 is at 119 in the envelope.
        for (auto& at : pieces) at += PREFIX.size();
        replies->answer(reply_id_, std::move(json_text), std::move(pieces));
    }
    void reject(nlohmann::ordered_json error) override { finish(false, std::move(error)); }

private:
    void finish(bool ok, nlohmann::ordered_json value) {
        if (done_.exchange(true)) return;
        auto replies = replies_.lock();
        if (!replies) return;
        // Decoded here, off the window thread: the page gets the bytes without a Base64 round,
        // which took it longer than the read for a file's 2 MiB preview.
        std::optional<std::string> bytes;
        // Only a successful object answer whose member is text of at least BESIDE_FROM_BYTES is
        // split. A shorter text stays in the JSON as Base64, and so does one that fails to decode,
        // since the member is erased only after the decode has succeeded.
        if (ok && !bytes_member_.empty() && value.is_object()) {
            auto it = value.find(bytes_member_);
            if (it != value.end() && it->is_string() &&
                it->get_ref<const std::string&>().size() >= Replies::BESIDE_FROM_BYTES) {
                if (auto raw = core::base64_decode(it->get_ref<const std::string&>())) {
                    bytes = std::move(*raw);
                    value.erase(it);
                }
            }
        }
        nlohmann::ordered_json envelope;
        envelope["ok"] = ok;
        envelope[ok ? "value" : "error"] = std::move(value);
        std::string text = json_text(envelope);
        // Freed here, before the text travels on: a large value is gone by the time the window
        // thread hands the memory back.
        envelope = nullptr;
        if (bytes)
            replies->answer_with_bytes(reply_id_, std::move(text), std::move(*bytes),
                                       bytes_member_);
        else
            replies->answer(reply_id_, std::move(text));
    }

    // Weak, so that a command still running does not keep Replies alive; an answer that comes
    // after it is gone is dropped.
    std::weak_ptr<Replies> replies_;
    std::uint64_t reply_id_;
    std::string command_;
    std::string bytes_member_;
    // Tested and set in one step by exchange, so of several answers, even from different threads,
    // the first goes through and later ones do nothing.
    std::atomic<bool> done_{false};
};

constexpr const char* MESSAGE_HANDLER = "nrv";
constexpr const char* LONG_ARGUMENT_MESSAGE = "nrv-bulk";
constexpr const char* ANSWER_DONE = R"({"ok":true,"value":null})";
constexpr const char* ANSWER_REFUSED = R"({"ok":false,"error":"refused"})";

}  // namespace

// Replies asks for the view through the lambda at the time it needs one, because view() turns null
// once the window is gone. The lambda holds `window` by reference, so the window must outlive the
// bridge.
Bridge::Bridge(InvokeHandler invoke, Channels& channels, std::shared_ptr<Outbox> outbox,
               BridgeWindow& window)
    : invoke_(std::move(invoke)),
      channels_(channels),
      window_(window),
      replies_(std::make_shared<Replies>(std::move(outbox), [&window] { return window.view(); })) {}

Bridge::~Bridge() = default;

void Bridge::install(WebKitUserContentManager* content, std::string key) {
    key_ = std::move(key);
    std::string text = document_start_script(key_);
    const gchar* allow[] = {APP_URI_PATTERN, nullptr};
    UserScriptRef script(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow,
                                                nullptr));
    webkit_user_content_manager_add_script(content, script.get());
    // The detail after "::" must equal MESSAGE_HANDLER. The signal is connected before the handler
    // is registered, so that no message can come in while nobody listens, and after `key_` is set,
    // which on_message compares with.
    g_signal_connect(content, "script-message-with-reply-received::nrv",
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER,
                                                                           nullptr);
}

void Bridge::shut_down() {
    replies_->clear();
}

gboolean Bridge::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self) {
    return static_cast<Bridge*>(self)->on_message(message, reply);
}

gboolean Bridge::on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Only our own page, carrying this launch's key, may talk to the backend.
    WebKitWebView* view = window_.view();
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    // With the window gone there is no view, so `uri` is null and the message is refused. It is
    // known to be an object before a property is read from it.
    if (!uri || !is_app_uri(uri) || !jsc_value_is_object(message) ||
        !same_text(js_property(message, "key"), key_)) {
        // Answered directly, as `replies_` does not hold this reply yet. TRUE tells WebKit that
        // the message was taken, here and at the end.
        webkit_script_message_reply_return_error_message(reply, "refused");
        return TRUE;
    }
    std::string op = js_property(message, "op");
    // Held before the operation runs: the branches below answer by this id, and a command may
    // answer before its handler has even returned.
    std::uint64_t reply_id =
        replies_->hold(reply, message, js_count(message, "answerBeside").value_or(0),
                       js_property(message, "answerBytes"), op == "invoke");
    if (op == "invoke") {
        // A `bulk` number means that part of the arguments travels separately; without a valid
        // one, `args` is the whole argument text.
        if (js_count(message, "bulk"))
            invoke_with_long_argument(message, js_property(message, "cmd"), reply_id);
        else
            start_invocation(js_property(message, "cmd"), js_property(message, "args"), reply_id);
    } else if (op == "drag") {
        window_.start_dragging();
        replies_->finish(reply_id, ANSWER_DONE);
    } else if (op == "ack" || op == "release") {
        auto callback = js_count(message, "channel");
        // A release carries no byte count, so 0 stands in for it and both operations pass the same
        // test below. An "ack" without a valid count is refused.
        auto bytes = op == "ack" ? js_count(message, "bytes") : std::optional<std::uint64_t>(0);
        // Callback ids have 32 bits, and the casts below would cut a larger number down to another
        // channel's id: 4294967297 would become 1.
        if (callback && *callback <= 0xffffffffu && bytes) {
            if (op == "ack")
                channels_.acknowledge(static_cast<std::uint32_t>(*callback), *bytes);
            else
                channels_.release(static_cast<std::uint32_t>(*callback));
            replies_->finish(reply_id, ANSWER_DONE);
        } else {
            replies_->finish(reply_id, ANSWER_REFUSED);
        }
    } else if (op == "maximize") {
        window_.toggle_maximize();
        replies_->finish(reply_id, ANSWER_DONE);
    } else {
        replies_->finish(reply_id, ANSWER_REFUSED);
    }
    return TRUE;
}

// An invocation whose argument text, or the bytes of one argument, came or comes beside it
// under the number it names.
void Bridge::invoke_with_long_argument(JSCValue* message, std::string command,
                                       std::uint64_t reply_id) {
    // Read without a test: the caller must have found a valid `bulk` number first, as on_message
    // does.
    std::uint64_t id = *js_count(message, "bulk");
    // `bytesFor` is read with js_text so that its absence stays visible: start_with_payload
    // decides by it what the payload is.
    LongArguments::Waiting waiting{std::move(command), reply_id, js_text(message, "bytesFor"),
                                   js_property(message, "args")};
    // The payload may have come first and is then used at once. Otherwise the invocation waits
    // under its number for on_long_argument, and is refused if wait() does not take it.
    if (auto payload = long_arguments_.claim(id)) {
        start_with_payload(std::move(waiting), std::move(*payload));
        return;
    }
    if (!long_arguments_.wait(id, std::move(waiting))) replies_->finish(reply_id, ANSWER_REFUSED);
}

// Without `bytes_for` the payload is the complete argument text and `waiting.args` is not used.
// With it, `args` is the argument text and the payload holds the raw bytes of the one argument it
// names.
void Bridge::start_with_payload(LongArguments::Waiting waiting, std::string payload) {
    if (!waiting.bytes_for) {
        start_invocation(std::move(waiting.command), std::move(payload), waiting.reply_id);
        return;
    }
    start_invocation(std::move(waiting.command), std::move(waiting.args), waiting.reply_id,
                     ArgumentBytes{std::move(*waiting.bytes_for), std::move(payload)});
}

// The bridge is the handler's user data, so it must be alive whenever `view` can still receive a
// message.
void Bridge::watch(WebKitWebView* view) {
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
}

gboolean Bridge::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    return static_cast<Bridge*>(self)->on_long_argument(message);
}

gboolean Bridge::on_long_argument(WebKitUserMessage* message) {
    // A message under another name is left to other handlers. One under this name counts as
    // handled from here on, even when its content is not used.
    if (std::string_view(webkit_user_message_get_name(message)) != LONG_ARGUMENT_MESSAGE)
        return FALSE;
    WebKitWebView* view = window_.view();
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    // The type is checked before g_variant_get, which requires the value to match its format: two
    // unsigned 64-bit numbers, the argument's number and its announced size.
    if (!uri || !is_app_uri(uri) || !params ||
        !g_variant_is_of_type(params, G_VARIANT_TYPE("(tt)")) || !fds ||
        g_unix_fd_list_get_length(fds) != 1)
        return TRUE;
    guint64 id = 0, announced = 0;
    g_variant_get(params, "(tt)", &id, &announced);
    // g_unix_fd_list_get returns a duplicate that belongs to the caller, so it goes straight into
    // a MemoryFile.
    MemoryFile file(g_unix_fd_list_get(fds, 0, nullptr));
    auto text = read_sealed_memory_file(file.get(), announced, ARGUMENT_BESIDE_MAX_BYTES);
    if (!text) {
        // Its invocation is refused, now or when it comes, rather than left waiting.
        const std::string why =
            "The argument beside the message was refused: its memory file is " + text.error();
        std::fprintf(stderr, "norvane: %s\n", why.c_str());
        if (auto waiting = long_arguments_.refused(id))
            replies_->finish(waiting->reply_id,
                             json_text(nlohmann::ordered_json{{"ok", false}, {"error", why}}));
        return TRUE;
    }
    // Gives back a pair only when the invocation was already waiting; otherwise
    // invoke_with_long_argument claims the text later.
    if (auto ready = long_arguments_.arrived(id, std::move(*text)))
        start_with_payload(std::move(ready->first), std::move(ready->second));
    return TRUE;
}

void Bridge::page_begun() {
    replies_->hand_count(window_.view());
}

void Bridge::page_gone() {
    // These invocations have not started, so no responder exists that would answer for them; their
    // held replies are settled here.
    for (auto& waiting : long_arguments_.clear())
        replies_->finish(waiting.reply_id, ANSWER_REFUSED);
}

// Both the invocation and this function own the responder. A handler that returns true takes over
// the duty to answer; if it drops the responder instead, the destructor answers with an error.
void Bridge::start_invocation(std::string command, std::string args, std::uint64_t reply_id,
                              std::optional<ArgumentBytes> bytes) {
    auto responder = std::make_shared<ResponderImpl>(replies_, reply_id, command,
                                                     replies_->bytes_member(reply_id));
    // `command` is copied rather than moved, because the error texts below still need it after the
    // invocation has been given away.
    Invocation invocation{command, std::move(args), std::string(MAIN_WINDOW_LABEL), responder,
                          std::move(bytes)};
    bool handled = false;
    try {
        // An empty `invoke_` counts as not handled, so the page is told that the command was not
        // found.
        handled = invoke_ && invoke_(std::move(invocation));
    } catch (const std::exception& e) {
        // Does nothing if the handler had already answered before it threw.
        responder->reject(
            nlohmann::ordered_json(std::string("Command ") + command + " failed: " + e.what()));
        return;
    }
    if (!handled) responder->reject(nlohmann::ordered_json(command_not_found_text(command)));
}

}  // namespace nrv::shell
