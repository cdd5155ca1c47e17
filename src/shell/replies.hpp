#pragma once
// The replies the page waits for, by reply id, and how an answer reaches one. Answers may come
// from any thread; they reach the page on the window thread.
//
// A reply carries a long string slowly: the page took seconds to receive a listing of a hundred
// thousand entries (12.7 MB of JSON) as one. An answer of BESIDE_FROM_BYTES or more is written
// into a sealed memory file on the thread that made it, and the window sends that to the page
// extension in a user message named "nrv-answer" with the reply's number, the page's own
// number for such answers, the answer's size and the offsets of the pieces the page may read it
// in (none: at once); once the extension has handed the bytes to the page, the reply itself only
// names them: {"beside": <reply number>}. Where that cannot be (the page takes no answers
// beside, the message fails, the extension refuses the file), the reply carries the whole
// answer as before and the window says why on its standard error.
//
// An invocation may name a member of its answer's value that holds the Base64 text of bytes (a
// file's read): the page takes such bytes as they are rather than as text it decodes again. The
// value then goes without that member, and the raw bytes follow its text in the memory file; the
// message gives the offset where they start, and the page puts them in the member as a
// Uint8Array. An answer that cannot go beside carries the member's Base64 text as before.
//
// The window counts the answers to invocations it has sent the page in a memory file (see
// CountFile in memory_file.hpp) that it hands the page extension on every new document, and the
// page reads the count there, its main thread busy or not: while the count is ahead of the
// answers the page has taken, an answer is on its way, and the page's long work gives the page's
// event loop back (the panes' feeder ends its slice) so that the answer is taken at once. The
// page only reads the file; the window only writes it.
//
// Every command's answer goes this way by its size alone, whichever way the command answers
// (Responder::resolve with a value, Responder::resolve_text with a value already written as
// JSON text and, for an array, the offsets of its pieces); the page's caller receives the value
// as from any other reply.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/gobject.hpp"
#include "shell/memory_file.hpp"

namespace nrv::shell {

class Outbox;

// The answers sent, and where the page reads their number; window thread.
struct SentCount {
    CountFile file;
    std::uint64_t sent = 0;
    void bump() {
        if (file) file.store(++sent);
    }
};

class Replies final : public std::enable_shared_from_this<Replies> {
public:
    static constexpr std::size_t BESIDE_FROM_BYTES = 65536;
    // From this size on, an answer counts as large work: the memory it took goes back.
    static constexpr std::size_t LARGE_ANSWER_BYTES = 1 << 20;

    // `view` is the page's view, or null once it is gone. Made on the window thread.
    Replies(std::shared_ptr<Outbox> outbox, std::function<WebKitWebView*()> view);

    // --- window thread
    // `beside`: the page's number for answers beside their replies; 0 when it takes none.
    // `bytes_member`: the member of the answer's value the page takes as bytes, or empty.
    // `counted`: the answer counts among those the page learns are on their way (an
    // invocation's).
    std::uint64_t hold(WebKitScriptMessageReply* reply, JSCValue* message, std::uint64_t beside,
                       std::string bytes_member = {}, bool counted = false);
    // Hands the page extension of `view` the count of answers sent, for the document just begun.
    void hand_count(WebKitWebView* view);
    // The member the held reply `id` takes as bytes; empty when none or the reply is gone.
    std::string bytes_member(std::uint64_t id) const;
    // Answers with `envelope` as the reply's text.
    void finish(std::uint64_t id, const std::string& envelope);
    void clear() { pending_.clear(); }

    // --- any thread
    // The whole answer, {"ok": ..., "value" or "error": ...}, as JSON text; `pieces` as the
    // responder's, offsets in the envelope.
    void answer(std::uint64_t id, std::string envelope, std::vector<std::size_t> pieces = {});
    // A successful answer whose value, in `envelope`, lacks `member`: `bytes` are its bytes.
    void answer_with_bytes(std::uint64_t id, std::string envelope, std::string bytes,
                           std::string member);

private:
    // The answer is made as a value of the script context the message came from.
    struct Held {
        JsContextRef context;
        ScriptReplyRef reply;
        std::uint64_t beside = 0;
        std::string bytes_member;
        // Of the answers sent, counted where the page can read it; null when not counted.
        std::shared_ptr<SentCount> count;
    };
    // Where the answer's text ends in its memory file and which member the bytes after it fill.
    struct Tail {
        std::size_t text_end = 0;
        std::string member;
    };
    struct Sending;

    void run_on_window_thread(std::function<void()> fn);
    void finish_large(std::uint64_t id, std::shared_ptr<MemoryFile> file, std::size_t size,
                      const std::vector<std::size_t>& pieces, Tail tail);
    static void on_sent(GObject* view, GAsyncResult* result, gpointer sending);
    static void return_text(const Held& held, const std::string& text);
    static void return_file(const Held& held, const MemoryFile& file, std::size_t size,
                            const Tail& tail);

    std::shared_ptr<Outbox> outbox_;
    std::function<WebKitWebView*()> view_;
    std::thread::id window_thread_;
    std::unordered_map<std::uint64_t, Held> pending_;
    std::shared_ptr<SentCount> count_;
    std::uint64_t next_ = 1;
};

}  // namespace nrv::shell
