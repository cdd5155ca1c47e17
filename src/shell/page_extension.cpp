// Runs inside the web process: the page's way to hand the window shell a long argument text or
// the bytes of an argument.
//
// A script message carries a long string slowly (about 30 ms for the 1.4 MB of a 1 MiB upload
// chunk in Base64 here: the message port copies it character by character, through shared
// memory it maps afresh, in both processes). This module gives our own page one function,
// `__NRV_BULK__(bytes)`, that writes the bytes of a Uint8Array into a sealed memory file and
// sends its descriptor to the view in a user message named "nrv-bulk" with a number; the page's
// shell object then names that number in its keyed invocation message. The function exists
// only in the main frame of an nrv://app document, and what it sends counts for nothing until
// an invocation carrying this launch's key claims it (see bridge.cpp).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr const char* APP_ORIGIN = "nrv://app/";
constexpr const char* FUNCTION_NAME = "__NRV_BULK__";
constexpr const char* MESSAGE_NAME = "nrv-bulk";

// The page the function sends for, held weakly: a script may outlive its page's object.
struct Page {
    GWeakRef page;
    std::uint64_t next;
    Page(WebKitWebPage* p, std::uint64_t first) : next(first) { g_weak_ref_init(&page, p); }
    ~Page() { g_weak_ref_clear(&page); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
};

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A memory file holding the bytes, sealed so the receiver reads exactly what was written.
int memory_file(const char* data, std::size_t size) {
    int fd = ::memfd_create("nrv-bulk", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (!write_all(fd, data, size) ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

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
    int fd = memory_file(start, length);
    if (fd < 0) {
        g_object_unref(web_page);
        jsc_context_throw(
            context,
            (std::string("bulk bytes could not be staged: ") + std::strerror(errno)).c_str());
        return 0;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
    const std::uint64_t id = page->next++;
    WebKitUserMessage* message =
        webkit_user_message_new_with_fd_list(MESSAGE_NAME, g_variant_new("(t)", id), fds);
    g_object_unref(fds);
    webkit_web_page_send_message_to_view(web_page, message, nullptr, nullptr, nullptr);
    g_object_unref(web_page);
    return static_cast<double>(id);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* web_page, WebKitFrame* frame,
                              gpointer) {
    const char* uri = webkit_frame_get_uri(frame);
    if (!webkit_frame_is_main_frame(frame) || !uri ||
        std::strncmp(uri, APP_ORIGIN, std::strlen(APP_ORIGIN)) != 0)
        return;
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
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
