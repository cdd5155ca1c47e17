/*
 * Turns GTK drag signals for files over the web view into named events with JSON payloads. The
 * first motion of a drag asks for its file list, and the answer arrives later in on_data, which
 * reports the entry; further motions report the position with the stored paths. A drop asks for
 * the list again, and dropping_ tells on_data which request it is answering. Drags without files,
 * or from within this application, are left to the view.
 */
#include "shell/file_drop.hpp"

#include <cmath>
#include <utility>

namespace nrv::shell {

namespace {

GdkAtom uri_list_atom() {
    return gdk_atom_intern_static_string("text/uri-list");
}

// Local paths of a file list; anything that is not a file: URI is left out.
nlohmann::json paths_of(GtkSelectionData* data) {
    auto out = nlohmann::json::array();
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return out;
    for (gchar** u = uris; *u; ++u) {
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (!path) continue;
        out.push_back(std::string(path));
        g_free(path);
    }
    g_strfreev(uris);
    return out;
}

}  // namespace

FileDrops::FileDrops(WebKitWebView* view, FileDropEmit emit)
    : view_(GTK_WIDGET(view)), emit_(std::move(emit)) {
    // Connected before the view's own handlers run: a handled motion or drop stops them.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_data), this);
}

FileDrops::~FileDrops() {
    // Finds all four handlers by the `this` given as their data, so none can run on a destroyed
    // object.
    g_signal_handlers_disconnect_by_data(view_, this);
}

bool FileDrops::carries_files(GdkDragContext* ctx) const {
    // A drag that starts in this window (a link or a picture of the page) stays the page's.
    if (gtk_drag_get_source_widget(ctx)) return false;
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
}

nlohmann::json FileDrops::position(gint x, gint y) const {
    // Widget coordinates become device pixels: x = 100 at scale 2 gives 200.
    double s = gtk_widget_get_scale_factor(view_);
    return {{"x", std::lround(x * s)}, {"y", std::lround(y * s)}};
}

gboolean FileDrops::on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time,
                              gpointer self) {
    auto* d = static_cast<FileDrops*>(self);
    if (!d->carries_files(ctx)) return FALSE;
    d->x_ = x;
    d->y_ = y;
    if (!d->inside_) {
        d->inside_ = true;
        d->asked_ = false;
        d->paths_ = nlohmann::json::array();
    }
    // asked_ limits the request to one per entry, since motions repeat.
    if (!d->asked_) {
        d->asked_ = true;
        gtk_drag_get_data(w, ctx, uri_list_atom(), time);
    } else {
        d->emit_("file-drag-over", {{"paths", d->paths_}, {"position", d->position(x, y)}});
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

void FileDrops::on_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer self) {
    auto* d = static_cast<FileDrops*>(self);
    if (!d->inside_) return;
    // GTK also emits drag-leave just before drag-drop, so a drop reports a leave first and on_data
    // cannot rely on inside_ alone.
    d->inside_ = false;
    d->emit_("file-drag-leave", nlohmann::json::object());
    // This signal has no return value to stop it with, so the view's handler is held back
    // explicitly.
    if (d->carries_files(ctx)) g_signal_stop_emission_by_name(w, "drag-leave");
}

gboolean FileDrops::on_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time,
                            gpointer self) {
    auto* d = static_cast<FileDrops*>(self);
    if (!d->carries_files(ctx)) return FALSE;
    // Set before the request, so that on_data takes the answer as a drop.
    d->dropping_ = true;
    d->x_ = x;
    d->y_ = y;
    gtk_drag_get_data(w, ctx, uri_list_atom(), time);
    return TRUE;
}

void FileDrops::on_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                        guint, guint time, gpointer self) {
    auto* d = static_cast<FileDrops*>(self);
    // Data that neither a motion nor a drop here asked for passes on to the view.
    if (!d->carries_files(ctx) || (!d->inside_ && !d->dropping_)) return;
    g_signal_stop_emission_by_name(w, "drag-data-received");
    auto paths = paths_of(data);
    if (d->dropping_) {
        d->dropping_ = false;
        d->inside_ = false;
        d->emit_("file-drop", {{"paths", paths}, {"position", d->position(d->x_, d->y_)}});
        // Ends the drag as successful; FALSE tells the source not to delete its files.
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        return;
    }
    d->paths_ = std::move(paths);
    d->emit_("file-drag-enter", {{"paths", d->paths_}, {"position", d->position(d->x_, d->y_)}});
}

}  // namespace nrv::shell
