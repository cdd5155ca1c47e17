// Runs inside the web process: the page's way to hand the window shell a long argument text or
// the bytes of an argument, and the window's way to hand the page a long answer.
//
// A script message carries a long string slowly (about 30 ms for the 1.4 MB of a 1 MiB upload
// chunk in Base64 here: the message port copies it character by character, through shared
// memory it maps afresh, in both processes). This module gives our own page one function,
// `__NRV_BULK__(bytes)`, that writes the bytes of a Uint8Array into a sealed memory file and
// sends its descriptor to the view in a user message named "nrv-bulk" with a number and the
// number of bytes (the view checks the file against them before it reads it); the page's
// shell object then names that number in its keyed invocation message. The function exists
// only in the main frame of an nrv://app document, and what it sends counts for nothing until
// an invocation carrying this launch's key claims it (see bridge.cpp).
//
// The other way, an answer of many megabytes (a listing of a hundred thousand entries) took
// the page seconds to receive as a reply. The view sends such an answer in a sealed memory file
// in a user message named "nrv-answer" with the number of its reply, the document's own number
// for such answers, its size, where its text ends (raw bytes of the answer may follow it) and the
// offsets of its pieces, before the reply itself; this module checks the file (sealed, of the
// size announced, see memory_file.hpp), hands the bytes of its text (Uint8Arrays of at most a
// megabyte each, in order), its raw bytes (a Uint8Array, or null) and the offsets of its pieces
// in the text (a Float64Array) to the function the page's shell object gave
// `__NRV_ANSWERS__(receiver)` at the start of the document, as receiver(reply, number, chunks,
// raw, pieces), then tells the view whether it did or what stood in the way (see replies.hpp).
//
// The window counts the answers to the page's invocations it has sent, in a memory file it
// hands over in a user message named "nrv-answer-count" at the start of every document (see
// replies.hpp): this module maps it for reading, once checked, and gives the page
// `__NRV_ANSWERS_SENT__()`, that count (-1 while there is none), which the page compares with
// the answers it has taken while its main thread is busy.
//
// The window's deliveries (channel messages, a terminal's output among them, and window events)
// come in user messages named "nrv-deliver" (see outbox.hpp): the text of the batch's elements,
// and the bytes of its bytes elements, which this module hands the function the page's shell
// object gave `__NRV_DELIVERIES__(receiver)` as receiver(text, arrays), one Uint8Array each.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/memory_file.hpp"

