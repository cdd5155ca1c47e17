/* A small program of another process that offers files for dragging, the way a file manager
 * does: its one window is a drag source of text/uri-list with the files named on the command
 * line. Each time it is placed it prints "ready X Y" (the root position of its middle) and
 * flushes, so a test can press there and drag the files onto another window with real pointer
 * input.
 * Built by the window test that uses it. */
#include <gtk/gtk.h>
#include <stdio.h>

static char** uris;

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time,
                   gpointer p) {
    (void)w, (void)c, (void)info, (void)time, (void)p;
    gtk_selection_data_set_uris(data, uris);
}

static gboolean announce(gpointer widget) {
    GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(widget));
    int x = 0, y = 0;
    gdk_window_get_origin(win, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(widget), &a);
    printf("ready %d %d\n", x + a.width / 2, y + a.height / 2);
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

static gboolean on_placed(GtkWidget* w, GdkEvent* e, gpointer box) {
    (void)w, (void)e;
    g_idle_add(announce, box);
    return FALSE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    uris = g_new0(char*, argc);
    for (int i = 1; i < argc; i++) uris[i - 1] = g_filename_to_uri(argv[i], NULL, NULL);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "nrv-drag-source");
    gtk_window_set_default_size(GTK_WINDOW(win), 180, 120);
    gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
    gtk_window_move(GTK_WINDOW(win), 20, 700);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
    gtk_container_add(GTK_CONTAINER(win), box);
    GtkTargetEntry target = {"text/uri-list", 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
    g_signal_connect(win, "map-event", G_CALLBACK(on_placed), box);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_placed), box);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
