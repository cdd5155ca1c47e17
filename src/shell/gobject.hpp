#pragma once
// Owning holders for the GLib, GObject, JavaScriptCore and WebKit references the shell takes:
// each gives back its one reference when it goes, on every path, so no early return forgets an
// unref. A holder adopts a reference the caller already owns (what a *_new, *_ref or *_finish
// call returned); `shared()` takes a new one on an object someone else owns.
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace nrv::shell {

template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* p) const {
        if (p) Release(p);
    }
};

template <typename T>
using ObjectRef = std::unique_ptr<T, Releaser<&g_object_unref>>;

// A new reference on an object the caller does not own.
template <typename T>
ObjectRef<T> shared(T* object) {
    return ObjectRef<T>(static_cast<T*>(g_object_ref(object)));
}

using JsValueRef = ObjectRef<JSCValue>;
using JsContextRef = ObjectRef<JSCContext>;
using ScriptReplyRef =
    std::unique_ptr<WebKitScriptMessageReply, Releaser<&webkit_script_message_reply_unref>>;
using UserScriptRef = std::unique_ptr<WebKitUserScript, Releaser<&webkit_user_script_unref>>;
using ApplicationInfoRef =
    std::unique_ptr<WebKitApplicationInfo, Releaser<&webkit_application_info_unref>>;
using BytesRef = std::unique_ptr<GBytes, Releaser<&g_bytes_unref>>;
using ErrorRef = std::unique_ptr<GError, Releaser<&g_error_free>>;
using TextRef = std::unique_ptr<gchar, Releaser<&g_free>>;

}  // namespace nrv::shell