namespace {

constexpr const char* APP_ORIGIN = "nrv://app/";
constexpr const char* FUNCTION_NAME = "__NRV_BULK__";
constexpr const char* MESSAGE_NAME = "nrv-bulk";
constexpr const char* ANSWERS_FUNCTION_NAME = "__NRV_ANSWERS__";
constexpr const char* ANSWER_MESSAGE_NAME = "nrv-answer";
// The receiver of the page's current document, kept on its web page.
constexpr const char* RECEIVER_KEY = "nrv-answer-receiver";
constexpr const char* WAITING_KEY = "nrv-answer-waiting";
constexpr const char* DELIVERIES_FUNCTION_NAME = "__NRV_DELIVERIES__";
// Must match the window's (outbox.hpp).
constexpr const char* DELIVERY_MESSAGE_NAME = "nrv-deliver";
constexpr const char* DELIVERY_RECEIVER_KEY = "nrv-delivery-receiver";
constexpr const char* COUNT_MESSAGE_NAME = "nrv-answer-count";
constexpr const char* COUNT_FUNCTION_NAME = "__NRV_ANSWERS_SENT__";
constexpr const char* COUNT_KEY = "nrv-answer-count";

// The page the function sends for, held weakly: a script may outlive its page's object.
struct Page {
    GWeakRef page;
    std::uint64_t next;
    Page(WebKitWebPage* p, std::uint64_t first) : next(first) { g_weak_ref_init(&page, p); }
    ~Page() { g_weak_ref_clear(&page); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
};

// __NRV_BULK__(Uint8Array) -> the number the invocation names.
double send_bulk(JSCValue* bytes, gpointer data) {
    auto* page = static_cast<Page*>(data);
    JSCContext* context = jsc_value_get_context(bytes);
    if (!jsc_value_is_typed_array(bytes) ||
        jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8) {
        jsc_context_throw(context, "bulk bytes must be a Uint8Array");
        return 0;
    }
    auto* web_page = static_cast<WebKitWebPage*>(g_weak_ref_get(&page->page));
    if (!web_page) {
        jsc_context_throw(context, "bulk bytes have no page to go to");
        return 0;
    }
    gsize length = 0;
    const auto* start = static_cast<const char*>(jsc_value_typed_array_get_data(bytes, &length));
    nrv::shell::MemoryFile file = nrv::shell::sealed_memory_file(MESSAGE_NAME, start, length);
    if (!file) {
        g_object_unref(web_page);
        jsc_context_throw(
            context,
            (std::string("bulk bytes could not be staged: ") + std::strerror(errno)).c_str());
        return 0;
    }
    int fd = file.release();
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
    const std::uint64_t id = page->next++;
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        MESSAGE_NAME, g_variant_new("(tt)", id, static_cast<guint64>(length)), fds);
    g_object_unref(fds);
    webkit_web_page_send_message_to_view(web_page, message, nullptr, nullptr, nullptr);
    g_object_unref(web_page);
    return static_cast<double>(id);
}

// Keeps a function of the document on its web page, under the key.
void keep_on_page(Page* page, const char* key, JSCValue* function) {
    auto* web_page = static_cast<WebKitWebPage*>(g_weak_ref_get(&page->page));
    if (!web_page) return;
    g_object_set_data_full(G_OBJECT(web_page), key, g_object_ref(function), g_object_unref);
    g_object_unref(web_page);
}

// __NRV_ANSWERS__(receiver, waiting): the function that takes the answers of this document, and
// the one that tells whether it waits for any answer.
void take_receiver(JSCValue* receiver, JSCValue* waiting, gpointer data) {
    if (!jsc_value_is_function(receiver) || !jsc_value_is_function(waiting)) {
        jsc_context_throw(jsc_value_get_context(receiver), "the receivers must be functions");
        return;
    }
    keep_on_page(static_cast<Page*>(data), RECEIVER_KEY, receiver);
    keep_on_page(static_cast<Page*>(data), WAITING_KEY, waiting);
}

// Whether the page's document waits for an answer of the view.
bool page_waits(WebKitWebPage* web_page) {
    auto* waiting = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(web_page), WAITING_KEY));
    if (!waiting) return false;
    JSCValue* result = jsc_value_function_call(waiting, G_TYPE_NONE);
    const bool waits = result && jsc_value_to_boolean(result);
    if (result) g_object_unref(result);
    jsc_context_clear_exception(jsc_value_get_context(waiting));
    return waits;
}

// __NRV_DELIVERIES__(receiver): the function that takes the deliveries of this document.
void take_delivery_receiver(JSCValue* receiver, gpointer data) {
    if (!jsc_value_is_function(receiver)) {
        jsc_context_throw(jsc_value_get_context(receiver), "the receiver must be a function");
        return;
    }
    keep_on_page(static_cast<Page*>(data), DELIVERY_RECEIVER_KEY, receiver);
}

// The batch in the message, handed to the document's receiver; what stood in the way when it
// could not be.
std::string deliver_batch(WebKitWebPage* web_page, WebKitUserMessage* message) {
    auto* receiver =
        static_cast<JSCValue*>(g_object_get_data(G_OBJECT(web_page), DELIVERY_RECEIVER_KEY));
    if (!receiver) return "the page takes no deliveries";
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sayat)")))
        return "the message is not a delivery";
    GVariant* text = g_variant_get_child_value(params, 0);
    GVariant* blob = g_variant_get_child_value(params, 1);
    GVariant* sizes = g_variant_get_child_value(params, 2);
    gsize blob_size = 0, count = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(blob, &blob_size, 1));
    const auto* lengths =
        static_cast<const guint64*>(g_variant_get_fixed_array(sizes, &count, sizeof(guint64)));
    guint64 total = 0;
    for (gsize i = 0; i < count && total <= blob_size; ++i) total += lengths[i];
    std::string failure;
    if (total != blob_size) failure = "its lengths do not add up to its bytes";
    JSCContext* context = jsc_value_get_context(receiver);
    GPtrArray* arrays = g_ptr_array_new_with_free_func(g_object_unref);
    for (gsize i = 0, at = 0; failure.empty() && i < count; at += lengths[i], ++i) {
        JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, lengths[i]);
        gsize length = 0;
        void* data = array ? jsc_value_typed_array_get_data(array, &length) : nullptr;
        if (!array || length != lengths[i] || (!data && length)) {
            failure = "the page has no room for its " + std::to_string(blob_size) + " bytes";
            if (array) g_object_unref(array);
            break;
        }
        if (length) std::memcpy(data, bytes + at, length);
        g_ptr_array_add(arrays, array);
    }
    if (failure.empty()) {
        JSCValue* list = jsc_value_new_array_from_garray(context, arrays);
        JSCValue* items = jsc_value_new_string(context, g_variant_get_string(text, nullptr));
        JSCValue* result = jsc_value_function_call(receiver, JSC_TYPE_VALUE, items, JSC_TYPE_VALUE,
                                                   list, G_TYPE_NONE);
        if (result) g_object_unref(result);
        g_object_unref(items);
        g_object_unref(list);
        if (jsc_context_get_exception(context)) failure = "the page's receiver failed";
        jsc_context_clear_exception(context);
    }
    g_ptr_array_unref(arrays);
    g_variant_unref(sizes);
    g_variant_unref(blob);
    g_variant_unref(text);
    return failure;
}

