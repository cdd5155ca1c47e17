#include "shell/replies.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <gio/gunixfdlist.h>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/memory.hpp"
#include "shell/memory_file.hpp"
#include "shell/outbox.hpp"

namespace nrv::shell {

namespace {

constexpr const char* ANSWER_MESSAGE = "nrv-answer";
constexpr const char* COUNT_MESSAGE = "nrv-answer-count";
constexpr const char* ANSWER_LOST = R"({"ok":false,"error":"The answer could not reach the page"})";

// The answer as a reply carries it: the bytes back in their member as Base64 text.
std::string with_member(std::string_view envelope, std::string_view bytes,
                        const std::string& member) {
    auto value = nlohmann::ordered_json::parse(envelope, nullptr, false);
    if (value.is_discarded() || !value.is_object() || !value["value"].is_object())
        return ANSWER_LOST;
    value["value"][member] = core::base64_encode(bytes);
    return json_text(value);
}

}  // namespace

struct Replies::Sending {
    std::weak_ptr<Replies> replies;
    Held held;
    std::uint64_t id;
    std::shared_ptr<MemoryFile> file;
    std::size_t size;
    Tail tail;
};

Replies::Replies(std::shared_ptr<Outbox> outbox, std::function<WebKitWebView*()> view)
    : outbox_(std::move(outbox)),
      view_(std::move(view)),
      window_thread_(std::this_thread::get_id()),
      count_(std::make_shared<SentCount>()) {
    count_->file = CountFile::create(COUNT_MESSAGE);
    // Without it the page never learns that an answer is on its way; nothing else needs it.
    if (!count_->file)
        std::fprintf(stderr, "norvane: no count of answers for the page: %s\n",
                     std::strerror(errno));
}

std::uint64_t Replies::hold(WebKitScriptMessageReply* reply, JSCValue* message,
                            std::uint64_t beside, std::string bytes_member, bool counted) {
    std::uint64_t id = next_++;
    pending_.emplace(id, Held{shared(jsc_value_get_context(message)),
                              ScriptReplyRef(webkit_script_message_reply_ref(reply)), beside,
                              std::move(bytes_member), counted ? count_ : nullptr});
    return id;
}

void Replies::hand_count(WebKitWebView* view) {
    if (!view || !count_->file) return;
    // The message takes a descriptor of its own.
    int fd = ::fcntl(count_->file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(COUNT_MESSAGE, nullptr, fds);
    g_object_unref(fds);
    webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
}

std::string Replies::bytes_member(std::uint64_t id) const {
    auto it = pending_.find(id);
    // Only an answer that may go beside takes its bytes apart.
    return it == pending_.end() || !it->second.beside ? std::string() : it->second.bytes_member;
}

void Replies::return_text(const Held& held, const std::string& text) {
    // Counted before it goes: the page that takes the answer finds it counted.
    if (held.count) held.count->bump();
    JsValueRef value(jsc_value_new_string(held.context.get(), text.c_str()));
    webkit_script_message_reply_return_value(held.reply.get(), value.get());
}

void Replies::return_file(const Held& held, const MemoryFile& file, std::size_t size,
                          const Tail& tail) {
    auto text = read_sealed_memory_file(file.get(), size, size);
    if (!text) {
        return_text(held, ANSWER_LOST);
        return;
    }
    if (tail.text_end >= size) {
        return_text(held, *text);
        return;
    }
    const std::string_view all(*text);
    return_text(held,
                with_member(all.substr(0, tail.text_end), all.substr(tail.text_end), tail.member));
}

void Replies::finish(std::uint64_t id, const std::string& envelope) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Held held = std::move(it->second);
    pending_.erase(it);
    return_text(held, envelope);
}

void Replies::run_on_window_thread(std::function<void()> fn) {
    if (std::this_thread::get_id() == window_thread_)
        fn();
    else
        outbox_->post(std::move(fn));
}

void Replies::answer(std::uint64_t id, std::string envelope, std::vector<std::size_t> pieces) {
    std::weak_ptr<Replies> weak = weak_from_this();
    if (envelope.size() >= BESIDE_FROM_BYTES && envelope.size() <= ANSWER_BESIDE_MAX_BYTES) {
        auto file = std::make_shared<MemoryFile>(
            sealed_memory_file(ANSWER_MESSAGE, envelope.data(), envelope.size()));
        if (*file) {
            const std::size_t size = envelope.size();
            // Gone before the window thread hands the memory back.
            { std::string gone = std::move(envelope); }
            run_on_window_thread([weak, id, file, size, pieces = std::move(pieces)] {
                if (auto self = weak.lock()) self->finish_large(id, file, size, pieces, {size, {}});
            });
            // What the answer took is free by now (its text above, the records it was made
            // from before it came here), in the arena of the thread that made it, which would
            // keep it. Off the window thread: walking every arena takes a while.
            if (size >= LARGE_ANSWER_BYTES)
                std::thread([] { core::release_free_memory(); }).detach();
            return;
        }
    }
    run_on_window_thread([weak, id, envelope = std::move(envelope)] {
        if (auto self = weak.lock()) self->finish(id, envelope);
    });
}

void Replies::answer_with_bytes(std::uint64_t id, std::string envelope, std::string bytes,
                                std::string member) {
    std::weak_ptr<Replies> weak = weak_from_this();
    const std::size_t size = envelope.size() + bytes.size();
    if (size <= ANSWER_BESIDE_MAX_BYTES) {
        const std::size_t text_end = envelope.size();
        auto file =
            std::make_shared<MemoryFile>(sealed_memory_file(ANSWER_MESSAGE, envelope, bytes));
        if (*file) {
            { std::string gone = std::move(envelope); }
            { std::string gone = std::move(bytes); }
            run_on_window_thread([weak, id, file, size, text_end, member = std::move(member)] {
                if (auto self = weak.lock())
                    self->finish_large(id, file, size, {}, {text_end, member});
            });
            if (size >= LARGE_ANSWER_BYTES)
                std::thread([] { core::release_free_memory(); }).detach();
            return;
        }
    }
    answer(id, with_member(envelope, bytes, member));
}

void Replies::finish_large(std::uint64_t id, std::shared_ptr<MemoryFile> file, std::size_t size,
                           const std::vector<std::size_t>& pieces, Tail tail) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Held held = std::move(it->second);
    pending_.erase(it);
    WebKitWebView* view = held.beside ? view_() : nullptr;
    // The message takes a descriptor of its own; ours stays for the reply should it fail.
    int fd = view ? ::fcntl(file->get(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        return_file(held, *file, size, tail);
        return;
    }
    // Counted as it goes, not once its reply follows: the extension takes it in the page's
    // event loop.
    if (held.count) {
        held.count->bump();
        held.count = nullptr;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
    std::vector<guint64> offsets(pieces.begin(), pieces.end());
    GVariant* at = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, offsets.data(), offsets.size(),
                                             sizeof(guint64));
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        ANSWER_MESSAGE,
        g_variant_new("(tttt@at)", id, held.beside, static_cast<guint64>(size),
                      static_cast<guint64>(tail.text_end), at),
        fds);
    g_object_unref(fds);
    auto* sending =
        new Sending{weak_from_this(), std::move(held), id, std::move(file), size, std::move(tail)};
    webkit_web_view_send_message_to_page(view, message, nullptr, &Replies::on_sent, sending);
}

void Replies::on_sent(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Sending> sending(static_cast<Sending*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
    ErrorRef failure(error);
    // The extension answers an empty text once the page has the answer, else why it has not.
    std::string why = error ? error->message : "the page extension gave no answer";
    if (reply) {
        GVariant* params = webkit_user_message_get_parameters(reply);
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
            why = g_variant_get_string(params, nullptr);
        g_object_unref(reply);
    }
    if (why.empty()) {
        return_text(sending->held, R"({"beside":)" + std::to_string(sending->id) + "}");
        return;
    }
    std::fprintf(stderr, "norvane: an answer did not go beside its reply (%s); it goes inside\n",
                 why.c_str());
    return_file(sending->held, *sending->file, sending->size, sending->tail);
}

}  // namespace nrv::shell