// After a large answer the script heap holds what the page let go of (the listing before, the
// bytes and the pieces read), and with the page idle nothing made the engine collect it: 100 MB
// were still held 15 s after six listings of a hundred thousand entries. Telling the engine that
// much went (JSGarbageCollect) only hastens a collection it may still put off: with the machine
// busy the web process still grew by 200 MB over six quick listings and kept it. So a while after
// the last large answer the page's heap is collected at once; with a listing of a hundred
// thousand entries shown that took 24-98 ms here, and up to 181 ms with the machine busy. While
// the page waits for an answer (the next listing, most likely) the collection waits too, up to
// COLLECT_PUT_OFF times: falling into the next of quick listings, it was the longest stall of
// that listing.
constexpr guint COLLECT_AFTER_SECONDS = 3;
constexpr int COLLECT_PUT_OFF = 3;
constexpr std::size_t COLLECT_FROM_BYTES = 1 << 20;
constexpr const char* COLLECT_KEY = "nrv-answer-collect";

// The engine's synchronous full collection is exported but in no public header; where an engine
// lacks it, the hint serves.
void collect_now(JSGlobalContextRef global) {
    using Collect = void (*)(JSContextRef);
    static const auto collect =
        reinterpret_cast<Collect>(::dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    if (collect)
        collect(global);
    else
        JSGarbageCollect(global);
}

struct Collection {
    GWeakRef page;
    int put_off = 0;
};

gboolean collect_garbage(gpointer data) {
    auto* collection = static_cast<Collection*>(data);
    auto* web_page = static_cast<WebKitWebPage*>(g_weak_ref_get(&collection->page));
    if (!web_page) return G_SOURCE_REMOVE;
    if (collection->put_off < COLLECT_PUT_OFF && page_waits(web_page)) {
        ++collection->put_off;
        g_object_unref(web_page);
        return G_SOURCE_CONTINUE;
    }
    g_object_steal_data(G_OBJECT(web_page), COLLECT_KEY);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef global =
        webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(web_page));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (global) collect_now(global);
    g_object_unref(web_page);
    return G_SOURCE_REMOVE;
}

void collect_garbage_later(WebKitWebPage* web_page) {
    auto* collection = new Collection;
    g_weak_ref_init(&collection->page, web_page);
    const guint source = g_timeout_add_seconds_full(
        G_PRIORITY_LOW, COLLECT_AFTER_SECONDS, collect_garbage, collection, [](gpointer c) {
            auto* collection = static_cast<Collection*>(c);
            g_weak_ref_clear(&collection->page);
            delete collection;
        });
    // A later answer puts it off again; the page's going takes it away.
    g_object_set_data_full(G_OBJECT(web_page), COLLECT_KEY, GUINT_TO_POINTER(source),
                           [](gpointer s) { g_source_remove(GPOINTER_TO_UINT(s)); });
}

// An answer on its way into the page: its memory file's mapping, the arrays its text goes into
// a slice at a time, the one its raw bytes go into, and the message to reply to once they are
// all in.
struct Delivery {
    GWeakRef page;
    WebKitUserMessage* message;
    JSCValue* receiver;
    GPtrArray* chunks;
    JSCValue* raw;
    JSCValue* pieces;
    const char* start;
    std::size_t size;
    std::size_t text_end;
    std::size_t copied = 0;
    std::uint64_t id;
    std::uint64_t number;
    Delivery(WebKitWebPage* p, WebKitUserMessage* m, JSCValue* r, JSCValue* rw, JSCValue* pcs,
             const char* st, std::size_t sz, std::size_t te, std::uint64_t i, std::uint64_t n)
        : message(WEBKIT_USER_MESSAGE(g_object_ref(m))),
          receiver(JSC_VALUE(g_object_ref(r))),
          chunks(g_ptr_array_new_with_free_func(g_object_unref)),
          raw(rw),
          pieces(pcs),
          start(st),
          size(sz),
          text_end(te),
          id(i),
          number(n) {
        g_weak_ref_init(&page, p);
    }
    ~Delivery() {
        if (start) ::munmap(const_cast<char*>(start), size);
        g_ptr_array_unref(chunks);
        if (raw) g_object_unref(raw);
        g_object_unref(pieces);
        g_object_unref(receiver);
        g_object_unref(message);
        g_weak_ref_clear(&page);
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
};

// The bytes go into the page this many at a time, the page's own work running between. Each
// slice of the text is an array of its own, made in its slice's turn: the first touch of fresh
// memory is what costs here (about 3 ms a megabyte on the test machine), and one array for the
// 12.7 MB of a listing of a hundred thousand entries held the page for 40-75 ms in one turn as
// the engine made it and filled it with zeros, with the machine busy. The raw bytes of a read
// stay one array (the page keeps them as they are), made at once and filled a slice at a time.
constexpr std::size_t COPY_SLICE_BYTES = 1 << 20;

void reply(WebKitUserMessage* message, const std::string& failure) {
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(webkit_user_message_get_name(message),
                                                           g_variant_new_string(failure.c_str())));
}

// The bytes are in: the receiver takes them, and the view hears whether it did.
void hand_over(Delivery& delivery) {
    ::munmap(const_cast<char*>(delivery.start), delivery.size);
    delivery.start = nullptr;
    JSCContext* context = jsc_value_get_context(delivery.receiver);
    JSCValue* chunks = jsc_value_new_array_from_garray(context, delivery.chunks);
    JSCValue* raw =
        delivery.raw ? JSC_VALUE(g_object_ref(delivery.raw)) : jsc_value_new_null(context);
    JSCValue* result = jsc_value_function_call(
        delivery.receiver, G_TYPE_DOUBLE, static_cast<double>(delivery.id), G_TYPE_DOUBLE,
        static_cast<double>(delivery.number), JSC_TYPE_VALUE, chunks, JSC_TYPE_VALUE, raw,
        JSC_TYPE_VALUE, delivery.pieces, G_TYPE_NONE);
    if (result) g_object_unref(result);
    g_object_unref(raw);
    g_object_unref(chunks);
    std::string failure;
    if (jsc_context_get_exception(context)) failure = "the page's receiver failed";
    jsc_context_clear_exception(context);
    if (failure.empty() && delivery.size >= COLLECT_FROM_BYTES) {
        if (auto* web_page = static_cast<WebKitWebPage*>(g_weak_ref_get(&delivery.page))) {
            collect_garbage_later(web_page);
            g_object_unref(web_page);
        }
    }
    reply(delivery.message, failure);
}

// Up to one slice more of the bytes into the page; what stood in the way when they could not go.
std::string copy_some(Delivery& delivery) {
    const std::size_t n = std::min(COPY_SLICE_BYTES, delivery.size - delivery.copied);
    if (delivery.copied < delivery.text_end) {
        const std::size_t take = std::min(n, delivery.text_end - delivery.copied);
        JSCContext* context = jsc_value_get_context(delivery.receiver);
        JSCValue* chunk = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, take);
        gsize length = 0;
        void* into = chunk ? jsc_value_typed_array_get_data(chunk, &length) : nullptr;
        if (!into || length != take) {
            if (chunk) g_object_unref(chunk);
            jsc_context_clear_exception(context);
            return "the page has no room for its " + std::to_string(delivery.size) + " bytes";
        }
        std::memcpy(into, delivery.start + delivery.copied, take);
        g_ptr_array_add(delivery.chunks, chunk);
        delivery.copied += take;
        return {};
    }
    gsize length = 0;
    auto* into = static_cast<char*>(jsc_value_typed_array_get_data(delivery.raw, &length));
    if (!into || length != delivery.size - delivery.text_end)
        return "the page's array for the answer went";
    std::memcpy(into + (delivery.copied - delivery.text_end), delivery.start + delivery.copied, n);
    delivery.copied += n;
    return {};
}

// One slice; the last one hands the answer over.
gboolean copy_slice(gpointer data) {
    auto& delivery = *static_cast<Delivery*>(data);
    const std::string failure = copy_some(delivery);
    if (!failure.empty()) {
        reply(delivery.message, failure);
        return G_SOURCE_REMOVE;
    }
    if (delivery.copied < delivery.size) return G_SOURCE_CONTINUE;
    hand_over(delivery);
    return G_SOURCE_REMOVE;
}

// Takes the answer in the message into the page as the bytes of its text, handed to the
// document's receiver; answers what stood in the way when it cannot (and then replies not).
// The page decodes them itself: making a string of them here took 220 ms for the 12 MB of a
// listing of a hundred thousand entries, the page's decoder takes a fraction.
std::string deliver_answer(WebKitWebPage* web_page, WebKitUserMessage* message) {
    auto* receiver = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(web_page), RECEIVER_KEY));
    if (!receiver) return "the page takes no answers beside its replies";
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ttttat)")) || !fds ||
        g_unix_fd_list_get_length(fds) != 1)
        return "the message is not an answer";
    guint64 id = 0, number = 0, announced = 0, text_end = 0;
    GVariant* at = nullptr;
    g_variant_get(params, "(tttt@at)", &id, &number, &announced, &text_end, &at);
    gsize count = 0;
    const auto* offsets =
        static_cast<const guint64*>(g_variant_get_fixed_array(at, &count, sizeof(guint64)));
    // The pieces begin inside the text, each after the one before; the page reads from each to
    // the next.
    bool in_order = text_end <= announced;
    for (gsize i = 0; i < count && in_order; ++i)
        in_order = offsets[i] < text_end && (i == 0 || offsets[i] > offsets[i - 1]);
    if (!in_order) {
        g_variant_unref(at);
        return "its pieces do not lie in order inside it";
    }
    nrv::shell::MemoryFile file(g_unix_fd_list_get(fds, 0, nullptr));
    // Checked before it is mapped: a file its sender could still shrink would kill this process
    // when the mapping is read past its new end.
    auto size = nrv::shell::check_sealed_memory_file(file.get(), announced,
                                                     nrv::shell::ANSWER_BESIDE_MAX_BYTES);
    if (!size) {
        g_variant_unref(at);
        return "its memory file is " + size.error();
    }
    void* start = *size ? ::mmap(nullptr, *size, PROT_READ, MAP_SHARED, file.get(), 0) : nullptr;
    if (start == MAP_FAILED) {
        g_variant_unref(at);
        return std::string("its memory file cannot be mapped: ") + std::strerror(errno);
    }
    file = nrv::shell::MemoryFile();
    JSCContext* context = jsc_value_get_context(receiver);
    JSCValue* pieces = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_FLOAT64, count);
    gsize pieces_length = 0;
    auto* piece_data = static_cast<double*>(
        pieces ? jsc_value_typed_array_get_data(pieces, &pieces_length) : nullptr);
    for (gsize i = 0; piece_data && i < count && i < pieces_length; ++i)
        piece_data[i] = static_cast<double>(offsets[i]);
    g_variant_unref(at);
    // The raw bytes after the text, where the answer has them.
    JSCValue* raw = nullptr;
    gsize raw_length = 0;
    if (text_end < *size) {
        raw = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, *size - text_end);
        if (raw) jsc_value_typed_array_get_data(raw, &raw_length);
    }
    if (!pieces || pieces_length != count ||
        (text_end < *size && (!raw || raw_length != *size - text_end))) {
        if (start) ::munmap(start, *size);
        if (raw) g_object_unref(raw);
        if (pieces) g_object_unref(pieces);
        jsc_context_clear_exception(context);
        return "the page has no room for its " + std::to_string(*size) + " bytes";
    }
    auto* delivery = new Delivery(web_page, message, receiver, raw, pieces,
                                  static_cast<const char*>(start), *size, text_end, id, number);
    if (*size <= COPY_SLICE_BYTES) {
        std::string failure;
        while (failure.empty() && delivery->copied < *size) failure = copy_some(*delivery);
        if (failure.empty()) hand_over(*delivery);
        delete delivery;
        return failure;
    }
    // At the priority of the engine's own script timers and messages, which so run between
    // slices; at a higher one they would wait for the last.
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, copy_slice, delivery,
                    [](gpointer d) { delete static_cast<Delivery*>(d); });
    return {};
}

// The window's count of answers sent, kept on the web page for its documents from now on.
void take_count(WebKitWebPage* web_page, WebKitUserMessage* message) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!fds || g_unix_fd_list_get_length(fds) != 1) return;
    nrv::shell::MemoryFile file(g_unix_fd_list_get(fds, 0, nullptr));
    auto count = nrv::shell::CountFile::map_for_reading(file.get());
    if (!count) {
        g_warning("the count of answers was refused: its memory file is %s", count.error().c_str());
        return;
    }
    g_object_set_data_full(G_OBJECT(web_page), COUNT_KEY,
                           new nrv::shell::CountFile(std::move(*count)),
                           [](gpointer c) { delete static_cast<nrv::shell::CountFile*>(c); });
}

// __NRV_ANSWERS_SENT__() -> the answers the window has sent the page's documents, -1 while
// the page has no count.
double answers_sent(gpointer data) {
    auto* page = static_cast<Page*>(data);
    auto* web_page = static_cast<WebKitWebPage*>(g_weak_ref_get(&page->page));
    if (!web_page) return -1;
    auto* count =
        static_cast<nrv::shell::CountFile*>(g_object_get_data(G_OBJECT(web_page), COUNT_KEY));
    const double sent = count ? static_cast<double>(count->load()) : -1;
    g_object_unref(web_page);
    return sent;
}

// Replies with an empty text when the answer or the batch reached the page, else with why it
// did not.
gboolean on_view_message(WebKitWebPage* web_page, WebKitUserMessage* message, gpointer) {
    const std::string_view name = webkit_user_message_get_name(message);
    if (name == COUNT_MESSAGE_NAME) {
        take_count(web_page, message);
        return TRUE;
    }
    std::string failure;
    if (name == ANSWER_MESSAGE_NAME)
        failure = deliver_answer(web_page, message);
    else if (name == DELIVERY_MESSAGE_NAME)
        failure = deliver_batch(web_page, message);
    else
        return FALSE;
    // An answer handed over in slices replies once its last slice is in.
    if (!failure.empty() || name == DELIVERY_MESSAGE_NAME) reply(message, failure);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* web_page, gpointer) {
    g_signal_connect(web_page, "user-message-received", G_CALLBACK(on_view_message), nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* web_page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    // The receivers of the document before go with it.
    g_object_set_data(G_OBJECT(web_page), RECEIVER_KEY, nullptr);
    g_object_set_data(G_OBJECT(web_page), WAITING_KEY, nullptr);
    g_object_set_data(G_OBJECT(web_page), DELIVERY_RECEIVER_KEY, nullptr);
    const char* uri = webkit_frame_get_uri(frame);
    if (!uri || std::strncmp(uri, APP_ORIGIN, std::strlen(APP_ORIGIN)) != 0) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    // Numbers start at a random point below 2^52: a number the view kept from an earlier web
    // process is not mistaken for a new one, and every number stays exact as a script number.
    std::random_device seed;
    auto* page = new Page(web_page, ((std::uint64_t{seed()} << 20) ^ seed()) & ((1ull << 51) - 1));
    JSCValue* function = jsc_value_new_function(
        context, FUNCTION_NAME, G_CALLBACK(send_bulk), page,
        [](gpointer p) { delete static_cast<Page*>(p); }, G_TYPE_DOUBLE, 1, JSC_TYPE_VALUE);
    jsc_context_set_value(context, FUNCTION_NAME, function);
    g_object_unref(function);
    JSCValue* answers = jsc_value_new_function(
        context, ANSWERS_FUNCTION_NAME, G_CALLBACK(take_receiver), new Page(web_page, 0),
        [](gpointer p) { delete static_cast<Page*>(p); }, G_TYPE_NONE, 2, JSC_TYPE_VALUE,
        JSC_TYPE_VALUE);
    jsc_context_set_value(context, ANSWERS_FUNCTION_NAME, answers);
    g_object_unref(answers);
    JSCValue* deliveries = jsc_value_new_function(
        context, DELIVERIES_FUNCTION_NAME, G_CALLBACK(take_delivery_receiver),
        new Page(web_page, 0), [](gpointer p) { delete static_cast<Page*>(p); }, G_TYPE_NONE, 1,
        JSC_TYPE_VALUE);
    jsc_context_set_value(context, DELIVERIES_FUNCTION_NAME, deliveries);
    g_object_unref(deliveries);
    JSCValue* sent = jsc_value_new_function(
        context, COUNT_FUNCTION_NAME, G_CALLBACK(answers_sent), new Page(web_page, 0),
        [](gpointer p) { delete static_cast<Page*>(p); }, G_TYPE_DOUBLE, 0);
    jsc_context_set_value(context, COUNT_FUNCTION_NAME, sent);
    g_object_unref(sent);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
